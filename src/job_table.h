// The job service's shared records and process-wide state.
//
// Host threads and the worker share everything here. `job_mutex` guards all
// of it except the two atomic flags; see each field for who writes it.
#ifndef KESTRUN_JOB_TABLE_H
#define KESTRUN_JOB_TABLE_H

#include <aria2/aria2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kestrun {

// Codes that cross the interface as ksn_poll's result (kestrun.h).
enum JobState : int32_t {
  Waiting = 0,
  Active = 1,
  Complete = 2,
  Error = 3,
  Removed = 4,
};

// The job table's record of one job; the job id is its key.
struct JobStatus {
  int32_t state = Waiting;
  int64_t total_length = 0;
  int64_t completed_length = 0;
  int64_t download_speed = 0;
  int32_t error_code = 0;  // the engine's code; -1 when it refused the request
  aria2::A2Gid gid = 0;    // 0 until the engine created a download
  bool settled = false;    // final: nothing changes the record any more
};

// One accepted ksn_add call on its way to the engine. Owns its strings.
struct DownloadRequest {
  int32_t id = 0;
  std::string uri;
  std::string dir;
  std::string out;
  int32_t split = 1;  // already limited to 1..16
  int64_t max_download_limit = 0;
  bool check_certificate = true;
};

// Constructed in this order at load and destroyed in reverse at unload.
extern std::mutex job_mutex;
extern std::condition_variable work_cv;  // new request, removal, stop, ready
extern std::deque<DownloadRequest> add_queue;
extern std::deque<aria2::A2Gid> remove_queue;
extern std::map<int32_t, JobStatus> jobs;

// The worker thread. Joined by ksn_stop, or taken out and joined by ksn_start
// once it ended by itself; joined at unload as a last resort should the host
// not have.
class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  void assign(std::thread t) { thread_ = std::move(t); }
  std::thread take() { return std::move(thread_); }

 private:
  std::thread thread_;
};
extern WorkerThread worker_thread;

// Constant-initialised: valid before any constructor of the library runs.
constexpr int32_t kIdsExhausted = -1;
extern int32_t next_job_id;  // kIdsExhausted once the last id is issued
extern bool engine_ok;       // a session runs: created, and not yet failed
extern bool engine_ready;    // the latest start-up attempt is over
extern std::atomic<bool> stop_requested;
extern std::atomic<bool> engine_started;  // a worker runs or starts

}  // namespace kestrun

#endif  // KESTRUN_JOB_TABLE_H
