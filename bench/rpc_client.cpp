/*
 * Sends JSON-RPC requests over one loopback TCP connection and returns the reply bodies as text.
 * The constructor connects, and call writes one HTTP request and reads its response before
 * returning. fd_ is -1 when there is no connection, and buf_ carries received bytes from one call
 * to the next.
 */
#include "rpc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "test_servers.h"

namespace bench {

RpcClient::RpcClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Sends and receives give up after 5 s, so a silent server cannot hang the benchmark.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  // Turns off Nagle's algorithm, which could hold back small writes and add to the timed round
  // trip.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RpcClient::~RpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RpcClient::call(const std::string& body) {
  if (fd_ < 0) return "";
  const std::string request =
      "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!kt::send_all(fd_, request)) return "";
  // Head, then exactly Content-Length body bytes; the connection stays open.
  size_t head_end;
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    // 0 means the peer closed the connection; a negative value is an error or the 5 s timeout.
    if (n <= 0) return "";
    buf_.append(chunk, static_cast<size_t>(n));
  }
  // Searching only the head keeps text in the body from being taken for a header.
  const std::string head = buf_.substr(0, head_end);
  size_t length = 0;
  for (const char* key : {"Content-Length:", "content-length:"}) {
    const size_t at = head.find(key);
    if (at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + std::strlen(key), nullptr, 10);
    }
  }
  const size_t body_start = head_end + 4;
  while (buf_.size() < body_start + length) {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return "";
    buf_.append(chunk, static_cast<size_t>(n));
  }
  std::string response = buf_.substr(body_start, length);
  // Removes exactly this response, so the next call starts its search at the next head.
  buf_.erase(0, body_start + length);
  return response;
}

}  // namespace bench
