// Cancelling: dropping queued requests and removing engine downloads.
#ifndef KESTRUN_REMOVAL_H
#define KESTRUN_REMOVAL_H

#include <aria2/aria2.h>

#include <cstdint>

namespace kestrun {

// Drops the job's queued request (the job becomes Removed and settled), or
// queues a forced removal of its engine download and wakes the worker. Does
// nothing for a job that has neither. The caller holds `job_mutex`.
void cancel_job_locked(int32_t id);

// Applies every queued removal to the engine, in order, and marks the
// matching Waiting or Active jobs Removed. The caller holds `job_mutex`.
void removal_stage(aria2::Session* session);

}  // namespace kestrun

#endif  // KESTRUN_REMOVAL_H
