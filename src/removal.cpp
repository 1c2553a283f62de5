#include "removal.h"

#include <algorithm>

#include "job_table.h"

namespace kestrun {

void cancel_job_locked(int32_t id) {
  const auto queued =
      std::find_if(add_queue.begin(), add_queue.end(),
                   [id](const DownloadRequest& r) { return r.id == id; });
  if (queued != add_queue.end()) {
    add_queue.erase(queued);
    const auto record = jobs.find(id);
    if (record != jobs.end()) {
      record->second.state = Removed;
      record->second.settled = true;
    }
    return;
  }
  const auto record = jobs.find(id);
  if (record == jobs.end()) return;
  const JobStatus& job = record->second;
  if (job.gid == 0 || job.state > Active) return;
  remove_queue.push_back(job.gid);
  work_cv.notify_all();
}

void removal_stage(aria2::Session* session) {
  while (!remove_queue.empty()) {
    const aria2::A2Gid gid = remove_queue.front();
    remove_queue.pop_front();
    // Refused for a download the engine no longer has; the jobs are marked
    // all the same. Not settled: the refresh still reports how it ended.
    aria2::removeDownload(session, gid, true);
    for (auto& entry : jobs) {
      JobStatus& job = entry.second;
      if (job.gid == gid && job.state <= Active) job.state = Removed;
    }
  }
}

}  // namespace kestrun
