// The six exported functions. Each takes `job_mutex`, does the host's part
// and wakes the worker when it queued work; none calls the engine. Nothing
// thrown inside (a failed lock, memory running out) leaves them.
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "engine_worker.h"
#include "job_table.h"
#include "kestrun.h"
#include "removal.h"

using namespace kestrun;

namespace {

int32_t clamp_split(int32_t split) {
  if (split < 1) return 1;
  if (split > 16) return 16;
  return split;
}

void advance_job_id() {
  next_job_id = next_job_id == std::numeric_limits<int32_t>::max()
                    ? kIdsExhausted
                    : next_job_id + 1;
}

}  // namespace

extern "C" {

KSN_API int32_t KSN_CALL ksn_start(const char* log_path) {
  try {
    std::unique_lock<std::mutex> lock(job_mutex);
    if (!engine_started && worker_thread.joinable()) {
      // The worker ended by itself (a failed start-up, or the engine failed
      // in a step). Exactly one caller takes it out to reap it; another may
      // start a new worker meanwhile, and then this call answers as one
      // made during that start-up.
      std::thread ended = worker_thread.take();
      lock.unlock();
      ended.join();
      lock.lock();
    }
    if (engine_started) return engine_ok ? 1 : 0;
    engine_started = true;
    stop_requested = false;
    engine_ready = false;
    engine_ok = false;
    try {
      std::string path = log_path != nullptr ? log_path : "";
      worker_thread.assign(std::thread(engine_thread_main, std::move(path)));
    } catch (...) {
      // No worker exists to clear the flag; leave the engine startable.
      engine_started = false;
      return 0;
    }
    work_cv.wait(lock, [] { return engine_ready; });
    return engine_ok ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

KSN_API void KSN_CALL ksn_stop(void) {
  stop_requested = true;
  work_cv.notify_all();
  try {
    if (worker_thread.joinable()) worker_thread.join();
  } catch (...) {
    // The worker stays in `worker_thread`; the next call tries again.
  }
}

KSN_API int32_t KSN_CALL ksn_add(const char* uri, const char* dir,
                                 const char* out, int32_t split,
                                 int64_t max_download_limit,
                                 int32_t check_certificate) {
  try {
    const std::lock_guard<std::mutex> lock(job_mutex);
    if (!engine_started || !engine_ok) return -1;
    if (uri == nullptr || dir == nullptr || out == nullptr) return -1;
    if (next_job_id == kIdsExhausted) return -1;
    const int32_t id = next_job_id;
    DownloadRequest request;
    request.id = id;
    request.uri = uri;
    request.dir = dir;
    request.out = out;
    request.split = clamp_split(split);
    request.max_download_limit = max_download_limit;
    request.check_certificate = check_certificate != 0;
    // The record and the queued request are made before the id is taken,
    // so running out of memory leaves no trace and uses up no id.
    auto& record = jobs[id];
    try {
      add_queue.push_back(std::move(request));
    } catch (...) {
      jobs.erase(id);
      throw;
    }
    record = JobStatus{};
    advance_job_id();
    work_cv.notify_all();
    return id;
  } catch (...) {
    return -1;
  }
}

KSN_API int32_t KSN_CALL ksn_poll(int32_t id, int64_t* completed_length,
                                  int64_t* total_length,
                                  int64_t* download_speed,
                                  int32_t* error_code) {
  try {
    const std::lock_guard<std::mutex> lock(job_mutex);
    const auto record = jobs.find(id);
    if (record == jobs.end()) return -1;
    const JobStatus& job = record->second;
    if (completed_length != nullptr) *completed_length = job.completed_length;
    if (total_length != nullptr) *total_length = job.total_length;
    if (download_speed != nullptr) *download_speed = job.download_speed;
    if (error_code != nullptr) *error_code = job.error_code;
    return job.state;
  } catch (...) {
    return -1;
  }
}

KSN_API void KSN_CALL ksn_cancel(int32_t id) {
  try {
    const std::lock_guard<std::mutex> lock(job_mutex);
    cancel_job_locked(id);
  } catch (...) {
  }
}

KSN_API void KSN_CALL ksn_forget(int32_t id) {
  try {
    const std::lock_guard<std::mutex> lock(job_mutex);
    cancel_job_locked(id);  // may throw before anything changed
    jobs.erase(id);
  } catch (...) {
  }
}

}  // extern "C"
