// Hand-over: queued requests become engine downloads.
#ifndef KESTRUN_HAND_OVER_H
#define KESTRUN_HAND_OVER_H

#include <aria2/aria2.h>

namespace kestrun {

// Hands every request in `add_queue` to the engine, oldest first, and records
// each outcome in its job. The caller holds `job_mutex`.
void hand_over_stage(aria2::Session* session);

}  // namespace kestrun

#endif  // KESTRUN_HAND_OVER_H
