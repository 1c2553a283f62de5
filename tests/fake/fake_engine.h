// A scripted stand-in for the few engine functions the library calls, linked
// into a test-only build of the library's sources. It shows what the real
// engine does not do on demand: refused requests, missing status handles,
// any status or speed, `run` returning 0.
#ifndef KESTRUN_TESTS_FAKE_ENGINE_H
#define KESTRUN_TESTS_FAKE_ENGINE_H

#include <aria2/aria2.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace fake {

struct Download {
  aria2::DownloadStatus status = aria2::DOWNLOAD_WAITING;
  int64_t total_length = 0;
  int64_t completed_length = 0;
  int download_speed = 0;
  int error_code = -1;
  bool has_handle = true;         // false: getDownloadHandle returns null
  bool outlives_removal = false;  // removeDownload leaves the status as is
};

struct AddCall {
  std::string uri;
  aria2::KeyVals options;
  int position = 0;
  aria2::A2Gid gid = 0;  // what the call wrote (0: none)
};

// Back to a fresh engine: no downloads, no calls recorded, defaults below.
void reset();

// Scripting.
void set_session_fails(bool fails);      // sessionNew returns null
void set_add_result(int result);         // addUri's result (default 0)
void set_create_downloads(bool create);  // addUri writes a gid (default true)
void set_run_result(int result);         // run's result (default 1)
// false: run keeps returning 1 after `shutdown`, a halt that never ends.
void set_halt_ends(bool ends);
// The next run, once past the hold below, throws std::bad_alloc, as the
// engine does when memory runs out within a step.
void fail_next_run();
void set_download(aria2::A2Gid gid, const Download& d);
Download download(aria2::A2Gid gid);
void queue_event(aria2::DownloadEvent event, aria2::A2Gid gid);  // next run
// Raised once `shutdown` is called, by the rest of that step or else by the
// first run after it, as the real engine reports the downloads a forced halt
// interrupted or still completed.
void queue_halt_event(aria2::DownloadEvent event, aria2::A2Gid gid);
// A long step: run pauses this long after each event it raises, and once
// `shutdown` is called the events still due in that step are dropped, as a
// forced halt leaves queued downloads unstarted.
void set_event_pause(std::chrono::milliseconds pause);

// Holding the worker inside `run`: while held, run blocks (at most 10 s).
void hold_runs();
void release_runs();
// Waits until the worker is inside a held run.
bool wait_held(std::chrono::milliseconds timeout);
// Waits until `run` has returned `n` more times than when called.
bool wait_runs(int n, std::chrono::milliseconds timeout);

// Holding the worker inside `sessionNew`, so that start-up stays unreported:
// while held, sessionNew blocks (at most 10 s).
void hold_session();
void release_session();
// Waits until the worker is inside a held sessionNew.
bool wait_session_held(std::chrono::milliseconds timeout);
// Whether the worker is inside a held sessionNew now.
bool session_held();

// What the library did.
std::vector<AddCall> add_calls();
std::vector<aria2::A2Gid> remove_calls();
std::vector<aria2::KeyVals> session_options();
int library_init_calls();
int library_deinit_calls();
int session_final_calls();
int shutdown_calls();
int runs_after_shutdown();
int run_calls();

}  // namespace fake

#endif  // KESTRUN_TESTS_FAKE_ENGINE_H
