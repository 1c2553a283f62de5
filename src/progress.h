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

// The engine's download-event callback; runs inside an engine step and takes
// `job_mutex` itself. A stop requested meanwhile begins the halt from here,
// since one step can run through a long queue of fast downloads.
int on_download_event(aria2::Session* session, aria2::DownloadEvent event,
                      aria2::A2Gid gid, void* user_data);

}  // namespace kestrun

#endif  // KESTRUN_PROGRESS_H
