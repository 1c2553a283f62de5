#include "hand_over.h"

#include <utility>
#include <vector>

#include "engine_options.h"
#include "job_table.h"

namespace kestrun {
namespace {

void settle_refused(JobStatus& job) {
  job.error_code = -1;
  job.settled = true;
  job.state = Error;
}

// Adds one request to the end of the engine's queue.
void hand_over(aria2::Session* session, const DownloadRequest& request) {
  const auto record = jobs.find(request.id);
  try {
    const aria2::KeyVals options = download_options(request);
    const std::vector<std::string> uris{request.uri};
    aria2::A2Gid gid = 0;
    const int result = aria2::addUri(session, &gid, uris, options, -1);
    if (record == jobs.end()) return;
    // The engine accepts a URI it makes nothing of (no scheme, not a URL)
    // without creating a download: nothing will ever happen to that job, so
    // it ends as a refused one.
    if (result != 0 || gid == 0) {
      settle_refused(record->second);
      return;
    }
    record->second.gid = gid;
    record->second.state = Waiting;
  } catch (...) {
    // The request has left the queue and cannot reach the engine: report it
    // as refused rather than leave the job waiting for ever.
    if (record != jobs.end()) settle_refused(record->second);
  }
}

}  // namespace

void hand_over_stage(aria2::Session* session) {
  while (!add_queue.empty()) {
    const DownloadRequest request = std::move(add_queue.front());
    add_queue.pop_front();
    hand_over(session, request);
  }
}

}  // namespace kestrun
