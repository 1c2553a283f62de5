// The worker thread that owns the engine session.
#ifndef KESTRUN_ENGINE_WORKER_H
#define KESTRUN_ENGINE_WORKER_H

#include <aria2/aria2.h>

#include <string>

namespace kestrun {

// Body of `worker_thread`: sets the engine up, reports to ksn_start through
// `engine_ready`/`engine_ok`, then runs passes until `stop_requested`.
void engine_thread_main(std::string log_path);

// Begins a stop's halt of the session's downloads, once per session: asks the
// engine for a forced halt, after which no engine step runs the stages and
// download events change no record. The halt's own events report the
// interrupted downloads as stopped or failed; their records keep the values
// of the last refresh instead, so a host sees them as they were and adding
// them again resumes them. Worker thread only.
void begin_halt(aria2::Session* session);
bool halt_begun();

}  // namespace kestrun

#endif  // KESTRUN_ENGINE_WORKER_H
