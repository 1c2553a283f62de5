// Coverage-guided fuzzing of the exported calls against the scripted stand-in
// engine: each input is a sequence of calls with arbitrary arguments, mixed
// with scripting of the stand-in (statuses, counters, events, refusals).
// After every call the harness checks what a host can see:
//  - an accepted add returns exactly the next id (ids distinct and rising,
//    a refused add uses none); adds are refused exactly while the engine is
//    not running or a string is null;
//  - a forgotten id, and an id never issued, answer -1 and write nothing;
//  - a live job reads a valid state, and once its record is settled it reads
//    the same values until forgotten.
// libFuzzer runs every input in one process, so the library's state persists:
// the engine is started once, the id counter keeps rising, and each input
// forgets what it created. The model below lives as long as the process.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "job_table.h"
#include "kestrun.h"

namespace {

using namespace std::chrono_literals;

struct Values {
  int32_t state;
  int64_t completed, total, speed;
  int32_t error;
  bool operator!=(const Values& o) const {
    return state != o.state || completed != o.completed || total != o.total ||
           speed != o.speed || error != o.error;
  }
};

// What the host has seen, across all inputs.
struct Model {
  bool running = false;  // the engine runs (the last start returned 1)
  int32_t highest = 0;   // the highest id issued
  std::set<int32_t> forgotten;
} model;

[[noreturn]] void fail(const char* what, int32_t id) {
  std::fprintf(stderr, "check failed: %s (id %d)\n", what, id);
  std::abort();
}

void check(bool ok, const char* what, int32_t id = 0) {
  if (!ok) fail(what, id);
}

Values poll_all(int32_t id) {
  Values v{-2, -2, -2, -2, -2};
  v.state = ksn_poll(id, &v.completed, &v.total, &v.speed, &v.error);
  return v;
}

// Peeks at the record, which only the library's own objects can: whether it
// is settled, and which download of the stand-in belongs to it.
bool settled(int32_t id, aria2::A2Gid* gid = nullptr) {
  const std::lock_guard<std::mutex> lock(kestrun::job_mutex);
  const auto it = kestrun::jobs.find(id);
  if (it == kestrun::jobs.end()) return false;
  if (gid != nullptr) *gid = it->second.gid;
  return it->second.settled;
}

// One input's jobs: id -> the values first read once its record was settled.
struct Input {
  std::vector<int32_t> live;
  std::map<int32_t, Values> frozen;
};

void check_job(Input& in, int32_t id) {
  const bool was_settled = settled(id);
  const Values v = poll_all(id);
  check(v.state >= KSN_WAITING && v.state <= KSN_REMOVED, "live job state", id);
  check(v.completed != -2 && v.total != -2 && v.speed != -2 && v.error != -2,
        "live job: a value not written", id);
  const auto f = in.frozen.find(id);
  if (f != in.frozen.end()) {
    if (f->second != v) fail("settled job changed", id);
  } else if (was_settled) {
    in.frozen.emplace(id, v);  // settled before this poll: nothing changes it
  }
}

void check_unknown(int32_t id, const char* what) {
  const Values v = poll_all(id);
  check(v.state == -1, what, id);
  check(v.completed == -2 && v.total == -2 && v.speed == -2 && v.error == -2,
        "written without a record", id);
}

// A number in [lo, hi]: mostly from one byte (an edge or a small value), now
// and then any value, so that an input stays short.
template <class T>
T number(FuzzedDataProvider& fdp, T lo = std::numeric_limits<T>::min(),
         T hi = std::numeric_limits<T>::max()) {
  const uint8_t kind = fdp.ConsumeIntegral<uint8_t>();
  T v;
  switch (kind % 8) {
    case 0:
      v = lo;
      break;
    case 1:
      v = hi;
      break;
    case 2:
      v = fdp.ConsumeIntegralInRange<T>(lo, hi);
      break;
    default:
      v = static_cast<T>(kind / 8 - 2);  // -2 .. 29
  }
  return v < lo ? lo : v > hi ? hi : v;
}

int32_t pick_id(FuzzedDataProvider& fdp, const Input& in) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      if (!in.live.empty())
        return in
            .live[fdp.ConsumeIntegralInRange<size_t>(0, in.live.size() - 1)];
      return 0;
    case 1:  // around the ids issued so far
      return model.highest + fdp.ConsumeIntegralInRange<int32_t>(-3, 3);
    case 2: {
      const int32_t extremes[] = {
          0, -1, INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1};
      return extremes[fdp.ConsumeIntegralInRange<int>(0, 5)];
    }
    default:
      return number<int32_t>(fdp);
  }
}

