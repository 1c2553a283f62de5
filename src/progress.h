// Progress: engine status and events into job records.
#ifndef KESTRUN_PROGRESS_H
#define KESTRUN_PROGRESS_H

#include <aria2/aria2.h>

#include "job_table.h"

namespace kestrun {

// Sets a job's state and `settled` from the engine's status of its download.
void apply_status(JobStatus& job, aria2::DownloadStatus status);

// Sets a job's state from an engine download event; never settles it.
void apply_event(JobStatus& job, aria2::DownloadEvent event);

// Copies the engine's progress into every unsettled job with an engine
// download. Runs after every engine step; the caller holds `job_mutex`.
void refresh_stage(aria2::Session* session);

// Applies one engine download event to the records of its download, and for
// a completion or failure also their final counters. Called from the engine's
// download-event callback, inside an engine step; takes `job_mutex` itself.
void record_download_event(aria2::Session* session, aria2::DownloadEvent event,
                           aria2::A2Gid gid);

}  // namespace kestrun

#endif  // KESTRUN_PROGRESS_H
