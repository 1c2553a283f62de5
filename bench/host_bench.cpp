// Whole-download measurements through the library, side by side with aria2c
// (same engine, same options) and curl, all against one loopback nginx.
// Prints Markdown sections on stdout; progress goes to stderr.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "kestrun.h"
#include "rpc_client.h"

using bench::Clock;
using namespace std::chrono_literals;

namespace {

// The sections below share these three. main fills them before the first section and releases out
// and nginx only after the engine has stopped.
bench::Data data;
std::unique_ptr<kt::Nginx> nginx;
std::unique_ptr<kt::TempDir> out;
constexpr int kSmallFiles = 200;
constexpr int kRuns = 3;

// Decimal megabytes: 536870912 bytes give 536.9. The file sizes in the headings use binary units
// instead.
double mb(double bytes) { return bytes / 1e6; }

// Empties the output directory but keeps it: -mindepth 1 spares the directory itself, which later
// downloads still use as their target. Running it between downloads lets names such as lib.bin be
// reused from a clean start and keeps big copies from piling up.
void remove_outputs() {
  kt::run({"find", out->path(), "-mindepth", "1", "-delete"}, 60s);
}

bool start_engine() {
  if (ksn_start(nullptr) == 1) return true;
  std::fprintf(stderr, "ksn_start failed\n");
  return false;
}

// Pads to three digits, so 7 gives s007.bin and 42 gives s042.bin.
std::string small_name(int i) {
  char b[32];
  std::snprintf(b, sizeof(b), "s%03d.bin", i);
  return b;
}

// The engine options the library sets (global ones, then each download's),
// as aria2c command-line options.
std::vector<std::string> aria2c_args(int split) {
  // One number sets both the split and the connections per server, because all pieces come from
  // the same nginx: with the server limit left lower, a split of 16 would not get 16 connections.
  // Callers append the output name and URL, or an input file.
  const std::string s = std::to_string(split);
  return {"aria2c",
          "--no-conf=true",
          "--quiet=true",
          "--console-log-level=warn",
          "--enable-rpc=false",
          "--disk-cache=64M",
          "--file-allocation=none",
          "--max-concurrent-downloads=16",
          "--summary-interval=0",
          "--follow-torrent=false",
          "--follow-metalink=false",
          "--split=" + s,
          "--max-connection-per-server=" + s,
          "--min-split-size=1M",
          "--allow-overwrite=true",
          "--auto-file-renaming=false",
          "--always-resume=true",
          "--check-certificate=true",
          "--dir=" + out->path()};
}

// Times are in seconds and are filled in even when ok is false; polls_per_s stays 0 without
// pollers.
struct LibRun {
  bool ok = false;
  double wall = 0;         // ksn_add -> Complete seen by the host
  double transfer = 0;     // first byte seen -> Complete seen
  double polls_per_s = 0;  // by the extra polling threads, all together
};

// One download of `path` through the library; `pollers` host threads poll
// the job in tight loops meanwhile.
LibRun lib_download(const std::string& path, int split, int pollers = 0) {
  LibRun r;
  // The clock starts before ksn_add, so wall includes the call itself and any wait for the first
  // bytes.
  const auto t0 = Clock::now();
  const int32_t id = ksn_add(nginx->url(path).c_str(), out->path().c_str(),
                             "lib.bin", split, 0, 1);
  // The threads hold references to these locals, so they must be joined before the function
  // returns.
  std::atomic<bool> stop{false};
  std::atomic<long long> polls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&] {
      // Counting locally and adding the sum once at the end keeps writes to a shared counter out
      // of the loop being measured.
      long long n = 0;
      int64_t c, t, s;
      int32_t e;
      while (!stop.load(std::memory_order_relaxed)) {
        ksn_poll(id, &c, &t, &s, &e);
        ++n;
      }
      polls += n;
    });
  }
  Clock::time_point first;
  const int32_t state = bench::wait_final(id, 120s, &first);
  // Taken before the pollers are told to stop, so joining them does not lengthen either time.
  const auto t1 = Clock::now();
  stop = true;
  for (auto& t : threads) t.join();
  r.ok = state == KSN_COMPLETE;
  r.wall = std::chrono::duration<double>(t1 - t0).count();
  r.transfer = std::chrono::duration<double>(t1 - first).count();
  // The joins make the sum final: 8 threads with 3 million calls each in 2 s give 12 million per
  // second.
  if (pollers > 0) r.polls_per_s = static_cast<double>(polls.load()) / r.wall;
  // Comes after the joins, so no poller is still using the id.
  ksn_forget(id);
  remove_outputs();
  return r;
}

