/*
 * Implements the aria2 functions the library links against as a scripted engine, with no network
 * and no real transfers. One process-wide record, guarded by one mutex, holds both the script that
 * tests write and the log of calls that tests read back. Tests act from their own thread through
 * namespace fake, while the library's worker enters through namespace aria2; the two meet at the
 * gates and at the count of finished runs. Queued events leave the record inside `run` and reach
 * the library through the callback stored by `sessionNew`, so a session must be created before
 * events can be delivered.
 */
#include "fake_engine.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace fake {
namespace {

// A place where a test can hold the worker: while `closed`, the worker waits
// there (at most 10 s) and `waiting` tells that it has arrived.
struct Gate {
  bool closed = false;
  bool waiting = false;
};

// The functions below touch these fields only with `mutex` held. One condition variable serves the
// gates and the run counter alike, so waiters must test a predicate: a wake-up may be meant for
// someone else.
struct Engine {
  std::mutex mutex;
  std::condition_variable cv;
  bool session_fails = false;
  int add_result = 0;
  bool create_downloads = true;
  int run_result = 1;
  Gate run_gate, session_gate;
  // Incremented before use, so the first download gets 0x1001. `reset` does not rewind it, which
  // keeps a gid from an earlier test from naming a new download.
  aria2::A2Gid next_gid = 0x1000;
  std::map<aria2::A2Gid, Download> downloads;
  struct Event {
    aria2::DownloadEvent event;
    aria2::A2Gid gid;
    bool on_halt;
  };
  std::vector<Event> events;
  std::vector<AddCall> adds;
  std::vector<aria2::A2Gid> removes;
  std::vector<aria2::KeyVals> sessions;
  int inits = 0, deinits = 0, finals = 0, shutdowns = 0, runs = 0;
  int runs_after_shutdown = 0;
  bool shut_down = false;
  bool halt_ends = true;  // run returns 0 once shut down
  bool fail_next_run = false;
  std::chrono::milliseconds event_pause{0};
  aria2::DownloadEventCallback callback = nullptr;
};

Engine& engine() {
  static Engine e;
  return e;
}

// A snapshot of one download, copied under the lock by `getDownloadHandle`. Its getters therefore
// need no lock, and a later `set_download` shows only in a handle fetched afterwards.
class Handle : public aria2::DownloadHandle {
 public:
  explicit Handle(const Download& d) : d_(d) {}
  aria2::DownloadStatus getStatus() override { return d_.status; }
  int64_t getTotalLength() override { return d_.total_length; }
  int64_t getCompletedLength() override { return d_.completed_length; }
  int64_t getUploadLength() override { return 0; }
  std::string getBitfield() override { return {}; }
  int getDownloadSpeed() override { return d_.download_speed; }
  int getUploadSpeed() override { return 0; }
  const std::string& getInfoHash() override { return empty_; }
  size_t getPieceLength() override { return 0; }
  int getNumPieces() override { return 0; }
  int getConnections() override { return 0; }
  int getErrorCode() override { return d_.error_code; }
  const std::vector<aria2::A2Gid>& getFollowedBy() override { return none_; }
  aria2::A2Gid getFollowing() override { return 0; }
  aria2::A2Gid getBelongsTo() override { return 0; }
  const std::string& getDir() override { return empty_; }
  std::vector<aria2::FileData> getFiles() override { return {}; }
  int getNumFiles() override { return 0; }
  aria2::FileData getFile(int) override { return {}; }
  aria2::BtMetaInfoData getBtMetaInfo() override { return {}; }
  const std::string& getOption(const std::string&) override { return empty_; }
  aria2::KeyVals getOptions() override { return {}; }

 private:
  Download d_;
  // Members rather than temporaries, because several getters return references that must stay
  // valid as long as the handle.
  std::string empty_;
  std::vector<aria2::A2Gid> none_;
};

// Only the address of this object is used, as a non-null session pointer; the functions here never
// look behind it.
struct FakeSession {};
FakeSession the_session;

}  // namespace

