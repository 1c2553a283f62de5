// Checks that the test servers behave as the project's tests rely on, using
// curl (and the engine's own CLI, aria2c) as independent clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_servers.h"

using namespace std::chrono_literals;

namespace {

// The fixed options come before the caller's. "--noproxy *" keeps proxy variables from diverting
// the loopback requests, and -s with -S drops the progress meter but keeps error text for r.err.
// curl gives up after 20 s, before the 30 s limit of kt::run, so a stalled transfer comes back as
// a curl exit code and not as a killed process.
kt::RunResult curl(std::vector<std::string> args) {
  std::vector<std::string> cmd = {"curl", "--noproxy",  "*", "-s",
                                  "-S",   "--max-time", "20"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return kt::run(cmd, 30s);
}

// waitpid with WNOHANG returns 0 while a child still runs and a pid for one that has ended
// unreaped; both count as left over. Only -1 with ECHILD means there is no child at all. A zombie
// found here is reaped by the call, so a second call may answer differently.
bool has_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

// Matches a substring of an element, not the whole of it, so callers can leave out parts that
// vary, such as the inode at the end of a socket description.
bool contains(const std::vector<std::string>& v, const std::string& needle) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) {
    return s.find(needle) != std::string::npos;
  });
}

}  // namespace

TEST(Support, WriteFileIsDeterministicAndComparable) {
  kt::TempDir d;
  // 3,000,001 bytes take three passes through the 1 MiB buffer of write_file, and the count is not
  // a multiple of 8, so the last generated word is cut after one byte.
  kt::write_file(d.file("a"), 3'000'001, 7);
  kt::write_file(d.file("b"), 3'000'001, 7);
  kt::write_file(d.file("c"), 3'000'001, 8);
  kt::write_file(d.file("short"), 3'000'000, 7);
  EXPECT_TRUE(kt::same_contents(d.file("a"), d.file("b")));
  EXPECT_FALSE(kt::same_contents(d.file("a"), d.file("c")));
  EXPECT_FALSE(kt::same_contents(d.file("a"), d.file("short")));
  // A missing file counts as different; same_contents gets the error as a code and does not throw.
  EXPECT_FALSE(kt::same_contents(d.file("a"), d.file("missing")));
  // A prefix of the same stream, and one flipped byte past the first chunk.
  EXPECT_EQ(kt::read_file(d.file("a")).substr(0, 3'000'000),
            kt::read_file(d.file("short")));
  std::string bytes = kt::read_file(d.file("b"));
  // Offset 2,500,000 lies in the third 1 MiB chunk that same_contents reads, which starts at
  // 2,097,152. A comparison that stopped after the first chunk would call the files equal.
  bytes[2'500'000] ^= 1;
  {
    std::ofstream f(d.file("b"), std::ios::binary | std::ios::trunc);
    f << bytes;
  }
  EXPECT_FALSE(kt::same_contents(d.file("a"), d.file("b")));

  // Copied now, because the move below leaves d with an empty path.
  const std::string path = d.path();
  // mkdtemp creates the directory with mode 0700, so this holds only because the constructor
  // widens it afterwards.
  EXPECT_EQ(
      std::filesystem::status(path).permissions() & std::filesystem::perms::all,
      static_cast<std::filesystem::perms>(0755));
  { kt::TempDir moved = std::move(d); }
  // The temporary owner went out of scope and removed the directory. d no longer has a path, so
  // its own destructor removes nothing.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Support, NginxServesExactBytesAndRanges) {
  kt::TempDir root;
  kt::write_file(root.file("f.bin"), 1 << 20, 1);
  const std::string want = kt::read_file(root.file("f.bin"));
  // Declared outside the block because the port is probed again after the server is gone.
  int port = 0;
  {
    auto nginx = kt::Nginx::start({root.path()});
    port = nginx->http_port();
    kt::TempDir out;

    auto r = curl({"-o", out.file("whole"), nginx->url("/f.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(kt::same_contents(root.file("f.bin"), out.file("whole")));

    // Both ends of an HTTP range are inclusive: 1000-1999 is 1000 bytes, hence substr(1000, 1000).
    // The name without a leading slash gives the same URL as "/f.bin" above.
    r = curl({"-r", "1000-1999", "-w", "%{http_code}", "-o", out.file("part"),
              nginx->url("f.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "206");
    EXPECT_EQ(kt::read_file(out.file("part")), want.substr(1000, 1000));

    // Without -f curl exits with 0 on a 404, so the status printed by -w is what tells.
    r = curl({"-w", "%{http_code}", "-o", "/dev/null", nginx->url("missing")});
    EXPECT_EQ(r.out, "404");

    // nginx writes the log entry once it has finished the request, which can be after curl has
    // exited. Reading the log without waiting could miss the last entry.
    ASSERT_TRUE(
        nginx->wait_for_log([](const std::vector<kt::AccessEntry>& log) {
          return log.size() >= 3;
        }));
    const auto log = nginx->access_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].uri, "/f.bin");
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range, "");
    // bytes_sent counts the response headers too, so it exceeds the 1 MiB body.
    EXPECT_GT(log[0].bytes_sent, 1 << 20);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].range, "bytes=1000-1999");
    EXPECT_EQ(log[1].server_port, port);
    // The two curl processes open a connection each, so the client ports differ.
    EXPECT_NE(log[0].remote_port, log[1].remote_port);
    EXPECT_EQ(log[2].status, 404);
  }
  // Stopped, reaped, and nothing of it left behind.
  EXPECT_FALSE(kt::can_connect(port));
  // Holds only if the test leaves no other child: kt::run has reaped the curl processes and the
  // Nginx destructor its own.
  EXPECT_FALSE(has_child_left());
}

TEST(Support, NginxSlowPathIsRateLimited) {
  kt::TempDir root;
  kt::write_file(root.file("f.bin"), 300'000, 2);
  kt::NginxOptions o;
  o.root = root.path();
  // Written as it stands into nginx's limit_rate, where k means KiB. It applies to /slow/ and not
  // to the plain location.
  o.limited_rate = "100k";
  auto nginx = kt::Nginx::start(o);
  kt::TempDir out;
  const auto t0 = std::chrono::steady_clock::now();
  // /slow/ is an alias of the same root, so this fetches the f.bin written above.
  auto r = curl({"-o", out.file("f"), nginx->url("/slow/f.bin")});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(kt::same_contents(root.file("f.bin"), out.file("f")));
  // ~2.9 s at 100 KiB/s; the unlimited path takes milliseconds.
  EXPECT_GT(took, 2s);
  EXPECT_LT(took, 10s);
}

TEST(Support, HttpsTrustedVerifiesAndUntrustedDoesNot) {
  kt::TempDir certs_dir, root, out;
  const auto certs = kt::Certs::make(certs_dir.path());
  kt::write_file(root.file("f.bin"), 200'000, 3);
  kt::NginxOptions o;
  o.root = root.path();
  // A pointer, not a copy: certs has to stay alive while start() builds the configuration from it.
  o.certs = &certs;
  auto nginx = kt::Nginx::start(o);

  auto r = curl({"--cacert", certs.ca_cert, "-o", out.file("f"),
                 nginx->https_url("f.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(kt::same_contents(root.file("f.bin"), out.file("f")));

  // The untrusted certificate carries the same names but is signed by its own key, so the failure
  // comes from the chain and not from a name mismatch.
  r = curl({"--cacert", certs.ca_cert, "-o", out.file("g"),
            nginx->https_untrusted_url("f.bin")});
  EXPECT_EQ(r.exit_code, 60) << r.err;  // peer certificate cannot be verified
  // The same server is fine once verification is off: only trust differs.
  r = curl({"-k", "-o", out.file("g"), nginx->https_untrusted_url("f.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(kt::same_contents(root.file("f.bin"), out.file("g")));
  // Plain HTTP on the TLS port is refused by the server, not served.
  r = curl({"-w", "%{http_code}", "-o", "/dev/null",
            "http://127.0.0.1:" + std::to_string(nginx->https_trusted_port()) +
                "/f.bin"});
  EXPECT_EQ(r.out, "400");

  // Three entries for four curl calls: the one that rejected the certificate ended in the
  // handshake and sent no request. Entry 1 is therefore the -k download.
  ASSERT_TRUE(nginx->wait_for_log(
      [](const std::vector<kt::AccessEntry>& l) { return l.size() >= 3; }));
  const auto log = nginx->access_log();
  EXPECT_EQ(log[0].server_port, nginx->https_trusted_port());
  EXPECT_EQ(log[1].server_port, nginx->https_untrusted_port());
}

TEST(Support, FtpServesFileAndResumes) {
  kt::TempDir root, out;
  kt::write_file(root.file("f.bin"), 500'000, 4);
  auto ftp = kt::FtpServer::start(root.path());
  EXPECT_EQ(ftp->url("f.bin"),
            "ftp://127.0.0.1:" + std::to_string(ftp->port()) + "/f.bin");

  auto r = curl({"-o", out.file("f"), ftp->url("f.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(kt::same_contents(root.file("f.bin"), out.file("f")));

  // REST works, which resuming over FTP needs.
  r = curl({"-r", "400000-", "-o", out.file("tail"), ftp->url("f.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Starting at 400,000 of 500,000 bytes, the tail holds the last 100,000.
  EXPECT_EQ(kt::read_file(out.file("tail")),
            kt::read_file(root.file("f.bin")).substr(400000));

  // Read-only for anonymous users.
  kt::write_file(out.file("up"), 10, 1);
  r = curl({"-T", out.file("up"), ftp->url("up")});
  EXPECT_NE(r.exit_code, 0);
  // The exit code alone would not show whether the server had already created the file.
  EXPECT_FALSE(std::filesystem::exists(root.file("up")));
}

TEST(Support, DroppingHttpClosesAfterGivenBytes) {
  kt::TempDir root, out;
  kt::write_file(root.file("f.bin"), 100'000, 5);
  const std::string want = kt::read_file(root.file("f.bin"));
  // The limit of 30,000 counts body bytes of a single response; headers are not included and a new
  // request starts afresh.
  auto srv = kt::start_dropping_http(root.file("f.bin"), 30'000);

  auto r =
      curl({"-D", out.file("h1"), "-o", out.file("whole"), srv->url("f.bin")});
  EXPECT_EQ(r.exit_code, 18) << r.err;  // transfer closed with data outstanding
  EXPECT_EQ(kt::read_file(out.file("whole")), want.substr(0, 30'000));
  const std::string h1 = kt::read_file(out.file("h1"));
  EXPECT_NE(h1.find("200 OK"), std::string::npos) << h1;
  EXPECT_NE(h1.find("Content-Length: 100000"), std::string::npos) << h1;
  EXPECT_NE(h1.find("Accept-Ranges: bytes"), std::string::npos) << h1;

  r = curl({"-r", "50000-", "-D", out.file("h2"), "-o", out.file("part"),
            srv->url("f.bin")});
  EXPECT_EQ(r.exit_code, 18) << r.err;
  // The second response has a budget of its own: it promises 50,000 bytes from offset 50,000 and
  // delivers 50,000 to 79,999.
  EXPECT_EQ(kt::read_file(out.file("part")), want.substr(50'000, 30'000));
  EXPECT_NE(kt::read_file(out.file("h2"))
                .find("Content-Range: bytes 50000-99999/100000"),
            std::string::npos);

  // A range within the budget arrives whole.
  r = curl({"-r", "90000-99999", "-w", "%{http_code}", "-o", out.file("small"),
            srv->url("f.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "206");
  EXPECT_EQ(kt::read_file(out.file("small")), want.substr(90'000));

  // -I sends HEAD and prints the headers to stdout, so they are found in r.out.
  r = curl({"-I", srv->url("f.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Content-Length: 100000"), std::string::npos) << r.out;

  // The last valid offset is 99,999, so a range starting at 100,000 lies one past the end.
  r = curl({"-r", "100000-", "-w", "%{http_code}", "-o", "/dev/null",
            srv->url("f.bin")});
  EXPECT_EQ(r.out, "416");

  // Five curl calls with one connection each. The 416 counts as a request as well, since the
  // handler logs before it looks at the range.
  EXPECT_EQ(srv->requests(), 5);
  EXPECT_EQ(srv->connections(), 5);
  EXPECT_TRUE(contains(srv->request_lines(), "GET /f.bin range=bytes=50000-"));
  EXPECT_TRUE(contains(srv->request_lines(), "HEAD /f.bin range="));
}

TEST(Support, RawServerStopsWithSilentClientConnected) {
  // Atomic because the connection's thread sets it and the test thread reads it. It is declared
  // before srv, so it outlives the handler that refers to it.
  std::atomic<bool> handler_returned{false};
  auto srv = kt::RawServer::start([&](int fd) {
    char c;
    (void)::recv(fd, &c, 1, 0);  // blocks until the server shuts it down
    handler_returned = true;
  });
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(srv->port()));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // connect() succeeds as soon as the kernel has queued the connection. Without this wait the
  // server could be stopped before it accepted, and no handler would have run.
  ASSERT_TRUE(kt::wait_until([&] { return srv->connections() == 1; }, 5s));
  const int port = srv->port();
  const auto t0 = std::chrono::steady_clock::now();
  srv.reset();
  // The server gives accepted sockets a receive timeout of 10 s. Ending within 2 s shows that the
  // shutdown woke the handler and not that timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(handler_returned);
  EXPECT_FALSE(kt::can_connect(port));
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // the client sees the close
  ::close(client);
}

TEST(Support, ListeningSocketsOfThisProcess) {
  // Precondition for the counts below: this process holds no listening socket when the test
  // begins, so servers of earlier tests in the same process must be gone.
  EXPECT_TRUE(kt::listening_sockets_of_this_process().empty())
      << ::testing::PrintToString(kt::listening_sockets_of_this_process());

  int tcp = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  socklen_t len = sizeof(a6);
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a6), &len);
  // The trailing blank ends the port number, so that port 4000 would not match an entry for 40001.
  const std::string tcp_desc =
      "tcp [::1]:" + std::to_string(ntohs(a6.sin6_port)) + " ";

  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  len = sizeof(a);
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string udp_desc =
      "udp 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " ";

  // A connected UDP socket and a TCP client are not listening.
  int udp_client = ::socket(AF_INET, SOCK_DGRAM, 0);
  // a still holds the address of udp. Connecting sends nothing; it gives udp_client a remote
  // address, which takes it out of the list.
  ASSERT_EQ(::connect(udp_client, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
            0);
  auto raw = kt::RawServer::start([](int) {});
  int tcp_client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Only the port changes; family and loopback address are kept from the UDP socket.
  a.sin_port = htons(static_cast<uint16_t>(raw->port()));
  ASSERT_EQ(::connect(tcp_client, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
            0);

  auto socks = kt::listening_sockets_of_this_process();
  // The three are tcp, udp and the listener of raw. A connection that raw accepts is established,
  // not listening, and is left out.
  EXPECT_EQ(socks.size(), 3u) << ::testing::PrintToString(socks);
  EXPECT_TRUE(contains(socks, tcp_desc)) << ::testing::PrintToString(socks);
  EXPECT_TRUE(contains(socks, udp_desc)) << ::testing::PrintToString(socks);
  EXPECT_TRUE(
      contains(socks, "tcp 127.0.0.1:" + std::to_string(raw->port()) + " "));

  // Sockets of a child process are not ours.
  kt::TempDir root;
  auto nginx = kt::Nginx::start({root.path()});
  // The nginx listener appears in the same kernel table, but its inode is not among this process's
  // descriptors.
  EXPECT_EQ(kt::listening_sockets_of_this_process().size(), 3u);

  ::close(tcp);
  ::close(udp);
  ::close(udp_client);
  ::close(tcp_client);
  raw.reset();
  EXPECT_TRUE(kt::listening_sockets_of_this_process().empty())
      << ::testing::PrintToString(kt::listening_sockets_of_this_process());
}

TEST(Support, MakeHermeticIsolatesHomeAndProxies) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", "x", 1);
  // Copied, since the pointer from getenv may not survive the change of HOME below. An unset HOME
  // becomes an empty string.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  kt::make_hermetic("max-tries=1\n");
  const std::string home = kt::hermetic_home();
  ASSERT_FALSE(home.empty());
  EXPECT_NE(home, old_home);
  EXPECT_EQ(std::string(std::getenv("HOME")), home);
  EXPECT_EQ(std::string(std::getenv("XDG_CONFIG_HOME")), home + "/.config");
  // Covers variables set above and ones that were not, in lower and upper case.
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "NO_PROXY", "https_proxy",
                        "ALL_PROXY", "ftp_proxy"})
    EXPECT_EQ(std::getenv(v), nullptr) << v;
  EXPECT_EQ(kt::read_file(home + "/.aria2/aria2.conf"), "max-tries=1\n");

  // A second call keeps the directory and replaces the configuration.
  kt::make_hermetic("max-tries=2\n");
  EXPECT_EQ(kt::hermetic_home(), home);
  EXPECT_EQ(kt::read_file(home + "/.aria2/aria2.conf"), "max-tries=2\n");
  // With no text the file is removed, not left empty.
  kt::make_hermetic();
  EXPECT_FALSE(std::filesystem::exists(home + "/.aria2/aria2.conf"));
}

// The engine's CLI, run in the hermetic HOME, trusts the test CA given in
// aria2.conf, and rejects the untrusted server: the route the library's
// tests use to hand the engine a CA.
TEST(Support, EngineTrustsTestCaThroughHermeticConf) {
  ::setenv("https_proxy", "http://127.0.0.1:9",
           1);  // would break the download if it leaked
  kt::TempDir certs_dir, root, out;
  const auto certs = kt::Certs::make(certs_dir.path());
  // Has to follow the setenv above, which it undoes, and precede the aria2c runs, which inherit
  // HOME from this process.
  kt::make_hermetic("ca-certificate=" + certs.ca_cert + "\n");
  kt::write_file(root.file("f.bin"), 300'000, 6);
  kt::NginxOptions o;
  o.root = root.path();
  o.certs = &certs;
  auto nginx = kt::Nginx::start(o);

  // One try and short timeouts make a refused certificate end the program at once instead of going
  // into retries; the 60 s are a last bound.
  auto aria2c = [&](const std::string& url, const std::string& name) {
    return kt::run(
        {"aria2c", "--max-tries=1", "--connect-timeout=5", "--timeout=10",
         "--console-log-level=warn", "--summary-interval=0",
         "--file-allocation=none", "-d", out.path(), "-o", name, url},
        60s);
  };
  auto r = aria2c(nginx->https_url("f.bin"), "ok.bin");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(kt::same_contents(root.file("f.bin"), out.file("ok.bin")));

  r = aria2c(nginx->https_untrusted_url("f.bin"), "bad.bin");
  EXPECT_NE(r.exit_code, 0);
  // same_contents is also false for a missing file, so this holds whether aria2c left nothing or a
  // partial file.
  EXPECT_FALSE(kt::same_contents(root.file("f.bin"), out.file("bad.bin")));
  // Drops the configuration so that later tests in this process do not run with this CA.
  kt::make_hermetic();
}

// A test killed with SIGKILL takes its servers with it.
TEST(Support, ServersDieWithKilledParent) {
  kt::TempDir tmp, certs_dir, root;
  const auto certs = kt::Certs::make(certs_dir.path());
  // The child reports its ports through this pipe, because memory is no longer shared after the
  // fork.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::setenv("TMPDIR", tmp.path().c_str(),
             1);  // its leftovers go with our TempDir
    // Zeros stand for failure: the catch block sends the array as far as it was filled, so the
    // parent still reads a full message and then fails on the zero.
    int ports[3] = {0, 0, 0};
    try {
      kt::NginxOptions o;
      o.root = root.path();
      o.certs = &certs;
      auto nginx = kt::Nginx::start(o);
      auto ftp = kt::FtpServer::start(root.path());
      ports[0] = nginx->http_port();
      ports[1] = nginx->https_trusted_port();
      ports[2] = ftp->port();
      (void)!::write(fds[1], ports, sizeof(ports));
      ::sleep(60);  // killed long before
      // Keeps the destructors from stopping the servers, which would end them by another route
      // than the one under test.
      nginx.release();
      ftp.release();
    } catch (...) {
      (void)!::write(fds[1], ports, sizeof(ports));
    }
    ::_exit(1);
  }
  ::close(fds[1]);
  int ports[3] = {0, 0, 0};
  // The parent has closed its write end, so a child that dies early yields end of file instead of
  // a read that blocks. The 12 bytes are below the pipe's atomic write size and arrive in one
  // piece.
  const bool got = ::read(fds[0], ports, sizeof(ports)) ==
                   static_cast<ssize_t>(sizeof(ports));
  ::close(fds[0]);
  // Proves that the servers accepted connections while the child lived; otherwise the final check
  // could pass without them ever having run.
  if (got) {
    for (int p : ports) EXPECT_TRUE(p != 0 && kt::can_connect(p)) << p;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Asserted only after the child has been killed and reaped, because a failed ASSERT leaves the
  // test at once.
  ASSERT_TRUE(got);
  for (int p : ports) ASSERT_NE(p, 0);
  // Polled, because the deaths follow one another: the child's end kills timeout, whose end kills
  // the server.
  EXPECT_TRUE(kt::wait_until(
      [&] {
        return std::none_of(std::begin(ports), std::end(ports),
                            [](int p) { return kt::can_connect(p); });
      },
      10s));
}
