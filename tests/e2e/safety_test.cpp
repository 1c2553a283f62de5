// What a download must not do to its host: kill it through SIGPIPE, or
// start transfers and listening sockets of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrun.h"
#include "test_servers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Safety : public ::testing::Test {
 protected:
  void TearDown() override { ksn_stop(); }
};

struct ChildResult {
  bool exited = false;
  int exit_code = -1;
  int signal = 0;  // the signal that killed it, 0 when none did
  bool timed_out = false;
};

// Runs `body` in a forked child and returns how the child ended; a child
// still running after `timeout` is killed. Fork only while this process runs
// no other thread.
template <class F>
ChildResult run_in_child(F body, std::chrono::seconds timeout) {
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) ::_exit(body());
  ChildResult r;
  int status = 0;
  const bool ended = kt::wait_until(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout, 10ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.timed_out = true;
  }
  r.exited = WIFEXITED(status);
  if (r.exited) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// A TLS server with the CA-signed certificate that reads each HTTP request
// and then resets the connection. The engine's read meets the reset and it
// then says goodbye to the TLS peer: a write into a reset socket, which
// raises SIGPIPE. (A reset right after the handshake does not do it: the
// engine's next socket call reports the reset, and nothing writes after.)
// argv: cert key port_file lifetime_seconds; one "request" line per request.
const char* const kResetAfterRequestScript = R"PY(
import os, socket, ssl, struct, sys, time
cert, key, port_file, lifetime = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
ls.bind(("127.0.0.1", 0))
ls.listen(16)
ls.settimeout(0.2)
with open(port_file + ".tmp", "w") as f:
    f.write(str(ls.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
deadline = time.monotonic() + lifetime
while time.monotonic() < deadline:
    try:
        conn, _ = ls.accept()
    except socket.timeout:
        continue
    conn.settimeout(5)
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
        print("request", len(data), flush=True)
        tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()
    except (OSError, ssl.SSLError) as e:
        print("failed", e, flush=True)
        conn.close()
)PY";

std::string text_of(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A host that keeps SIGPIPE's default action downloads from that server and
// must live on to see the download fail.
TEST_F(Safety, PeerResetDoesNotKillAHostWithDefaultSigpipe) {
  kt::TempDir cert_dir{"kestrun-certs-"}, out{"kestrun-out-"},
      server_dir{"kestrun-reset-"};
  const kt::Certs certs = kt::Certs::make(cert_dir.path());
  kt::make_hermetic("ca-certificate=" + certs.ca_cert + "\n");
  const std::string port_file = server_dir.file("port");
  const auto server = kt::Process::spawn(
      {"/usr/bin/python3", "-E", "-c", kResetAfterRequestScript,
       certs.trusted_cert, certs.trusted_key, port_file, "90"},
      server_dir.file("out.log"), server_dir.file("err.log"), 100s);
  int port = 0;
  ASSERT_TRUE(kt::wait_until(
      [&] {
        port = std::atoi(text_of(port_file).c_str());
        return port > 0 && kt::can_connect(port);
      },
      10s))
      << text_of(server_dir.file("err.log"));
  const std::string url =
      "https://127.0.0.1:" + std::to_string(port) + "/f.bin";

  // Forked while this process runs no other thread.
  const ChildResult r = run_in_child(
      [&]() -> int {
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (ksn_start(nullptr) != 1) return 10;
        const int32_t id =
            ksn_add(url.c_str(), out.path().c_str(), "f.bin", 1, 0, 1);
        int32_t state = -1;
        const bool ended = kt::wait_until(
            [&] {
              state = ksn_poll(id, nullptr, nullptr, nullptr, nullptr);
              return state == KSN_ERROR || state == KSN_COMPLETE;
            },
            45s);
        ksn_stop();
        if (!ended) return 11;
        return state == KSN_ERROR ? 0 : 12;
      },
      60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  // The engine did send its request into the connection that was reset.
  EXPECT_NE(text_of(server_dir.file("out.log")).find("request "),
            std::string::npos)
      << text_of(server_dir.file("out.log"));
}

// ------------------------------------------------- no follow-up downloads

std::string bencoded(const std::string& s) {
  return std::to_string(s.size()) + ":" + s;
}

// A valid single-file torrent for `payload`, hashed as one block,
// announcing to `announce`.
std::string torrent_for(const std::string& payload_path,
                        const std::string& announce) {
  const kt::RunResult sha =
      kt::run({"openssl", "dgst", "-sha1", "-binary", payload_path}, 30s);
  if (sha.exit_code != 0 || sha.out.size() != 20)
    throw std::runtime_error("openssl dgst failed: " + sha.err);
  const auto size = fs::file_size(payload_path);
  const std::string info = "d6:lengthi" + std::to_string(size) + "e" +
                           "4:name" + bencoded("payload.bin") +
                           "12:piece lengthi" + std::to_string(size) + "e" +
                           "6:pieces" + bencoded(sha.out) + "e";
  return "d8:announce" + bencoded(announce) + "4:info" + info + "e";
}

TEST_F(Safety, DownloadedTorrentStaysAPlainFile) {
  kt::make_hermetic();
  kt::TempDir root{"kestrun-root-"}, out{"kestrun-out-"},
      scratch{"kestrun-scratch-"};
  // The tracker: any contact at all is a fault.
  auto log = std::make_shared<kt::RequestLog>();
  const auto tracker = kt::RawServer::start(
      [log](int fd) {
        const std::string head = kt::read_http_head(fd, 3000ms);
        log->add(head.substr(0, head.find("\r\n")));
        kt::send_all(fd,
                     "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
      },
      log);
  const std::string payload =
      kt::write_file(scratch.file("payload.bin"), 16384, 31);
  {
    const std::string text = torrent_for(
        payload,
        "http://127.0.0.1:" + std::to_string(tracker->port()) + "/announce");
    std::FILE* f = std::fopen(root.file("x.torrent").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
  }
  const auto nginx = kt::Nginx::start({root.path()});

  ASSERT_EQ(ksn_start(nullptr), 1);
  const int32_t id = ksn_add(nginx->url("x.torrent").c_str(),
                             out.path().c_str(), "x.torrent", 1, 0, 1);
  ASSERT_GT(id, 0);
  int32_t state = -1;
  ASSERT_TRUE(kt::wait_until(
      [&] {
        state = ksn_poll(id, nullptr, nullptr, nullptr, nullptr);
        return state == KSN_COMPLETE || state == KSN_ERROR;
      },
      30s));
  ASSERT_EQ(state, KSN_COMPLETE);

  const std::string own = ":" + std::to_string(tracker->port()) + " ";
  auto only_the_file = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out.path()))
      names.push_back(e.path().filename().string());
    return names == std::vector<std::string>{"x.torrent"};
  };
  auto only_own_sockets = [&] {
    for (const auto& s : kt::listening_sockets_of_this_process())
      if (s.find(own) == std::string::npos) return false;
    return true;
  };
  // A followed torrent shows within a few engine steps; wait that long for
  // any sign of one.
  const bool followed = kt::wait_until(
      [&] {
        return tracker->connections() > 0 || !only_the_file() ||
               !only_own_sockets();
      },
      5s, 50ms);
  EXPECT_FALSE(followed);
  EXPECT_EQ(tracker->connections(), 0);
  EXPECT_TRUE(only_the_file());
  EXPECT_TRUE(only_own_sockets()) << [] {
    std::string all;
    for (const auto& s : kt::listening_sockets_of_this_process())
      all += s + "\n";
    return all;
  }();
  EXPECT_TRUE(kt::same_contents(out.file("x.torrent"), root.file("x.torrent")));
}

}  // namespace