// Times a whole child process, start-up and exit included, and deletes its output only after the
// clock has been read. A non-zero exit or a timeout sets *ok to false, but the elapsed time is
// returned either way.
double timed_run(const std::vector<std::string>& argv, bool* ok) {
  const auto t0 = Clock::now();
  const kt::RunResult res = kt::run(argv, 120s);
  const double s = bench::seconds_since(t0);
  *ok = res.exit_code == 0 && !res.timed_out;
  if (!*ok)
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), res.err.c_str());
  remove_outputs();
  return s;
}

// Each round runs all four cases in turn, so a slow spell of the machine tends to touch them all
// rather than just one. The plain library runs are the base of both tables: against aria2c and
// curl, and against the same download with pollers.
void bulk_and_isolation() {
  std::vector<double> lib_wall, lib_transfer, pol_wall, pol_transfer, pps,
      a2_wall, curl_wall;
  bool all_ok = true;
  for (int run = 0; run < kRuns; ++run) {
    std::fprintf(stderr, "bulk: run %d/%d\n", run + 1, kRuns);
    LibRun a = lib_download("big.bin", 16);
    LibRun b = lib_download("big.bin", 16, 8);
    bool ok1 = false, ok2 = false;
    auto args = aria2c_args(16);
    args.push_back("--out=aria2c.bin");
    args.push_back(nginx->url("big.bin"));
    const double a2 = timed_run(args, &ok1);
    // --fail turns an HTTP error status into a non-zero exit, so an error page does not pass for a
    // download; --noproxy with * keeps the request off any configured proxy.
    const double cu =
        timed_run({"curl", "--silent", "--show-error", "--fail", "--noproxy",
                   "*", "-o", out->file("curl.bin"), nginx->url("big.bin")},
                  &ok2);
    // One failure marks the whole section in its heading; the times of that round still enter the
    // medians.
    all_ok = all_ok && a.ok && b.ok && ok1 && ok2;
    lib_wall.push_back(a.wall);
    lib_transfer.push_back(a.transfer);
    pol_wall.push_back(b.wall);
    pol_transfer.push_back(b.transfer);
    pps.push_back(b.polls_per_s);
    a2_wall.push_back(a2);
    curl_wall.push_back(cu);
  }
  const double size = static_cast<double>(data.big_size);
  // Bytes per second from the median time: 1073741824 bytes in 2 s make 536870912, printed as 537
  // MB/s.
  const double lib = size / bench::median(lib_wall);
  const double lib_t = size / bench::median(lib_transfer);
  const double a2 = size / bench::median(a2_wall);
  const double cu = size / bench::median(curl_wall);
  std::printf("### Bulk throughput: one %.0f MiB file from loopback nginx\n\n",
              size / (1 << 20));
  std::printf(
      "Medians of %d interleaved runs%s. The library's time runs from "
      "`ksn_add` to the host's poll seeing `Complete` (polled every "
      "5 ms); \"transfer only\" starts at the first poll that shows "
      "bytes.\n\n",
      kRuns, all_ok ? "" : " (SOME RUNS FAILED)");
  std::printf("| client | time (s) | MB/s |\n|---|---|---|\n");
  std::printf("| library, split 16 (add -> Complete) | %.2f | %.0f |\n",
              bench::median(lib_wall), mb(lib));
  std::printf("| library, split 16 (transfer only) | %.2f | %.0f |\n",
              bench::median(lib_transfer), mb(lib_t));
  std::printf(
      "| aria2c, split 16, same engine options (whole process) | %.2f | %.0f "
      "|\n",
      bench::median(a2_wall), mb(a2));
  std::printf("| curl (whole process) | %.2f | %.0f |\n\n",
              bench::median(curl_wall), mb(cu));
  // These are ratios of rates, so a value above 1 means the library was faster: 2.0 s against 2.5
  // s for aria2c gives 1.25.
  std::printf(
      "**Headline: library / aria2c = %.2f** (add -> Complete against "
      "aria2c's whole run); transfer only: %.2f. Library / curl = %.2f.\n\n",
      lib / a2, lib_t / a2, lib / cu);

  const double pol = size / bench::median(pol_wall);
  const double pol_t = size / bench::median(pol_transfer);
  std::printf(
      "### Host-call isolation: the same download with 8 threads "
      "polling it in tight loops\n\n");
  std::printf("| case | time (s) | MB/s |\n|---|---|---|\n");
  std::printf("| no extra host threads | %.2f | %.0f |\n",
              bench::median(lib_wall), mb(lib));
  std::printf(
      "| 8 threads calling `ksn_poll` without pause | %.2f | %.0f |\n\n",
      bench::median(pol_wall), mb(pol));
  // Here a value below 1 means the pollers slowed the download: 2.0 s without them and 2.5 s with
  // them gives 0.80.
  std::printf(
      "**Ratio with pollers / without: %.2f** (transfer only: %.2f); "
      "the 8 threads made %.1f million `ksn_poll` calls per second "
      "together.\n\n",
      pol / lib, pol_t / lib_t, bench::median(pps) / 1e6);
}

