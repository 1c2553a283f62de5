#include "engine_options.h"

namespace kestrun {

aria2::KeyVals global_options(const std::string& log_path) {
  aria2::KeyVals options = {
      {"console-log-level", "warn"},
      {"enable-rpc", "false"},
      {"disk-cache", "64M"},
      {"file-allocation", "none"},
      {"max-concurrent-downloads", "16"},
      {"summary-interval", "0"},
      // A finished .torrent or metalink file (or a server claiming one)
      // would otherwise make the engine start downloads, listening sockets
      // and peer traffic of its own that the host never asked for.
      {"follow-torrent", "false"},
      {"follow-metalink", "false"},
  };
  if (!log_path.empty()) {
    options.emplace_back("log", log_path);
    options.emplace_back("log-level", "warn");
  }
  return options;
}

aria2::KeyVals download_options(const DownloadRequest& request) {
  const std::string split = std::to_string(request.split);
  aria2::KeyVals options = {
      {"dir", request.dir},
      {"out", request.out},
      {"split", split},
      {"max-connection-per-server", split},
      {"min-split-size", "1M"},
      {"allow-overwrite", "true"},
      {"auto-file-renaming", "false"},
      {"always-resume", "true"},
      {"check-certificate", request.check_certificate ? "true" : "false"},
  };
  if (request.max_download_limit > 0)
    options.emplace_back("max-download-limit",
                         std::to_string(request.max_download_limit));
  return options;
}

}  // namespace kestrun