// A string argument: null, or bytes from the input (any bytes, also NUL
// cut short, invalid UTF-8), now and then a long one.
bool string_arg(FuzzedDataProvider& fdp, std::string& s) {
  const int kind = fdp.ConsumeIntegralInRange<int>(0, 9);
  if (kind == 0) return false;
  if (kind == 1) {
    s.assign(fdp.ConsumeIntegralInRange<size_t>(0, 1 << 16), 'a');
    return true;
  }
  s = fdp.ConsumeRandomLengthString(64);
  return true;
}

void forget(Input& in, int32_t id) {
  ksn_forget(id);
  if (id > 0 && id <= model.highest) model.forgotten.insert(id);
  in.frozen.erase(id);
  for (auto it = in.live.begin(); it != in.live.end();)
    it = *it == id ? in.live.erase(it) : it + 1;
  if (id > 0 && id <= model.highest) check_unknown(id, "forgotten id answers");
}

// Lets the worker hand over, remove and refresh at least once. The worker
// runs on its own anyway, but far slower than the calls here follow each
// other; without a pass, scripting the stand-in shows nothing.
void pass() {
  if (model.running) fake::wait_runs(2, 2000ms);
}

void run_one(FuzzedDataProvider& fdp, Input& in) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 10)) {
    case 0:
    case 1: {  // add
      std::string uri, dir, out;
      const bool has_uri = string_arg(fdp, uri);
      const bool has_dir = string_arg(fdp, dir);
      const bool has_out = string_arg(fdp, out);
      const int32_t split = number<int32_t>(fdp);
      const int64_t limit = number<int64_t>(fdp);
      const int32_t check_cert = number<int32_t>(fdp);
      const int32_t id = ksn_add(
          has_uri ? uri.c_str() : nullptr, has_dir ? dir.c_str() : nullptr,
          has_out ? out.c_str() : nullptr, split, limit, check_cert);
      const bool accept = model.running && has_uri && has_dir && has_out;
      if (!accept) {
        check(id == -1, "add accepted while it should be refused", id);
        break;
      }
      check(id == model.highest + 1, "add did not return the next id", id);
      model.highest = id;
      in.live.push_back(id);
      check_job(in, id);
      if (fdp.ConsumeBool()) pass();  // else a cancel may find it queued
      break;
    }
    case 2: {  // poll, with any of the pointers null
      const int32_t id = pick_id(fdp, in);
      int64_t c = -2, t = -2, s = -2;
      int32_t e = -2;
      const uint8_t mask = fdp.ConsumeIntegral<uint8_t>();
      const int32_t state =
          ksn_poll(id, mask & 1 ? &c : nullptr, mask & 2 ? &t : nullptr,
                   mask & 4 ? &s : nullptr, mask & 8 ? &e : nullptr);
      const bool known =
          id > 0 && id <= model.highest && !model.forgotten.count(id);
      if (!known) {
        check(state == -1, "unknown id answers", id);
        check(c == -2 && t == -2 && s == -2 && e == -2,
              "written for unknown id", id);
      } else {
        check(state >= KSN_WAITING && state <= KSN_REMOVED, "state", id);
        check(!(mask & 1) || c != -2, "completed not written", id);
        check(!(mask & 2) || t != -2, "total not written", id);
        check(!(mask & 8) || e != -2, "error not written", id);
        check(!(mask & 4) || s != -2, "speed not written", id);
      }
      break;
    }
    case 3: {  // cancel
      const int32_t id = pick_id(fdp, in);
      ksn_cancel(id);
      if (id <= 0 || id > model.highest)
        check_unknown(id, "cancelled unknown id");
      break;
    }
    case 4: {  // forget
      forget(in, pick_id(fdp, in));
      break;
    }
    case 5: {  // start, stop or a failed step; only this thread starts
      const int what = fdp.ConsumeIntegralInRange<int>(0, 2);
      if (what == 2) {
        if (!model.running) break;
        // The engine throws inside a step and the session ends by itself.
        fake::fail_next_run();
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (kestrun::engine_started) {
          if (std::chrono::steady_clock::now() > end) fail("failed step", 0);
          std::this_thread::sleep_for(1ms);
        }
        model.running = false;
      } else if (what == 0) {
        const bool fails = fdp.ConsumeIntegralInRange<int>(0, 3) == 0;
        if (!model.running) fake::set_session_fails(fails);
        const int32_t r = ksn_start(nullptr);
        if (model.running)
          check(r == 1, "start of a running engine");
        else
          check(r == (fails ? 0 : 1), "start result");
        model.running = r == 1;
        fake::set_session_fails(false);
      } else {
        ksn_stop();
        model.running = false;
      }
      break;
    }
    case 6: {  // script a job's download in the stand-in
      if (in.live.empty()) break;
      const int32_t id =
          in.live[fdp.ConsumeIntegralInRange<size_t>(0, in.live.size() - 1)];
      aria2::A2Gid gid = 0;
      settled(id, &gid);
      if (gid == 0) break;
      fake::Download d;
      d.status =
          static_cast<aria2::DownloadStatus>(fdp.ConsumeIntegralInRange<int>(
              aria2::DOWNLOAD_ACTIVE, aria2::DOWNLOAD_REMOVED));
      // Never -2, the harness's mark for a value not written.
      d.total_length = number<int64_t>(fdp, 0, INT64_MAX);
      d.completed_length = number<int64_t>(fdp, 0, INT64_MAX);
      d.download_speed = number<int>(fdp, -1, INT32_MAX);
      d.error_code = number<int>(fdp, -1, INT32_MAX);
      d.has_handle = fdp.ConsumeIntegralInRange<int>(0, 4) != 0;
      d.outlives_removal = fdp.ConsumeBool();
      fake::set_download(gid, d);
      if (fdp.ConsumeBool())
        fake::queue_event(
            static_cast<aria2::DownloadEvent>(fdp.ConsumeIntegralInRange<int>(
                aria2::EVENT_ON_DOWNLOAD_START,
                aria2::EVENT_ON_BT_DOWNLOAD_COMPLETE)),
            gid);
      pass();
      break;
    }
    case 7: {  // how the stand-in answers from now on
      switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
          fake::set_add_result(fdp.ConsumeBool() ? 0 : -1);
          break;
        case 1:
          fake::set_create_downloads(fdp.ConsumeIntegralInRange<int>(0, 3) !=
                                     0);
          break;
        default:
          fake::set_run_result(fdp.ConsumeBool() ? 1 : 0);
      }
      break;
    }
    case 8:
      pass();
      break;
    default:  // read every job of this input
      for (const int32_t id : in.live) check_job(in, id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fake::reset();
  model.running = ksn_start(nullptr) == 1;
  if (!model.running) fail("first start", 0);
  // The worker must be gone before the stand-in's state is destroyed at exit.
  std::atexit([] { ksn_stop(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake::reset();  // the stand-in's defaults and empty records; the library
                  // keeps its state
  // Every input begins with the engine running, whatever the last one did.
  if (!model.running) model.running = ksn_start(nullptr) == 1;
  if (!model.running) fail("start at the beginning of an input", 0);
  FuzzedDataProvider fdp(data, size);
  Input in;
  for (int step = 0; step < 32 && fdp.remaining_bytes() > 0; ++step) {
    run_one(fdp, in);
    for (const int32_t id : in.live) check_job(in, id);
  }
  // Leave nothing for the next input but the rising id counter.
  while (!in.live.empty()) forget(in, in.live.back());
  check_unknown(model.highest + 1, "next id before it is issued");
  return 0;
}
