// A minimal HTTP/1.1 JSON-RPC client over one kept-alive loopback
// connection, enough to call aria2's RPC server.
#pragma once

#include <string>

namespace bench {

class RpcClient {
 public:
  // Connects to 127.0.0.1:port; every read and write is bounded to 5 s.
  explicit RpcClient(int port);
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // POSTs `body` to /jsonrpc and returns the response body, or "" on error.
  std::string call(const std::string& body);

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace bench
