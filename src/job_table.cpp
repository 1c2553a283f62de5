#include "job_table.h"

namespace kestrun {

// Definition order is construction order; unloading destroys in reverse, so
// the worker object goes first and the mutex last.
std::mutex job_mutex;
std::condition_variable work_cv;
std::deque<DownloadRequest> add_queue;
std::deque<aria2::A2Gid> remove_queue;
std::map<int32_t, JobStatus> jobs;
WorkerThread worker_thread;

int32_t next_job_id = 1;
bool engine_ok = false;
bool engine_ready = false;
std::atomic<bool> stop_requested{false};
std::atomic<bool> engine_started{false};

WorkerThread::~WorkerThread() {
  // The host must stop the engine before unloading; should it not have, a
  // std::thread destroyed while joinable would terminate the process. Stop
  // and join instead.
  if (!thread_.joinable()) return;
  stop_requested = true;
  work_cv.notify_all();
  try {
    thread_.join();
  } catch (...) {
    thread_.detach();
  }
}

}  // namespace kestrun