// Times the whole set as one unit, from the first ksn_add to the last job seen final, against one
// aria2c process that reads the same URLs from a list. Jobs are waited for in the order they were
// added; one that has already ended is final at its first poll, so its wait returns without
// sleeping.
void batch() {
  std::vector<double> lib_s, a2_s;
  bool all_ok = true;
  // The list lies beside the output directory, not in it, because remove_outputs runs before
  // aria2c reads it.
  const std::string list = out->path() + "/../kestrun-bench-list.txt";
  {
    // In aria2's input format an indented line holds options for the URI above it. The enclosing
    // block closes the stream, so the list is flushed to disk before aria2c opens it.
    std::ofstream f(list);
    for (int i = 0; i < kSmallFiles; ++i)
      f << nginx->url("small/" + small_name(i)) << "\n  out=a" << small_name(i)
        << "\n";
  }
  for (int run = 0; run < kRuns; ++run) {
    std::fprintf(stderr, "batch: run %d/%d\n", run + 1, kRuns);
    const auto t0 = Clock::now();
    std::vector<int32_t> ids;
    for (int i = 0; i < kSmallFiles; ++i)
      ids.push_back(ksn_add(nginx->url("small/" + small_name(i)).c_str(),
                            out->path().c_str(), ("l" + small_name(i)).c_str(),
                            1, 0, 1));
    bool ok = true;
    // The wait stands to the left of && so that it still runs after a failure. The other way
    // round, the remaining jobs would be skipped and the batch time would come out too short.
    for (int32_t id : ids)
      ok = bench::wait_final(id, 120s) == KSN_COMPLETE && ok;
    lib_s.push_back(bench::seconds_since(t0));
    for (int32_t id : ids) ksn_forget(id);
    remove_outputs();
    bool ok2 = false;
    auto args = aria2c_args(1);
    args.push_back("--input-file=" + list);
    a2_s.push_back(timed_run(args, &ok2));
    all_ok = all_ok && ok && ok2;
  }
  ::unlink(list.c_str());
  std::printf("### A batch of %d small files (%lld KiB each), 16 at a time\n\n",
              kSmallFiles, static_cast<long long>(data.small_size / 1024));
  std::printf("Medians of %d runs%s; split 1 for both.\n\n", kRuns,
              all_ok ? "" : " (SOME RUNS FAILED)");
  std::printf("| client | time (s) | files/s |\n|---|---|---|\n");
  std::printf(
      "| library (200 `ksn_add`, then poll until all Complete) | %.2f | %.0f "
      "|\n",
      bench::median(lib_s), kSmallFiles / bench::median(lib_s));
  std::printf("| `aria2c -i`, same engine options | %.2f | %.0f |\n\n",
              bench::median(a2_s), kSmallFiles / bench::median(a2_s));
}

