// The engine option lists the library sets: fixed texts in the code, plus
// what the host passed to ksn_start or ksn_add.
#ifndef KESTRUN_ENGINE_OPTIONS_H
#define KESTRUN_ENGINE_OPTIONS_H

#include <aria2/aria2.h>

#include <string>

#include "job_table.h"

namespace kestrun {

// Options of the engine session. `log_path` empty: no log file.
aria2::KeyVals global_options(const std::string& log_path);

// Options of one download, from its request.
aria2::KeyVals download_options(const DownloadRequest& request);

}  // namespace kestrun

#endif  // KESTRUN_ENGINE_OPTIONS_H
