#include "progress.h"

#include <mutex>
#include <optional>

namespace kestrun {

void apply_status(JobStatus& job, aria2::DownloadStatus status) {
  switch (status) {
    case aria2::DOWNLOAD_ACTIVE:
      job.state = Active;
      return;
    case aria2::DOWNLOAD_COMPLETE:
      job.state = Complete;
      job.settled = true;
      return;
    case aria2::DOWNLOAD_ERROR:
      job.state = Error;
      job.settled = true;
      return;
    case aria2::DOWNLOAD_REMOVED:
      job.state = Removed;
      job.settled = true;
      return;
    default:
      // Waiting, paused or unknown: the state stays, and a final state that
      // an event or a cancel set becomes settled.
      if (job.state > Active) job.settled = true;
      return;
  }
}

void apply_event(JobStatus& job, aria2::DownloadEvent event) {
  switch (event) {
    case aria2::EVENT_ON_DOWNLOAD_START:
      job.state = Active;
      return;
    case aria2::EVENT_ON_DOWNLOAD_COMPLETE:
      job.state = Complete;
      return;
    case aria2::EVENT_ON_DOWNLOAD_ERROR:
      job.state = Error;
      return;
    default:
      return;
  }
}

namespace {

// Frees a status handle on every way out of a record's turn.
struct HandleGuard {
  aria2::DownloadHandle* handle;
  ~HandleGuard() { aria2::deleteDownloadHandle(handle); }
};

void refresh(aria2::Session* session, JobStatus& job) {
  aria2::DownloadHandle* handle = aria2::getDownloadHandle(session, job.gid);
  if (handle == nullptr) return;  // the session has no such download
  const HandleGuard guard{handle};
  job.total_length = handle->getTotalLength();
  job.completed_length = handle->getCompletedLength();
  job.download_speed = static_cast<int64_t>(handle->getDownloadSpeed());
  job.error_code = handle->getErrorCode();
  apply_status(job, handle->getStatus());
}

// A finished download's last counters, read from the handle the event names.
// The engine keeps the results of only its latest finished downloads, and
// one step can finish more than that, so the refresh after the step may no
// longer find this one.
struct FinalCounters {
  int64_t total_length;
  int64_t completed_length;
  int32_t error_code;
};

std::optional<FinalCounters> read_final_counters(aria2::Session* session,
                                                 aria2::DownloadEvent event,
                                                 aria2::A2Gid gid) {
  if (event != aria2::EVENT_ON_DOWNLOAD_COMPLETE &&
      event != aria2::EVENT_ON_DOWNLOAD_ERROR)
    return std::nullopt;
  aria2::DownloadHandle* handle = aria2::getDownloadHandle(session, gid);
  if (handle == nullptr) return std::nullopt;
  const HandleGuard guard{handle};
  // During the event the download still reads as running, with no result
  // code yet for a completed one: 0 is the engine's code for success.
  return FinalCounters{
      handle->getTotalLength(), handle->getCompletedLength(),
      event == aria2::EVENT_ON_DOWNLOAD_COMPLETE ? 0 : handle->getErrorCode()};
}

void record_final(JobStatus& job, const FinalCounters& counters) {
  job.total_length = counters.total_length;
  job.completed_length = counters.completed_length;
  job.download_speed = 0;
  job.error_code = counters.error_code;
}

}  // namespace

void refresh_stage(aria2::Session* session) {
  for (auto& entry : jobs) {
    JobStatus& job = entry.second;
    if (job.gid == 0 || job.settled) continue;
    try {
      refresh(session, job);
    } catch (...) {
      // Keep going: the record is asked for again after the next step.
    }
  }
}

void record_download_event(aria2::Session* session, aria2::DownloadEvent event,
                           aria2::A2Gid gid) {
  // Read before taking the lock; the engine raises no event from here.
  const auto final = read_final_counters(session, event, gid);
  const std::lock_guard<std::mutex> lock(job_mutex);
  for (auto& entry : jobs) {
    JobStatus& job = entry.second;
    if (job.gid != gid || job.settled) continue;
    apply_event(job, event);
    if (final) record_final(job, *final);
  }
}

}  // namespace kestrun
