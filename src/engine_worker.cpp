#include "engine_worker.h"

#include <aria2/aria2.h>

#include <chrono>
#include <mutex>

#include "engine_options.h"
#include "hand_over.h"
#include "job_table.h"
#include "platform.h"
#include "progress.h"
#include "removal.h"

namespace kestrun {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kHaltBound = std::chrono::seconds(3);

// The engine can be set up only once per process: releasing it frees tables
// that a second set-up does not rebuild. So it is set up on the first
// start-up and never released (its shared object outlives this library).
void init_engine_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { aria2::libraryInit(); });
}

// A stop's halt of the session's downloads: once it has begun, no engine
// step runs the stages, and of the download events only completions reach
// the records. The halt's own events report the downloads it interrupts as
// stopped or failed; their records keep the last refresh's values instead,
// so a host sees them as they were and adding them again resumes them.
// Worker thread only.
bool halting = false;

// Asks the engine for a forced halt, once per session.
void begin_halt(aria2::Session* session) {
  if (halting) return;
  halting = true;
  aria2::shutdown(session, true);
}

// The engine's download-event callback; runs inside an engine step. A stop
// requested meanwhile begins the halt from here, since one step can run
// through a long queue of fast downloads. During the halt only a completion
// is passed on: the engine still finishes downloads whose bytes are all in,
// and that is their true end.
int on_download_event(aria2::Session* session, aria2::DownloadEvent event,
                      aria2::A2Gid gid, void*) {
  try {
    if (halting && event != aria2::EVENT_ON_DOWNLOAD_COMPLETE) return 0;
    record_download_event(session, event, gid);
    if (stop_requested) begin_halt(session);
  } catch (...) {
    // Nothing may be thrown into the engine.
  }
  return 0;
}

aria2::Session* create_session(const std::string& log_path) {
  init_engine_library_once();
  aria2::SessionConfig config;
  config.keepRunning = true;
  config.useSignalHandler = false;
  config.downloadEventCallback = on_download_event;
  return aria2::sessionNew(global_options(log_path), config);
}

// Tells ksn_start how the start-up went. A failed start clears
// `engine_started` in the same step, so ksn_add refuses from then on.
void report_start(bool ok) {
  const std::lock_guard<std::mutex> lock(job_mutex);
  engine_ready = true;
  engine_ok = ok;
  if (!ok) engine_started = false;
  work_cv.notify_all();
}

// The session failed in a step: from now on ksn_add refuses and ksn_start
// answers as during a start-up, while the session ends. Queued requests and
// records stay for the next session.
void report_failure() {
  const std::lock_guard<std::mutex> lock(job_mutex);
  engine_ok = false;
}

// Waits up to 50 ms for a new request or a stop. A removal alone does not
// end the wait; the next pass applies it.
void idle_wait() {
  std::unique_lock<std::mutex> lock(job_mutex);
  const auto deadline = Clock::now() + kIdleWait;
  work_cv.wait_until(lock, deadline,
                     [] { return !add_queue.empty() || stop_requested; });
}

void run_passes(aria2::Session* session) {
  while (!stop_requested) {
    {
      const std::lock_guard<std::mutex> lock(job_mutex);
      hand_over_stage(session);
      removal_stage(session);
    }
    const int result = aria2::run(session, aria2::RUN_ONCE);
    if (halting) return;  // the stop was seen inside the step
    {
      const std::lock_guard<std::mutex> lock(job_mutex);
      refresh_stage(session);
    }
    if (result != 1) idle_wait();
  }
}

// Halts the downloads and lets the engine flush its cache and save each
// control file, so that a later session resumes them; `sessionFinal` alone
// would lose what the write cache held. Bounded, then final regardless.
void end_session(aria2::Session* session) {
  try {
    begin_halt(session);
    const auto deadline = Clock::now() + kHaltBound;
    while (Clock::now() < deadline &&
           aria2::run(session, aria2::RUN_ONCE) == 1) {
    }
  } catch (...) {
  }
  halting = false;
  aria2::sessionFinal(session);
}

}  // namespace

void engine_thread_main(std::string log_path) {
  block_sigpipe_on_this_thread();
  aria2::Session* session = nullptr;
  try {
    session = create_session(log_path);
  } catch (...) {
    session = nullptr;
  }
  try {
    report_start(session != nullptr);
  } catch (...) {
    // Without the lock nothing can be reported; give up the session.
    if (session != nullptr) aria2::sessionFinal(session);
    engine_started = false;
    return;
  }
  if (session == nullptr) return;
  try {
    run_passes(session);
  } catch (...) {
    // A lock that failed, or the engine threw: end the session as on stop.
    try {
      report_failure();
    } catch (...) {
    }
  }
  end_session(session);
  engine_started = false;
}

}  // namespace kestrun