// Downloads one small file at a time, and forgets the job and deletes its file before the next
// pause, so every run meets an engine without work from the one before.
void latency() {
  std::vector<double> total_ms, first_ms;
  // A fixed seed gives the same sequence of pauses in every execution.
  std::mt19937 rng(7);
  for (int i = 0; i < 8; ++i) {
    // Land at different points of the engine's idle step.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1000));
    const auto t0 = Clock::now();
    const int32_t id = ksn_add(nginx->url("small/" + small_name(i)).c_str(),
                               out->path().c_str(), "lat.bin", 1, 0, 1);
    Clock::time_point first;
    // A state change is noticed only at the next poll, so the default 5 ms step would blur times
    // this short.
    bench::wait_final(id, 30s, &first, 1ms);
    total_ms.push_back(bench::seconds_since(t0) * 1e3);
    // If no poll showed bytes, first holds the end of the wait, so the subtraction still has a
    // valid time.
    first_ms.push_back(std::chrono::duration<double>(first - t0).count() * 1e3);
    ksn_forget(id);
    remove_outputs();
  }
  // Sorts a copy, so the samples keep their order. front and back need a non-empty vector, which
  // the eight runs guarantee.
  auto minmax = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::make_pair(v.front(), v.back());
  };
  std::printf(
      "### One small file on an idle engine: `ksn_add` -> `Complete`\n\n");
  std::printf(
      "8 runs, each after a pause of 0.2-1.2 s; polled every 1 ms.\n\n");
  std::printf(
      "| measure | median (ms) | min (ms) | max (ms) |\n|---|---|---|---|\n");
  std::printf("| `ksn_add` -> first bytes seen | %.0f | %.0f | %.0f |\n",
              bench::median(first_ms), minmax(first_ms).first,
              minmax(first_ms).second);
  std::printf("| `ksn_add` -> `Complete` | %.0f | %.0f | %.0f |\n\n",
              bench::median(total_ms), minmax(total_ms).first,
              minmax(total_ms).second);
}

// 32 hex digits of 4 bits each give a 128-bit token, made only of characters that need no escaping
// in the JSON text built below.
std::string random_secret() {
  std::random_device rd;
  std::string s;
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) s += hex[rd() % 16];
  return s;
}