// Can be called while a session is running: `callback`, `shut_down` and `next_gid` are left alone,
// so the worker carries on with the same session. Its downloads are gone, though, and their old
// gids no longer yield a handle.
void reset() {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  e.session_fails = false;
  e.add_result = 0;
  e.create_downloads = true;
  e.run_result = 1;
  e.halt_ends = true;
  e.fail_next_run = false;
  e.event_pause = std::chrono::milliseconds(0);
  e.run_gate = e.session_gate = Gate{};
  e.downloads.clear();
  e.events.clear();
  e.adds.clear();
  e.removes.clear();
  e.sessions.clear();
  e.inits = e.deinits = e.finals = e.shutdowns = e.runs = 0;
  e.runs_after_shutdown = 0;
  // The gates were just opened, so a worker held at one has to wake and test its predicate again.
  e.cv.notify_all();
}

#define FAKE_SETTER(name, field, type)                \
  void name(type v) {                                 \
    std::lock_guard<std::mutex> lock(engine().mutex); \
    engine().field = v;                               \
  }
FAKE_SETTER(set_session_fails, session_fails, bool)
FAKE_SETTER(set_add_result, add_result, int)
FAKE_SETTER(set_create_downloads, create_downloads, bool)
FAKE_SETTER(set_run_result, run_result, int)
FAKE_SETTER(set_halt_ends, halt_ends, bool)
FAKE_SETTER(set_event_pause, event_pause, std::chrono::milliseconds)
#undef FAKE_SETTER

void fail_next_run() {
  std::lock_guard<std::mutex> lock(engine().mutex);
  engine().fail_next_run = true;
}

void set_download(aria2::A2Gid gid, const Download& d) {
  std::lock_guard<std::mutex> lock(engine().mutex);
  engine().downloads[gid] = d;
}

// Asking for an unknown gid inserts a default entry, which the engine functions will then find.
Download download(aria2::A2Gid gid) {
  std::lock_guard<std::mutex> lock(engine().mutex);
  return engine().downloads[gid];
}

void queue_event(aria2::DownloadEvent event, aria2::A2Gid gid) {
  std::lock_guard<std::mutex> lock(engine().mutex);
  engine().events.push_back({event, gid, false});
}

void queue_halt_event(aria2::DownloadEvent event, aria2::A2Gid gid) {
  std::lock_guard<std::mutex> lock(engine().mutex);
  engine().events.push_back({event, gid, true});
}

namespace {

// The pointer to member selects which gate to act on, so the run and session gates share this
// code. Closing needs no notify, since nobody waits for a gate to close.
void close_gate(Gate Engine::*gate) {
  std::lock_guard<std::mutex> lock(engine().mutex);
  (engine().*gate).closed = true;
}

void open_gate(Gate Engine::*gate) {
  std::lock_guard<std::mutex> lock(engine().mutex);
  (engine().*gate).closed = false;
  engine().cv.notify_all();
}

bool wait_at_gate(Gate Engine::*gate, std::chrono::milliseconds timeout) {
  Engine& e = engine();
  std::unique_lock<std::mutex> lock(e.mutex);
  // False means the timeout passed first. A worker that arrived before this call is seen at once,
  // because `waiting` stays set for as long as it is held.
  return e.cv.wait_for(lock, timeout, [&] { return (e.*gate).waiting; });
}

// The worker's side: waits while the gate is closed. `lock` holds e.mutex.
void pass_gate(Engine& e, Gate& gate, std::unique_lock<std::mutex>& lock) {
  if (!gate.closed) return;
  gate.waiting = true;
  e.cv.notify_all();
  // The wait gives up the mutex, so tests can go on scripting while the worker is held. After 10 s
  // it proceeds even if the gate is still closed.
  e.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !gate.closed; });
  gate.waiting = false;
}

