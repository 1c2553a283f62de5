#include "progress.h"

namespace kestrun {

bool ignore_download_events = false;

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

int on_download_event(aria2::Session*, aria2::DownloadEvent event,
                      aria2::A2Gid gid, void*) {
  if (ignore_download_events) return 0;
  try {
    const std::lock_guard<std::mutex> lock(job_mutex);
    for (auto& entry : jobs) {
      JobStatus& job = entry.second;
      if (job.gid == gid && !job.settled) apply_event(job, event);
    }
  } catch (...) {
    // Nothing may be thrown into the engine.
  }
  return 0;
}

}  // namespace kestrun