// ksn_poll is timed as one long loop and averaged, because reading the clock around so short a
// call would distort it; an RPC round trip is long enough to time singly, which allows a median.
// Both sides use the rate-limited URL so that the download stays active: at 64 KiB/s, 1 GiB takes
// 16384 s.
void status_reads() {
  // The library: a running (rate-limited) job, one thread.
  const int32_t id = ksn_add(nginx->url("slow/big.bin").c_str(),
                             out->path().c_str(), "poll.bin", 1, 0, 1);
  kt::wait_until(
      [&] {
        return ksn_poll(id, nullptr, nullptr, nullptr, nullptr) == KSN_ACTIVE;
      },
      10s);
  constexpr int kPolls = 2000000;
  int64_t c, t, s;
  int32_t e;
  const auto t0 = Clock::now();
  for (int i = 0; i < kPolls; ++i) ksn_poll(id, &c, &t, &s, &e);
  // 0.1 s for 2000000 calls makes 50 ns per call.
  const double poll_ns = bench::seconds_since(t0) * 1e9 / kPolls;
  ksn_forget(id);

  // aria2's JSON-RPC: tellStatus for a running download on the same URL.
  kt::TempDir rpc_dir("kestrun-bench-rpc-");
  const int port = kt::free_port();
  const std::string secret = random_secret();
  auto proc = kt::Process::spawn(
      {kt::find_program("aria2c"), "--no-conf=true", "--enable-rpc=true",
       "--rpc-listen-all=false", "--rpc-listen-port=" + std::to_string(port),
       "--rpc-secret=" + secret, "--dir=" + rpc_dir.path(),
       "--console-log-level=warn", "--summary-interval=0", "--quiet=true"},
      rpc_dir.file("stdout"), rpc_dir.file("stderr"), 120s);
  // Stays at -1 unless every timed call succeeds, and the table then shows FAILED.
  double rpc_us = -1;
  // RpcClient connects once, in its constructor, and does not retry, so the port must accept
  // connections before it is created.
  bool rpc_ok = kt::wait_until([&] { return kt::can_connect(port); }, 10s);
  if (rpc_ok) {
    bench::RpcClient rpc(port);
    const std::string token = "\"token:" + secret + "\"";
    std::string r = rpc.call(
        "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"aria2.addUri\","
        "\"params\":[" +
        token + ",[\"" + nginx->url("slow/big.bin") +
        "\"],{\"out\":\"rpc.bin\"}]}");
    // The searched text is 10 characters long, so the GID starts at at + 10; aria2 writes a GID as
    // 16 hex digits. A reply without that text, such as an error, leaves rpc_ok false and the
    // timed loop does not run.
    const size_t at = r.find("\"result\":\"");
    rpc_ok = at != std::string::npos;
    const std::string gid = rpc_ok ? r.substr(at + 10, 16) : "";
    const std::string tell =
        "{\"jsonrpc\":\"2.0\",\"id\":\"t\",\"method\":\"aria2.tellStatus\","
        "\"params\":[" +
        token + ",\"" + gid +
        "\",[\"status\",\"totalLength\",\"completedLength\",\"downloadSpeed\","
        "\"errorCode\"]]}";
    // Until the download runs, then timed calls.
    kt::wait_until(
        [&] { return rpc.call(tell).find("\"active\"") != std::string::npos; },
        10s);
    constexpr int kCalls = 3000;
    std::vector<double> per_call;
    per_call.reserve(kCalls);
    for (int i = 0; i < kCalls && rpc_ok; ++i) {
      const auto c0 = Clock::now();
      rpc_ok = rpc.call(tell).find("\"result\"") != std::string::npos;
      per_call.push_back(bench::seconds_since(c0) * 1e6);
    }
    if (rpc_ok) rpc_us = bench::median(per_call);
    rpc.call(
        "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"aria2.forceShutdown\","
        "\"params\":[" +
        token + "]}");
  }
  // Lets the shutdown requested above take effect before stop is called.
  kt::wait_until([&] { return !proc->alive(); }, 5s);
  proc->stop();

  std::printf(
      "### Status reads: `ksn_poll` against aria2's JSON-RPC `tellStatus`\n\n");
  std::printf(
      "Both for a running download; `tellStatus` asks for the same five "
      "fields over one kept-alive loopback connection (aria2c "
      "--enable-rpc on 127.0.0.1, secret made at run time).\n\n");
  std::printf("| call | per call |\n|---|---|\n");
  std::printf("| `ksn_poll`, one thread (mean of %d) | %.0f ns |\n", kPolls,
              poll_ns);
  if (rpc_us > 0) {
    std::printf(
        "| `aria2.tellStatus` over JSON-RPC (median of 3000) | %.1f us |\n\n",
        rpc_us);
    // Microseconds become nanoseconds first: 50 us against 100 ns gives 500.
    std::printf("**`tellStatus` / `ksn_poll` = %.0f**\n\n",
                rpc_us * 1e3 / poll_ns);
  } else {
    std::printf("| `aria2.tellStatus` over JSON-RPC | FAILED |\n\n");
  }
}