// Moves the queued events that `take` selects out of the queue, in order.
// The caller holds e.mutex.
template <class Take>
std::vector<Engine::Event> take_events(Engine& e, Take take) {
  std::vector<Engine::Event> taken, kept;
  for (const auto& ev : e.events) (take(ev) ? taken : kept).push_back(ev);
  e.events.swap(kept);
  return taken;
}

}  // namespace

void hold_runs() { close_gate(&Engine::run_gate); }
void release_runs() { open_gate(&Engine::run_gate); }
bool wait_held(std::chrono::milliseconds timeout) {
  return wait_at_gate(&Engine::run_gate, timeout);
}
void hold_session() { close_gate(&Engine::session_gate); }
void release_session() { open_gate(&Engine::session_gate); }
bool wait_session_held(std::chrono::milliseconds timeout) {
  return wait_at_gate(&Engine::session_gate, timeout);
}

// Counts from the moment of the call: with 5 runs finished and n = 2 it waits for 7. A run already
// under way counts as the first, so n = 2 guarantees one that began after the call. A run that
// throws is not counted.
bool wait_runs(int n, std::chrono::milliseconds timeout) {
  Engine& e = engine();
  std::unique_lock<std::mutex> lock(e.mutex);
  const int target = e.runs + n;
  return e.cv.wait_for(lock, timeout, [&] { return e.runs >= target; });
}

// Returns a copy made under the lock, so the caller can inspect a list while the worker keeps
// appending to the original.
#define FAKE_GETTER(type, name, field)                \
  type name() {                                       \
    std::lock_guard<std::mutex> lock(engine().mutex); \
    return engine().field;                            \
  }
FAKE_GETTER(std::vector<AddCall>, add_calls, adds)
FAKE_GETTER(std::vector<aria2::A2Gid>, remove_calls, removes)
FAKE_GETTER(std::vector<aria2::KeyVals>, session_options, sessions)
FAKE_GETTER(int, library_init_calls, inits)
FAKE_GETTER(int, library_deinit_calls, deinits)
FAKE_GETTER(int, session_final_calls, finals)
FAKE_GETTER(int, shutdown_calls, shutdowns)
FAKE_GETTER(int, runs_after_shutdown, runs_after_shutdown)
FAKE_GETTER(int, run_calls, runs)
FAKE_GETTER(bool, session_held, session_gate.waiting)
#undef FAKE_GETTER

}  // namespace fake

