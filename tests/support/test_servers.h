// Test support for kestrun: real servers on 127.0.0.1 and a hermetic
// environment for the engine.
//
// Every server here is owned by the object that started it: the destructor
// stops it and reaps it, also when a test fails. Server subprocesses run under
// `timeout` and get SIGKILL when the thread that started them exits, so they
// never outlive a killed test. Start servers from the test's own thread (the
// gtest thread), not from a short-lived std::thread: the death signal follows
// the thread that forked, not the process.
//
// Servers write their output into files in their own temp directory, never to
// the test's stdout.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kt {

// ---------------------------------------------------------------- files

// A fresh directory made with mkdtemp under $TMPDIR (or /tmp), mode 0755 so
// that any user can traverse it. Removed recursively on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kestrun-");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `size` deterministic pseudo-random bytes (same seed, same bytes) to
// `path` and returns the path.
std::string write_file(const std::string& path, size_t size, uint32_t seed);
// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);
// True when both files exist, have the same size and the same bytes.
bool same_contents(const std::string& a, const std::string& b);

// ---------------------------------------------------------- environment

// Makes the engine see nothing of the developer's machine: a fresh HOME
// (kept for the whole process), XDG_CONFIG_HOME=$HOME/.config, and no proxy
// variable in either case. Non-empty text is written to
// $HOME/.aria2/aria2.conf; empty text removes that file. Calling it again
// keeps the same HOME and rewrites the file. The engine reads that file when
// its first session starts, so call this before it. It edits the environment:
// call it while no other thread reads it.
void make_hermetic(const std::string& aria2_conf_text = "");
// The HOME made by make_hermetic(); empty before the first call.
std::string hermetic_home();

// ---------------------------------------------------------------- waiting

// Polls `pred` every `step` until it is true or `timeout` passed; `pred` is
// always evaluated at least once and once more at the deadline.
template <class F>
bool wait_until(
    F pred, std::chrono::milliseconds timeout,
    std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(left < step ? left : step);
  }
}

// -------------------------------------------------------------- processes

struct RunResult {
  int exit_code = -1;      // exit status; 128+N when killed by signal N
  bool timed_out = false;  // the time bound ended it
  std::string out;         // captured stdout
  std::string err;         // captured stderr
};

// Runs argv[0] (searched in PATH, /usr/sbin and /sbin when it has no slash)
// to completion, bounded by `timeout`, with stdin from /dev/null.
RunResult run(const std::vector<std::string>& argv,
              std::chrono::seconds timeout = std::chrono::seconds(60));

// A background child process in its own process group, run as
// `timeout LIFETIME setpriv --pdeathsig KILL PROGRAM ARGS...`, stdout and
// stderr to the given files. Destruction stops the whole group (SIGTERM, a
// bounded wait, then SIGKILL) and reaps it.
class Process {
 public:
  static std::unique_ptr<Process> spawn(
      const std::vector<std::string>& argv, const std::string& stdout_path,
      const std::string& stderr_path,
      std::chrono::seconds lifetime = std::chrono::seconds(300));
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }  // also the process group id
  bool alive();                       // reaps it when it has exited
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
};

// Full path of an executable; throws when not found.
std::string find_program(const std::string& name);

// ------------------------------------------------------------------ sockets

// A port that was free on 127.0.0.1 a moment ago (bind to port 0, read, close).
int free_port();
// True when a TCP connect to 127.0.0.1:port succeeds within `timeout`.
bool can_connect(int port, std::chrono::milliseconds timeout =
                               std::chrono::milliseconds(500));
// True when some process in process group `pgid` holds a TCP socket listening
// on `port` (on any local address).
bool group_listens_on(pid_t pgid, int port);

// The sockets of this process that accept traffic from anyone: TCP sockets in
// LISTEN state and UDP sockets that are bound and not connected (a connected
// UDP socket, like a resolver's, only talks to its peer). Read from
// /proc/self/net/{tcp,tcp6,udp,udp6}, keeping the entries whose inode is one of
// this process's fds. Each entry reads like "tcp 127.0.0.1:8080 inode=1234".
// In-process servers (RawServer) show up here too.
std::vector<std::string> listening_sockets_of_this_process();

// Writes all of it, retrying on partial writes; false on error.
bool send_all(int fd, const void* data, size_t size);
bool send_all(int fd, const std::string& data);
// Reads an HTTP request head up to and including the empty line, at most
// 64 KiB and `timeout`; empty when nothing complete arrived.
std::string read_http_head(int fd, std::chrono::milliseconds timeout =
                                       std::chrono::milliseconds(10000));

// ------------------------------------------------------------ certificates

// Certificates made with openssl (EC P-256, valid 2 days, no passphrase).
struct Certs {
  std::string ca_cert, ca_key;  // a test CA
  std::string trusted_cert,
      trusted_key;  // CN and SAN 127.0.0.1, signed by the CA
  std::string untrusted_cert, untrusted_key;  // same names, self-signed

  // Writes the files into `dir` (which must exist); throws on failure.
  static Certs make(const std::string& dir);
};

// -------------------------------------------------------------------- nginx

struct NginxOptions {
  NginxOptions() = default;
  NginxOptions(std::string root_dir)
      : root(std::move(root_dir)) {}  // start({dir})