// Shows whether a long queue slows a running download. Every run stops the current engine and
// starts another, so no jobs carry over from the run before; the engine main started therefore
// ends here, and main's last ksn_stop applies to the last one started.
void scale() {
  std::printf(
      "### Scale: bulk throughput while further jobs wait in the engine's "
      "queue\n\n");
  std::printf(
      "The bulk download (split 16) goes first; 15 rate-limited jobs "
      "hold the engine's other 15 download slots, so the further jobs "
      "wait in its queue, and each refresh asks the engine about every "
      "one of them after each step. Median of 2 runs; a fresh engine "
      "for each.\n\n");
  std::printf(
      "| further waiting jobs | bulk add -> Complete (s) | MB/s | transfer "
      "only MB/s | still waiting when the bulk job ended |\n");
  std::printf("|---|---|---|---|---|\n");
  const double size = static_cast<double>(data.big_size);
  for (int waiting : {0, 2000, 8000}) {
    std::vector<double> wall, transfer;
    int seen_waiting = 0;
    bool ok = true;
    for (int run = 0; run < 2; ++run) {
      std::fprintf(stderr, "scale: %d waiting, run %d/2\n", waiting, run + 1);
      ksn_stop();
      if (!start_engine()) return;
      std::vector<int32_t> ids;
      const auto t0 = Clock::now();
      // The bulk job must be added first so that it gets a slot ahead of the slow ones. With
      // waiting at 2000, the loop adds 2015 slow jobs: 15 to fill the other slots and 2000 to
      // queue.
      const int32_t bulk = ksn_add(nginx->url("big.bin").c_str(),
                                   out->path().c_str(), "bulk.bin", 16, 0, 1);
      for (int i = 0; i < 15 + waiting; ++i)
        ids.push_back(ksn_add(nginx->url("slow/big.bin").c_str(),
                              out->path().c_str(),
                              ("w" + std::to_string(i)).c_str(), 1, 0, 1));
      Clock::time_point first;
      ok = bench::wait_final(bulk, 120s, &first) == KSN_COMPLETE && ok;
      const auto t1 = Clock::now();
      wall.push_back(std::chrono::duration<double>(t1 - t0).count());
      transfer.push_back(std::chrono::duration<double>(t1 - first).count());
      // Reset in each run, so the row shows the count of the last one; each comparison below adds
      // 0 or 1.
      seen_waiting = 0;
      for (int32_t id : ids)
        seen_waiting +=
            ksn_poll(id, nullptr, nullptr, nullptr, nullptr) == KSN_WAITING;
      ksn_forget(bulk);
      for (int32_t id : ids) ksn_forget(id);
      // Gives the forgotten jobs time to end before their files are deleted, since the slow ones
      // were still downloading.
      std::this_thread::sleep_for(1500ms);
      remove_outputs();
    }
    // With two runs the median is their mean: 2.0 s and 2.4 s give 2.2 s.
    std::printf("| %d | %.2f | %.0f | %.0f | %d |\n", waiting,
                bench::median(wall), mb(size / bench::median(wall)),
                mb(size / bench::median(transfer)), seen_waiting);
    if (!ok) std::printf("\n(SOME RUNS FAILED)\n");
  }
  std::printf("\n");
}

// Reads the heap in use around the creation of many records and divides the growth by their
// number: 16000000 bytes for 100000 records would be 160 each. A second reading after ksn_forget
// shows how much of that is given back.
void memory_per_record() {
  constexpr int kRecords = 100000;
  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  std::vector<int32_t> ids;
  ids.reserve(kRecords);
  // Read after reserve, so the id vector is not charged to the records; the reserved room also
  // keeps it from reallocating during the loop.
  const size_t with_ids = mallinfo2().uordblks;
  // Empty URIs: the engine creates nothing, so only the records stay.
  for (int i = 0; i < kRecords; ++i)
    ids.push_back(ksn_add("", "", "", 1, 0, 1));
  std::this_thread::sleep_for(2500ms);  // the worker hands every request over
  const size_t after = mallinfo2().uordblks;
  for (int32_t id : ids) ksn_forget(id);
  std::this_thread::sleep_for(1500ms);
  malloc_trim(0);
  // The id vector is still alive at this point, so its share, with_ids - before, is subtracted
  // from the printed difference as well.
  const size_t forgotten = mallinfo2().uordblks;
  std::printf("### Memory per job record\n\n");
  std::printf(
      "%d records made through `ksn_add` (glibc heap bytes in use, "
      "allocator headers included): **%.0f bytes per record**; after "
      "`ksn_forget` of all of them the heap in use is %+.1f MiB from "
      "before.\n\n",
      kRecords, static_cast<double>(after - with_ids) / kRecords,
      (static_cast<double>(forgotten) - static_cast<double>(before) -
       static_cast<double>(with_ids - before)) /
          (1 << 20));
}

}  // namespace

int main() {
  data = bench::Data::from_env();
  nginx = bench::start_nginx(data);
  out = std::make_unique<kt::TempDir>("kestrun-bench-out-");
  if (!start_engine()) {
    ksn_stop();
    return 1;
  }
  // The sections up to memory_per_record share the engine started above. scale has to come last
  // because it stops and replaces that engine.
  bulk_and_isolation();
  batch();
  latency();
  status_reads();
  memory_per_record();
  scale();
  // The engine stops first, while the directory it writes to and the server it reads from still
  // exist.
  ksn_stop();
  out.reset();
  nginx.reset();
  return 0;
}