// The engine functions the library calls.
namespace aria2 {

using fake::engine;

SessionConfig::SessionConfig()
    : keepRunning(false),
      useSignalHandler(true),
      downloadEventCallback(nullptr),
      userData(nullptr) {}

int libraryInit() {
  std::lock_guard<std::mutex> lock(engine().mutex);
  ++engine().inits;
  return 0;
}

int libraryDeinit() {
  std::lock_guard<std::mutex> lock(engine().mutex);
  ++engine().deinits;
  return 0;
}

Session* sessionNew(const KeyVals& options, const SessionConfig& config) {
  fake::Engine& e = engine();
  std::unique_lock<std::mutex> lock(e.mutex);
  fake::pass_gate(e, e.session_gate, lock);
  // Recorded before the failure check, so refused attempts also appear in `session_options`.
  e.sessions.push_back(options);
  if (e.session_fails) return nullptr;
  e.callback = config.downloadEventCallback;
  e.shut_down = false;
  e.downloads.clear();  // a new session knows no earlier download
  return reinterpret_cast<Session*>(&fake::the_session);
}

int sessionFinal(Session*) {
  std::lock_guard<std::mutex> lock(engine().mutex);
  ++engine().finals;
  return 0;
}

int shutdown(Session*, bool) {
  std::lock_guard<std::mutex> lock(engine().mutex);
  ++engine().shutdowns;
  engine().shut_down = true;
  return 0;
}

// Works in phases: under the lock it takes the events and fixes the result, then it raises events
// unlocked, then it collects halt events, and last it counts itself as finished.
int run(Session* session, RUN_MODE) {
  fake::Engine& e = engine();
  std::vector<fake::Engine::Event> fired;
  DownloadEventCallback callback;
  std::chrono::milliseconds pause;
  int result;
  {
    std::unique_lock<std::mutex> lock(e.mutex);
    fake::pass_gate(e, e.run_gate, lock);
    // Tested after the gate, so a test can hold the worker, arm the failure and then release it.
    // The flag is cleared first, so one run throws; queued events stay for the next run.
    if (e.fail_next_run) {
      e.fail_next_run = false;
      throw std::bad_alloc();
    }
    // Before a shutdown, halt events stay in the queue while ordinary ones are taken.
    fired = fake::take_events(e, [&](const fake::Engine::Event& ev) {
      return !ev.on_halt || e.shut_down;
    });
    callback = e.callback;
    pause = e.event_pause;
    // Decided before any event is raised. If `shutdown` arrives during this step, this run still
    // returns `run_result`, and the next one returns 0 when `halt_ends` is set.
    result = e.shut_down ? (e.halt_ends ? 0 : 1) : e.run_result;
    if (e.shut_down) ++e.runs_after_shutdown;
  }
  // Like the real engine, events are raised inside the step, unlocked.
  for (const auto& ev : fired) {
    if (!ev.on_halt) {
      std::lock_guard<std::mutex> lock(e.mutex);
      // The event has already left the queue, so skipping it drops it for good. With three queued
      // and a shutdown during the first callback, the other two are never raised.
      if (e.shut_down) continue;  // halted within this step
    }
    // The mutex must be free here: it is not recursive, and a callback that calls an engine
    // function such as `getDownloadHandle` would otherwise block on itself.
    if (callback) callback(session, ev.event, ev.gid, nullptr);
    std::this_thread::sleep_for(pause);
  }
  // A halt begun within this step raises its events in the same step (one
  // begun before it had them taken with the step's own).
  std::vector<fake::Engine::Event> halt_events;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    if (e.shut_down)
      halt_events = fake::take_events(
          e, [](const fake::Engine::Event& ev) { return ev.on_halt; });
  }
  for (const auto& ev : halt_events)
    if (callback) callback(session, ev.event, ev.gid, nullptr);
  // Keeps a worker that calls `run` in a loop from spinning, as no real work takes up time here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> lock(e.mutex);
  ++e.runs;
  e.cv.notify_all();
  return result;
}

int addUri(Session*, A2Gid* gid, const std::vector<std::string>& uris,
           const KeyVals& options, int position) {
  fake::Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  fake::AddCall call;
  call.uri = uris.size() == 1 ? uris[0] : "<not one uri>";
  call.options = options;
  call.position = position;
  // With `create_downloads` off and a result of 0, the call reports success yet leaves `*gid`
  // unwritten. A refused call leaves it unwritten too, and both are logged with gid 0.
  if (e.add_result == 0 && e.create_downloads) {
    call.gid = ++e.next_gid;
    *gid = call.gid;
    e.downloads[call.gid] = fake::Download{};
  }
  e.adds.push_back(call);
  return e.add_result;
}

int removeDownload(Session*, A2Gid gid, bool) {
  fake::Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  // Logged before the lookup, so requests for unknown gids, which return -1, are recorded as well.
  e.removes.push_back(gid);
  const auto it = e.downloads.find(gid);
  if (it == e.downloads.end()) return -1;
  if (!it->second.outlives_removal) it->second.status = DOWNLOAD_REMOVED;
  return 0;
}

DownloadHandle* getDownloadHandle(Session*, A2Gid gid) {
  fake::Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  const auto it = e.downloads.find(gid);
  if (it == e.downloads.end() || !it->second.has_handle) return nullptr;
  // The caller owns the handle and gives it back through `deleteDownloadHandle`.
  return new fake::Handle(it->second);
}

void deleteDownloadHandle(DownloadHandle* dh) { delete dh; }

}  // namespace aria2