  std::string root;                  // directory served at "/"; must exist
  const Certs* certs = nullptr;      // when set, also one HTTPS port with the
                                     // trusted cert and one with the untrusted
  std::string limited_rate = "64k";  // limit_rate under /slow/
  std::string
      extra_server_conf;  // nginx directives added to every server block
  std::chrono::seconds lifetime{300};  // nginx exits by itself after this
};

// One access-log line. nginx writes it when a request ends (also when the
// client aborts it: bytes_sent then tells how far it got), so poll with
// wait_for_log(). A segmented download shows one remote_port per connection;
// aria2's first connection asks without a Range header (status 200) and is
// closed by the engine once its segment is in.
struct AccessEntry {
  int remote_port = 0;  // client port: one value per connection
  int server_port = 0;  // which of the server's ports took it
  int status = 0;
  std::string method;
  std::string range;         // the Range header, empty when absent
  std::string uri;           // as requested, e.g. "/slow/f.bin"
  long long bytes_sent = 0;  // headers included
};

// nginx serving `root` at "/" and, rate-limited, at "/slow/". Range requests
// work for every static file. nginx runs as a single process (master_process
// off) as the user running the test, so it dies with its parent and reads any
// directory the test can read.
class Nginx {
 public:
  static std::unique_ptr<Nginx> start(const NginxOptions& options);
  ~Nginx();

  int http_port() const { return http_port_; }
  int https_trusted_port() const {
    return https_trusted_port_;
  }  // 0 without certs
  int https_untrusted_port() const {
    return https_untrusted_port_;
  }  // 0 without certs

  // "http://127.0.0.1:PORT/path" ("path" or "/path" both work).
  std::string url(const std::string& path) const;
  std::string https_url(const std::string& path) const;
  std::string https_untrusted_url(const std::string& path) const;

  std::string access_log_path() const;
  std::string error_log_path() const;
  std::vector<AccessEntry> access_log() const;
  // Polls the access log until `pred(entries)` holds, bounded by `timeout`.
  bool wait_for_log(
      const std::function<bool(const std::vector<AccessEntry>&)>& pred,
      std::chrono::milliseconds timeout =
          std::chrono::milliseconds(10000)) const;

 private:
  Nginx() = default;
  TempDir dir_{"kestrun-nginx-"};
  std::unique_ptr<Process> proc_;
  int http_port_ = 0, https_trusted_port_ = 0, https_untrusted_port_ = 0;
};

// ---------------------------------------------------------------------- FTP

// pyftpdlib serving `root` read-only to anonymous users. Passive data ports
// are random ports on 127.0.0.1.
class FtpServer {
 public:
  static std::unique_ptr<FtpServer> start(
      const std::string& root,
      std::chrono::seconds lifetime = std::chrono::seconds(300));
  ~FtpServer();

  int port() const { return port_; }
  std::string url(
      const std::string& path) const;  // "ftp://127.0.0.1:PORT/path"
  std::string log_path() const;        // pyftpdlib's own log

 private:
  FtpServer() = default;
  TempDir dir_{"kestrun-ftp-"};
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// ----------------------------------------------------------- raw TCP server

// Thread-safe record of what a RawServer's handlers saw.
class RequestLog {
 public:
  void add(const std::string& line);
  int count() const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A small in-process TCP server on 127.0.0.1. Each accepted connection runs
// `handler(client_fd)` on its own thread (at most 64 at once; more are closed
// at once). The server owns the fd: the handler returns to close it (it may
// shutdown() it or set SO_LINGER {1,0} first for a reset, but must not close
// it). Client sockets have 10 s send/receive timeouts, so a handler blocked on
// a silent client gets an error instead of hanging. The server stops accepting
// after `lifetime`; the destructor stops it, shuts the open connections down
// and joins every thread.
class RawServer {
 public:
  using Handler = std::function<void(int client_fd)>;
  static std::unique_ptr<RawServer> start(
      Handler handler, std::shared_ptr<RequestLog> log = nullptr,
      std::chrono::seconds lifetime = std::chrono::seconds(300));
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(
      const std::string& path) const;  // "http://127.0.0.1:PORT/path"
  int connections() const { return connections_.load(); }
  // What the handlers recorded in the log (for start_dropping_http: one line
  // per request, "METHOD TARGET range=RANGE").
  int requests() const { return log_->count(); }
  std::vector<std::string> request_lines() const { return log_->lines(); }

 private:
  RawServer() = default;
  void accept_loop(std::chrono::steady_clock::time_point deadline);
  void reap_finished();

  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  Handler handler_;
  std::shared_ptr<RequestLog> log_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_fds_;
  std::list<Conn> conns_;
};

// HTTP/1.1 server for the file at `file_path` (read once, at start) that
// answers GET and HEAD, with 206 and Content-Range for "Range: bytes=A-",
// "bytes=A-B" and "bytes=-N", 200 with Accept-Ranges otherwise, 416 when
// unsatisfiable, always "Connection: close". Each GET connection is closed
// (FIN) after `drop_after_bytes` body bytes even though Content-Length
// promised more.
std::unique_ptr<RawServer> start_dropping_http(const std::string& file_path,
                                               size_t drop_after_bytes);

}  // namespace kt
