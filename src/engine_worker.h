// The worker thread that owns the engine session.
#ifndef KESTRUN_ENGINE_WORKER_H
#define KESTRUN_ENGINE_WORKER_H

#include <string>

namespace kestrun {

// Body of `worker_thread`: sets the engine up, reports to ksn_start through
// `engine_ready`/`engine_ok`, then runs passes until `stop_requested`.
void engine_thread_main(std::string log_path);

}  // namespace kestrun

#endif  // KESTRUN_ENGINE_WORKER_H
