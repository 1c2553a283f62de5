/*
 * Provides the servers that tests download from: nginx for HTTP and HTTPS, pyftpdlib for FTP, and
 * a threaded TCP server inside the test process that can cut a transfer short. External programs
 * pass through bounded_argv and spawn_raw, which tie them to the thread that started them and to a
 * time limit; run() waits for such a program to end, while Process keeps one going until it is
 * stopped. The nginx and FTP starters choose ports, spawn, and hand out the server once its own
 * process group listens there and accepts connections, with five attempts. That check joins the
 * kernel's socket tables with the descriptors in /proc by inode. Setup errors are thrown as
 * std::runtime_error, whereas probes such as can_connect answer false.
 */
#include "test_servers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kt {

namespace {

// Being noreturn, it can end functions that return a value, such as find_program, without a return
// after it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// Reads errno, so nothing that may change it can run between the failed call and this one. Callers
// that close descriptors first save errno and put it back.
[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) fail("cannot write " + path);
  f << text;
  // Flushing here brings out a write error, such as a full disk; the stream's destructor would
  // swallow it.
  if (!f.flush()) fail("cannot write " + path);
}

// A file that cannot be opened reads as empty. That suits logs that do not exist yet and /proc
// entries of processes that have just ended.
std::string read_text_or_empty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// Quotes a value for nginx's config parser.
std::string nginx_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Inside the quotes a quote or backslash needs a backslash before it: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Leading slashes are dropped and one is put back, so "f.bin" and "/f.bin" give the same URL and
// an empty path gives the server's root. Nothing is percent-encoded; the caller passes the path in
// URL form.
std::string join_url(const std::string& scheme, int port,
                     const std::string& path) {
  std::string p = path;
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + p;
}

// Append mode lets stdout and stderr share one file, as nginx and the FTP server do, without
// overwriting each other, and keeps the output of an earlier attempt.
int open_for_output(const std::string& path) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail_errno("cannot open " + path);
  return fd;
}

// fork + exec with the child in its own process group, SIGKILLed when the
// forking thread dies, stdin from /dev/null, no inherited fds beyond 0-2 and
// default signal dispositions. Only async-signal-safe calls after fork.
pid_t spawn_raw(const std::vector<std::string>& argv,
                const std::string& out_path, const std::string& err_path) {
  // Built before the fork because allocating memory is not async-signal-safe. The pointers lead
  // into argv, which must stay unchanged until the exec. execv searches no PATH, so argv[0] has to
  // be a path already.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) fail_errno("cannot open /dev/null");
  int out_fd = -1, err_fd = -1;
  // The second open can throw after the first has succeeded, so what is open by then is closed
  // before the exception goes on.
  try {
    out_fd = open_for_output(out_path);
    err_fd = open_for_output(err_path);
  } catch (...) {
    ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    throw;
  }

  // Taken before the fork; the child compares it with getppid() to notice that its parent has
  // gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // close() may overwrite errno, and the message should report why fork failed.
    int e = errno;
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    errno = e;
    fail_errno("fork");
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, no signal will come, but the child has a new parent by now and can tell.
    if (::getppid() != parent) ::_exit(127);  // parent already gone
    // Ignored signals stay ignored across exec, so they are put back to default. SIGKILL and
    // SIGSTOP cannot be changed and are left out.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    // The signal mask survives exec too. With SIGTERM blocked, the polite stop in stop_group would
    // have no effect.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The originals are opened close-on-exec; copies made by dup2 do not carry that flag and so
    // stay open in the new program.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
      ::_exit(127);
    // Called by number, so no libc wrapper is needed. Where the kernel does not know the call, the
    // loop closes descriptors 3 to 65535 one by one.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we signal it
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  return pid;
}

// Waits for `pid` to exit without reaping it, bounded; true when it exited.
bool wait_exit_nowait(pid_t pid, std::chrono::milliseconds timeout) {
  // WNOWAIT leaves the ended child a zombie. Its pid, and with it the group id, therefore stays
  // taken until someone reaps it, which stop_group depends on.
  return wait_until(
      [pid] {
        // Zeroed because waitid also returns 0 when nothing has ended yet; si_pid then stays 0 and
        // does not match pid. ECHILD counts as ended, since there is no such child to wait for.
        siginfo_t info{};
        if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
          return errno == ECHILD;
        return info.si_pid == pid;
      },
      timeout, 5ms);
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. Any other
// status gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Stops process group `pgid` led by our child `pgid`: SIGTERM, bounded wait,
// SIGKILL. Straggling group members are killed while the leader is still an
// unreaped zombie, so the group id cannot have been reused. Returns the
// leader's decoded status, or -1 when it could not be reaped in time.
int stop_group(pid_t pgid, std::chrono::milliseconds grace) {
  ::kill(-pgid, SIGTERM);
  // SIGKILL follows only when the grace period has run out, and the leader then gets up to 5 s to
  // turn into a zombie.
  if (!wait_exit_nowait(pgid, grace)) {
    ::kill(-pgid, SIGKILL);
    wait_exit_nowait(pgid, 5000ms);
  }
  ::kill(-pgid, SIGKILL);
  int status = 0;
  // Reaping comes last, because it gives up the group id. WNOHANG keeps a leader that still has
  // not died from blocking the caller.
  if (::waitpid(pgid, &status, WNOHANG) == pgid) return decode_status(status);
  return -1;
}

std::vector<std::string> split_ws(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream s(line);
  std::string w;
  while (s >> w) out.push_back(w);
  return out;
}

// Entries in an fd directory are links, and a socket's target reads like "socket:[12345]"; other
// targets do not match the pattern. A directory that cannot be opened, for instance of a process
// that has ended, gives an empty set.
std::set<unsigned long> socket_inodes_of(const std::string& fd_dir) {
  std::set<unsigned long> inodes;
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return inodes;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[128];
    const std::string link = fd_dir + "/" + e->d_name;
    // readlink does not terminate the text, so one byte is kept free for the zero written below.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) continue;
    buf[n] = 0;
    unsigned long ino = 0;
    if (std::sscanf(buf, "socket:[%lu]", &ino) == 1) inodes.insert(ino);
  }
  ::closedir(d);
  return inodes;
}

// Socket inodes held by every process whose process group is `pgid`.
std::set<unsigned long> socket_inodes_of_group(pid_t pgid) {
  std::set<unsigned long> inodes;
  DIR* d = ::opendir("/proc");
  if (!d) return inodes;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat =
        read_text_or_empty(std::string("/proc/") + e->d_name + "/stat");
    // The program name may itself contain blanks and parentheses. In "12 (a) b) S 1 12" the last
    // parenthesis ends the name, and the fixed fields begin after it.
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    // After "(comm)": state ppid pgrp ...
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld", &state,
                    &ppid, &pgrp) != 3)
      continue;
    if (pgrp != pgid) continue;
    auto s = socket_inodes_of(std::string("/proc/") + e->d_name + "/fd");
    inodes.insert(s.begin(), s.end());
  }
  ::closedir(d);
  return inodes;
}

// One row of a /proc/net socket table. The inode is the key that links the row to a descriptor in
// some process.
struct NetEntry {
  std::string proto;  // "tcp", "tcp6", "udp", "udp6"
  std::string local_addr;
  int local_port = 0;
  bool remote_unset = false;  // remote address and port all zero
  int state = 0;
  unsigned long inode = 0;
};

// Decodes the kernel's hex address: 32-bit words printed in host order.
std::string decode_addr(const std::string& hex, bool v6) {
  unsigned char bytes[16] = {};
  const size_t words = v6 ? 4 : 1;
  // An address of unexpected length is returned as raw hex instead of being decoded.
  if (hex.size() != words * 8) return hex;
  // Copying the parsed word back into memory undoes the host-order printing. On a little-endian
  // machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
  for (size_t i = 0; i < words; ++i) {
    uint32_t w =
        static_cast<uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
    std::memcpy(bytes + i * 4, &w, 4);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof(buf));
  return buf;
}

std::vector<NetEntry> read_net_table(const std::string& proto) {
  std::vector<NetEntry> out;
  // The table lists the sockets of the whole network namespace, not just of this process, so
  // callers have to filter by inode. If it does not exist, the reads fail and the result is empty.
  std::ifstream f("/proc/self/net/" + proto);
  std::string line;
  std::getline(f, line);  // header
  const bool v6 = proto.back() == '6';
  while (std::getline(f, line)) {
    auto w = split_ws(line);
    // Columns 1 and 2 are the local and remote address with port, 3 is the state and 9 the inode,
    // so ten are needed. Ports are in hex: 1F90 is 8080.
    if (w.size() < 10) continue;
    auto colon_l = w[1].find(':'), colon_r = w[2].find(':');
    if (colon_l == std::string::npos || colon_r == std::string::npos) continue;
    NetEntry e;
    e.proto = proto;
    e.local_addr = decode_addr(w[1].substr(0, colon_l), v6);
    e.local_port =
        static_cast<int>(std::stoul(w[1].substr(colon_l + 1), nullptr, 16));
    const std::string rem_addr = w[2].substr(0, colon_r);
    const int rem_port =
        static_cast<int>(std::stoul(w[2].substr(colon_r + 1), nullptr, 16));
    // Looking for a digit other than 0 works for the 8 hex digits of IPv4 and the 32 of IPv6
    // alike.
    e.remote_unset =
        rem_port == 0 && rem_addr.find_first_not_of('0') == std::string::npos;
    e.state = static_cast<int>(std::stoul(w[3], nullptr, 16));
    e.inode = std::stoul(w[9]);
    out.push_back(e);
  }
  return out;
}

constexpr int kTcpListen = 0x0A;

// Waits until every port is listened on by `proc`'s group and accepts a
// connection; false when the process died or the time ran out.
bool wait_listening(Process& proc, const std::vector<int>& ports,
                    std::chrono::milliseconds timeout) {
  // The predicate returns true for a dead process as well, to end the wait early. This flag tells
  // that case from success.
  bool died = false;
  bool ok = wait_until(
      [&] {
        if (!proc.alive()) {
          died = true;
          return true;
        }
        for (int p : ports) {
          // A successful connect alone could have reached a foreign process that took the port
          // first. The group check comes before it and ties the listener to proc.
          if (!group_listens_on(proc.pid(), p) || !can_connect(p)) return false;
        }
        return true;
      },
      timeout, 10ms);
  return ok && !died;
}

// Ports distinct from each other.
std::vector<int> free_ports(size_t n) {
  std::vector<int> ports;
  // free_port has closed its socket by the time it returns, so the kernel may hand out the same
  // number twice; repeats are skipped until n different ones are found.
  while (ports.size() < n) {
    int p = free_port();
    if (std::find(ports.begin(), ports.end(), p) == ports.end())
      ports.push_back(p);
  }
  return ports;
}

}  // namespace

// ---------------------------------------------------------------- TempDir

TempDir::TempDir(const std::string& prefix) {
  // An empty TMPDIR is treated like an unset one; otherwise the directory would end up in the file
  // system's root.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable, zero-terminated buffer and not
  // the string's c_str().
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) fail_errno("mkdtemp " + tmpl);
  path_ = buf.data();
  // mkdtemp sets mode 0700; with 0755 processes of other users can read the directory too.
  if (::chmod(path_.c_str(), 0755) != 0) fail_errno("chmod " + path_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // A destructor must not throw, so this overload takes an error code, which is ignored. An empty
  // path marks an object that was moved from and owns nothing.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string may keep its text. Without the clear, both objects could own the path and
  // the first to die would delete the directory under the other.
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check a self-assignment would delete the directory it is about to keep. Otherwise
  // the old directory is removed before the new path is taken over.
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

// ------------------------------------------------------------------ files

std::string write_file(const std::string& path, size_t size, uint32_t seed) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) fail("cannot write " + path);
  // xorshift64*: fast, and the bytes depend only on seed and offset.
  uint64_t x = (static_cast<uint64_t>(seed) << 1) ^ 0x9E3779B97F4A7C15ULL;
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB
  size_t left = size;
  while (left > 0) {
    // Whole blocks are generated even when less is written. The generator never looks at size, so
    // a shorter file with the same seed is a prefix of a longer one.
    for (auto& w : buf) {
      // A state of 0 would stay 0 for good. The shifted seed is even and the constant odd, so the
      // starting value is odd and cannot be 0.
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1DULL;
    }
    // For 3,000,001 bytes the writes are 1,048,576 twice and then 902,849.
    const size_t n = std::min(left, buf.size() * sizeof(uint64_t));
    f.write(reinterpret_cast<const char*>(buf.data()),
            static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!f.flush()) fail("cannot write " + path);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool same_contents(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  // Comparing sizes first spares reading files of different length. A missing file sets the error
  // code and gives false. Two empty files skip the loop and compare equal.
  const auto sa = fs::file_size(a, ec1), sb = fs::file_size(b, ec2);
  if (ec1 || ec2 || sa != sb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  uintmax_t left = sa;
  while (left > 0) {
    const auto n =
        static_cast<std::streamsize>(std::min<uintmax_t>(left, ba.size()));
    // A short read means that a file shrank after its size was taken, and counts as a difference.
    if (!fa.read(ba.data(), n) || !fb.read(bb.data(), n)) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(n)) != 0)
      return false;
    left -= static_cast<uintmax_t>(n);
  }
  // Neither may have grown meanwhile.
  return fa.peek() == std::char_traits<char>::eof() &&
         fb.peek() == std::char_traits<char>::eof();
}

// ------------------------------------------------------------ environment

namespace {
std::mutex g_home_mu;
// A static inside a function is created at first use and destroyed at normal exit. Callers hold
// g_home_mu while they use the returned reference.
std::unique_ptr<TempDir>& home_dir() {
  static std::unique_ptr<TempDir> home;  // removed at exit
  return home;
}
}  // namespace

// Changes the environment of the whole process, which programs started later inherit. The mutex
// covers these functions only, not getenv calls elsewhere, so call it while no other thread uses
// the environment.
void make_hermetic(const std::string& aria2_conf_text) {
  std::lock_guard<std::mutex> lock(g_home_mu);
  auto& home = home_dir();
  // The directory is made by the first call and kept, so HOME stays the same however often the
  // configuration changes.
  if (!home) {
    home = std::make_unique<TempDir>("kestrun-home-");
    fs::create_directories(home->file(".config"));
  }
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home->file(".config").c_str(), 1);
  for (const char* v :
       {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy"}) {
    // Programs differ in which spelling they read, so the lower-case name and its upper-case form
    // are both removed.
    std::string upper(v);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ::unsetenv(v);
    ::unsetenv(upper.c_str());
  }
  const std::string conf = home->file(".aria2/aria2.conf");
  // Empty text means no configuration file. The error code absorbs the case that there was none.
  if (aria2_conf_text.empty()) {
    std::error_code ec;
    fs::remove(conf, ec);
  } else {
    fs::create_directories(home->file(".aria2"));
    write_text(conf, aria2_conf_text);
  }
}

std::string hermetic_home() {
  // Before the first make_hermetic() there is no directory and the result is empty.
  std::lock_guard<std::mutex> lock(g_home_mu);
  return home_dir() ? home_dir()->path() : std::string();
}

// -------------------------------------------------------------- processes

std::string find_program(const std::string& name) {
  // A name with a slash is used as a path and not searched for, as in a shell.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    fail("not executable: " + name);
  }
  const char* path = std::getenv("PATH");
  // The system directories are added after PATH, so PATH wins. nginx, for one, is often in
  // /usr/sbin, which an ordinary user's PATH may lack.
  std::string dirs =
      std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream s(dirs);
  std::string dir;
  while (std::getline(s, dir, ':')) {
    // An empty PATH entry would mean the current directory in a shell; here it is skipped.
    if (dir.empty()) continue;
    const std::string full = dir + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test as well, hence the check for a regular file.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(full.c_str(), X_OK) == 0)
      return full;
  }
  fail("program not found: " + name);
}

namespace {
// `timeout` bounds the lifetime; setpriv makes the program itself die with
// `timeout`, which dies with us.
std::vector<std::string> bounded_argv(const std::vector<std::string>& argv,
                                      std::chrono::seconds lifetime,
                                      int kill_after_s) {
  if (argv.empty()) fail("empty command");
  // For nginx with a 60 s lifetime this gives: timeout -k 5 60 setpriv --pdeathsig KILL nginx and
  // its arguments, programs as full paths. The minimum of 1 matters because timeout takes 0 as no
  // limit.
  std::vector<std::string> full = {
      find_program("timeout"),
      "-k",
      std::to_string(kill_after_s),
      std::to_string(std::max<long long>(1, lifetime.count())),
      find_program("setpriv"),
      "--pdeathsig",
      "KILL",
      find_program(argv[0])};
  full.insert(full.end(), argv.begin() + 1, argv.end());
  return full;
}
}  // namespace

RunResult run(const std::vector<std::string>& argv,
              std::chrono::seconds timeout) {
  // Output goes to files and not through pipes, so a program that prints a lot cannot block on a
  // full pipe while run() is only waiting for its end.
  TempDir dir("kestrun-run-");
  const auto out = dir.file("out"), err = dir.file("err");
  const pid_t pid = spawn_raw(bounded_argv(argv, timeout, 2), out, err);
  RunResult r;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  // Normally the timeout program ends things first. With a limit of 30 s it sends SIGTERM at 30,
  // SIGKILL at 32, and this wait gives up at 35.
  bool reaped =
      wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                 timeout + 5s, 5ms);
  if (reaped) {
    r.exit_code = decode_status(status);
  } else {
    r.exit_code = stop_group(pid, 0ms);
    r.timed_out = true;
  }
  // timeout exits with 124 when its limit was reached, but not if it had to use SIGKILL; the
  // elapsed time covers that case. A program that itself exits with 124 is reported as timed out
  // too.
  if (r.exit_code == 124 || std::chrono::steady_clock::now() - start >= timeout)
    r.timed_out = true;
  r.out = read_text_or_empty(out);
  r.err = read_text_or_empty(err);
  return r;
}

// The pid kept is that of the timeout program, which leads the process group; the server runs
// below it in the same group. Returning does not mean that the server is up, only that the fork
// succeeded.
std::unique_ptr<Process> Process::spawn(const std::vector<std::string>& argv,
                                        const std::string& stdout_path,
                                        const std::string& stderr_path,
                                        std::chrono::seconds lifetime) {
  const pid_t pid =
      spawn_raw(bounded_argv(argv, lifetime, 5), stdout_path, stderr_path);
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() { stop(); }

// More than a query: when the leader has ended, the call kills the rest of its group and reaps it.
// The status is dropped, so the exit code cannot be had afterwards.
bool Process::alive() {
  if (reaped_) return false;
  siginfo_t info{};
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid != pid_)
    return true;
  // Exited (or not ours any more). Kill what is left of the group while the
  // unreaped leader still pins the group id, then reap it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, WNOHANG);
  // From here on the pid may belong to another process. The flag keeps alive() and stop() from
  // signalling it again.
  reaped_ = true;
  return false;
}

void Process::stop(std::chrono::milliseconds grace) {
  if (reaped_) return;
  stop_group(pid_, grace);
  reaped_ = true;
}

// ---------------------------------------------------------------- sockets

namespace {
// 127.0.0.1:port; port 0 lets bind pick a free one.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}
}  // namespace

// The port is free only at the moment of the call, since the socket is closed before returning.
// Another process can take it, so callers have to check who listens and try again.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    fail_errno("bind 127.0.0.1:0");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes a real connection and drops it, so a RawServer counts the probe among its connections. The
// socket is non-blocking so that the timeout bounds the attempt; false also covers a failure to
// create it.
bool can_connect(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // A non-blocking connect reports its end through POLLOUT whether it succeeded or not. SO_ERROR
    // tells which; a refused connection leaves an error there.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Joins the group's socket inodes with the kernel's table. The local address is not compared, so a
// listener on any interface counts.
bool group_listens_on(pid_t pgid, int port) {
  const auto inodes = socket_inodes_of_group(pgid);
  for (const char* proto : {"tcp", "tcp6"}) {
    for (const auto& e : read_net_table(proto)) {
      if (e.state == kTcpListen && e.local_port == port &&
          inodes.count(e.inode))
        return true;
    }
  }
  return false;
}

std::vector<std::string> listening_sockets_of_this_process() {
  const auto inodes = socket_inodes_of("/proc/self/fd");
  std::vector<std::string> out;
  for (const char* proto : {"tcp", "tcp6", "udp", "udp6"}) {
    const bool tcp = proto[0] == 't';
    for (const auto& e : read_net_table(proto)) {
      if (!inodes.count(e.inode)) continue;
      // UDP has no listening state; a socket without a remote address takes packets from anyone
      // and is counted instead. A connected one is skipped.
      if (tcp ? e.state != kTcpListen : !e.remote_unset) continue;
      const bool v6 = e.proto.back() == '6';
      // Gives entries like "tcp [::1]:8080 inode=123"; the brackets keep the colons of an IPv6
      // address apart from the port.
      out.push_back(std::string(tcp ? "tcp " : "udp ") + (v6 ? "[" : "") +
                    e.local_addr + (v6 ? "]" : "") + ":" +
                    std::to_string(e.local_port) +
                    " inode=" + std::to_string(e.inode));
    }
  }
  return out;
}

bool send_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // send may accept only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a closed peer into an error return, where SIGPIPE would end the test process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool send_all(int fd, const std::string& data) {
  return send_all(fd, data.data(), data.size());
}

// One deadline covers all reads, so a client that sends a byte now and then cannot extend it.
// Timeout, a closed connection and 65536 bytes without a blank line all give an empty string.
std::string read_http_head(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string head;
  char buf[4096];
  while (head.size() < 65536) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    head.append(buf, static_cast<size_t>(n));
    // The whole text is searched after each read because the blank line may be split between two
    // of them. Bytes received after it are dropped, so a request body would be lost in part.
    const auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) return head.substr(0, end + 4);
  }
  return {};
}

// ------------------------------------------------------------ certificates

Certs Certs::make(const std::string& dir) {
  if (!fs::is_directory(dir)) fail("no such directory: " + dir);
  Certs c;
  c.ca_cert = dir + "/ca.pem";
  c.ca_key = dir + "/ca.key";
  c.trusted_cert = dir + "/trusted.pem";
  c.trusted_key = dir + "/trusted.key";
  c.untrusted_cert = dir + "/untrusted.pem";
  c.untrusted_key = dir + "/untrusted.key";
  const std::string csr = dir + "/trusted.csr", cnf = dir + "/openssl.cnf";

  // Our own config: the system openssl.cnf (or $OPENSSL_CONF) plays no part.
  write_text(cnf,
             "[req]\n"
             "distinguished_name = dn\n"
             "prompt = no\n"
             "[dn]\n"
             "CN = 127.0.0.1\n"
             "[ca_ext]\n"
             "basicConstraints = critical,CA:TRUE\n"
             "keyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n"
             "[server_ext]\n"
             "basicConstraints = critical,CA:FALSE\n"
             "keyUsage = critical,digitalSignature\n"
             "extendedKeyUsage = serverAuth\n"
             "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
             "subjectKeyIdentifier = hash\n"
             "authorityKeyIdentifier = keyid\n"
             "[self_ext]\n"
             "basicConstraints = critical,CA:FALSE\n"
             "keyUsage = critical,digitalSignature\n"
             "extendedKeyUsage = serverAuth\n"
             "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
             "subjectKeyIdentifier = hash\n");

  std::random_device rd;
  // The mask keeps the number within 63 bits, and the low bit is set so that it cannot be 0.
  auto serial = [&rd] {
    uint64_t s = (static_cast<uint64_t>(rd()) << 31) ^ rd();
    return std::to_string((s & 0x7FFFFFFFFFFFFFFFULL) | 1);
  };
  // A new P-256 key for each request. -nodes leaves it unencrypted, so nginx can load it without
  // asking for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> cmd = {"openssl", "req", "-config", cnf};
    cmd.insert(cmd.end(), ec.begin(), ec.end());
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  };
  // The order matters: the third command signs the request made by the second with the CA made by
  // the first. The fourth stands apart and signs with its own key, so its certificate has the same
  // names but no path to the CA. All are valid for 2 days.
  const std::vector<std::vector<std::string>> steps = {
      req({"-x509", "-days", "2", "-subj", "/CN=kestrun test CA", "-extensions",
           "ca_ext", "-set_serial", serial(), "-keyout", c.ca_key, "-out",
           c.ca_cert}),
      req({"-new", "-subj", "/CN=127.0.0.1", "-keyout", c.trusted_key, "-out",
           csr}),
      {"openssl", "x509", "-req", "-in", csr, "-CA", c.ca_cert, "-CAkey",
       c.ca_key, "-set_serial", serial(), "-days", "2", "-extfile", cnf,
       "-extensions", "server_ext", "-out", c.trusted_cert},
      req({"-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-extensions",
           "self_ext", "-set_serial", serial(), "-keyout", c.untrusted_key,
           "-out", c.untrusted_cert}),
  };
  for (const auto& cmd : steps) {
    // run() reports a failed command in its result and does not throw, so the check belongs here.
    // The commands after it depend on its files and are not tried.
    const RunResult r = run(cmd, 60s);
    if (r.exit_code != 0)
      fail("openssl failed (" + std::to_string(r.exit_code) +
           "): " + tail(r.err));
  }
  return c;
}

// ------------------------------------------------------------------ nginx

namespace {
// Without certificates only the plain HTTP server is written and the two HTTPS ports are not used.
// With them the three servers differ in port and certificate and share the same locations.
std::string nginx_conf(const std::string& dir, const NginxOptions& o, int http,
                       int https_t, int https_u) {
  const std::string root = fs::absolute(o.root).lexically_normal().string();
  // alias replaces the "/slow/" of the request, slash included. With the added slash /slow/f.bin
  // becomes root/f.bin; without it the two names would run together.
  std::string root_slash = root;
  if (root_slash.empty() || root_slash.back() != '/') root_slash += '/';
  auto server = [&](int port, const std::string& cert, const std::string& key) {
    std::string s = "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                    (cert.empty() ? "" : " ssl") + ";\n";
    if (!cert.empty()) {
      s += "    ssl_certificate " + nginx_quote(cert) + ";\n";
      s += "    ssl_certificate_key " + nginx_quote(key) + ";\n";
    }
    s += "    location / { root " + nginx_quote(root) + "; }\n";
    s += "    location /slow/ { alias " + nginx_quote(root_slash) + ";" +
         (o.limited_rate.empty() ? std::string()
                                 : " limit_rate " + o.limited_rate + ";") +
         " }\n";
    // Copied unchanged into each server block, so it must be complete nginx syntax with its own
    // semicolons.
    if (!o.extra_server_conf.empty()) s += "    " + o.extra_server_conf + "\n";
    return s + "  }\n";
  };
  std::string c;
  c += "daemon off;\n";
  // One process: it dies with its parent (workers would survive the
  // master's SIGKILL) and runs as the test's user.
  c += "master_process off;\n";
  c += "pid " + nginx_quote(dir + "/nginx.pid") + ";\n";
  c += "error_log " + nginx_quote(dir + "/error.log") + " info;\n";
  c += "events { worker_connections 512; }\n";
  c += "http {\n";
  // The paths built into nginx may not be writable for the user who runs the tests, so the
  // temporary directories are moved into the server's own.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += std::string("  ") + t + "_temp_path " +
         nginx_quote(dir + "/" + t + "_temp") + ";\n";
  }
  c += "  types { }\n  default_type application/octet-stream;\n";
  c += "  keepalive_timeout 10s;\n";
  // Seven fields separated by tabs, in the order in which access_log() reads them; change both
  // together. The escaping turns a tab inside a value into text, so it cannot add a field, and an
  // absent Range is written as "-".
  c += "  log_format kestrun escape=default "
       "\"$remote_port\\t$server_port\\t$status\\t$request_method\\t$http_"
       "range\\t$request_uri\\t$bytes_sent\";\n";
  c += "  access_log " + nginx_quote(dir + "/access.log") + " kestrun;\n";
  c += server(http, "", "");
  if (o.certs) {
    c += server(https_t, o.certs->trusted_cert, o.certs->trusted_key);
    c += server(https_u, o.certs->untrusted_cert, o.certs->untrusted_key);
  }
  return c + "}\n";
}
}  // namespace

std::unique_ptr<Nginx> Nginx::start(const NginxOptions& options) {
  if (options.root.empty() || !fs::is_directory(options.root))
    fail("nginx root is not a directory: " + options.root);
  std::unique_ptr<Nginx> n(new Nginx());
  const std::string& dir = n->dir_.path();
  std::string last_error;
  // Another process can take a port between free_ports() and nginx's own bind, so a failed start
  // is tried again with new ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto ports = free_ports(options.certs ? 3 : 1);
    n->http_port_ = ports[0];
    n->https_trusted_port_ = options.certs ? ports[1] : 0;
    n->https_untrusted_port_ = options.certs ? ports[2] : 0;
    write_text(dir + "/nginx.conf",
               nginx_conf(dir, options, n->http_port_, n->https_trusted_port_,
                          n->https_untrusted_port_));
    // -e names the log for errors that occur before the configuration has been read. Stdout and
    // stderr share one file, which start() quotes if nginx does not come up.
    n->proc_ = Process::spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf",
                               "-e", dir + "/error.log"},
                              dir + "/nginx.out", dir + "/nginx.out",
                              options.lifetime);
    if (wait_listening(*n->proc_, ports, 10s)) return n;
    n->proc_->stop();
    n->proc_.reset();
    last_error = tail(read_text_or_empty(dir + "/error.log")) +
                 tail(read_text_or_empty(dir + "/nginx.out"));
  }
  fail("nginx did not start: " + last_error);
}

Nginx::~Nginx() {
  // Runs before the members are destroyed, so the server has stopped before its directory is
  // removed, in whatever order they are declared. A server that never started has no process.
  if (proc_) proc_->stop();
}

std::string Nginx::url(const std::string& path) const {
  return join_url("http", http_port_, path);
}
std::string Nginx::https_url(const std::string& path) const {
  return join_url("https", https_trusted_port_, path);
}
std::string Nginx::https_untrusted_url(const std::string& path) const {
  return join_url("https", https_untrusted_port_, path);
}
std::string Nginx::access_log_path() const { return dir_.file("access.log"); }
std::string Nginx::error_log_path() const { return dir_.file("error.log"); }

std::vector<AccessEntry> Nginx::access_log() const {
  std::vector<AccessEntry> out;
  std::istringstream s(read_text_or_empty(access_log_path()));
  std::string line;
  while (std::getline(s, line)) {
    std::vector<std::string> f;
    size_t pos = 0;
    // Split by hand so that empty fields keep their place: "a", two tabs and "b" give three
    // fields, where split_ws would give two.
    for (;;) {
      size_t tab = line.find('\t', pos);
      f.push_back(line.substr(
          pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (f.size() != 7) continue;  // a line still being written
    auto dash_empty = [](const std::string& v) {
      return v == "-" ? std::string() : v;
    };
    AccessEntry e;
    e.remote_port = std::atoi(f[0].c_str());
    e.server_port = std::atoi(f[1].c_str());
    e.status = std::atoi(f[2].c_str());
    e.method = f[3];
    e.range = dash_empty(f[4]);
    e.uri = f[5];
    e.bytes_sent = std::atoll(f[6].c_str());
    out.push_back(e);
  }
  return out;
}

bool Nginx::wait_for_log(
    const std::function<bool(const std::vector<AccessEntry>&)>& pred,
    std::chrono::milliseconds timeout) const {
  // Reads and parses the whole log anew every 20 ms, so pred must cope with being called many
  // times and with an empty list.
  return wait_until([&] { return pred(access_log()); }, timeout, 20ms);
}

// -------------------------------------------------------------------- FTP

namespace {
// An accepted connection does not prove that the server speaks yet, so this waits for the 220
// greeting that FTP sends when ready. The 2 s timeouts keep a silent server from blocking the
// start.
bool ftp_greets(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in a = loopback(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    char buf[256] = {};
    ssize_t n = ::recv(fd, buf, sizeof(buf) - 1, 0);
    ok = n >= 3 && std::strncmp(buf, "220", 3) == 0;
    if (ok) send_all(fd, std::string("QUIT\r\n"));
  }
  ::close(fd);
  return ok;
}
}  // namespace

std::unique_ptr<FtpServer> FtpServer::start(const std::string& root,
                                            std::chrono::seconds lifetime) {
  if (root.empty() || !fs::is_directory(root))
    fail("ftp root is not a directory: " + root);
  // Made absolute so that the path means the same to the server whatever directory it works in.
  const std::string abs_root = fs::absolute(root).lexically_normal().string();
  std::unique_ptr<FtpServer> f(new FtpServer());
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    f->port_ = free_port();
    // -E: Debian's python3 with its own modules, whatever PYTHON* says.
    f->proc_ = Process::spawn(
        {"/usr/bin/python3", "-E", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
         std::to_string(f->port_), "-d", abs_root},
        f->log_path(), f->log_path(), lifetime);
    // Both checks are needed: the first makes sure that the listener is ours, the second that it
    // answers as an FTP server.
    if (wait_listening(*f->proc_, {f->port_}, 10s) && ftp_greets(f->port_))
      return f;
    f->proc_->stop();
    f->proc_.reset();
    last_error = tail(read_text_or_empty(f->log_path()));
  }
  fail("pyftpdlib did not start: " + last_error);
}

FtpServer::~FtpServer() {
  if (proc_) proc_->stop();
}

std::string FtpServer::url(const std::string& path) const {
  return join_url("ftp", port_, path);
}
std::string FtpServer::log_path() const { return dir_.file("ftp.log"); }

// -------------------------------------------------------------- RawServer

void RequestLog::add(const std::string& line) {
  // Handler threads add lines while the test thread reads, so access goes through the mutex.
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(line);
}

int RequestLog::count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(lines_.size());
}

std::vector<std::string> RequestLog::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copy is made while the lock is held, so the caller can walk through it as more requests
  // arrive.
  return lines_;
}

std::unique_ptr<RawServer> RawServer::start(Handler handler,
                                            std::shared_ptr<RequestLog> log,
                                            std::chrono::seconds lifetime) {
  std::unique_ptr<RawServer> s(new RawServer());
  // Connection threads share this one handler and can run it at the same time, so what it captures
  // has to stand concurrent use.
  s->handler_ = std::move(handler);
  // A caller can pass a log that its handler already writes to, as start_dropping_http does;
  // without one the server gets an empty log of its own.
  s->log_ = log ? std::move(log) : std::make_shared<RequestLog>();
  // Non-blocking, because a client may vanish between poll and accept; a blocking accept would
  // then hang and miss the wake-up from the destructor.
  s->listen_fd_ =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_fd_ < 0) fail_errno("socket");
  int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof(a);
  // On failure the exception destroys s, whose destructor copes with a half-built server: it joins
  // the acceptor only if started and closes the descriptors that exist.
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(s->listen_fd_, 128) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    fail_errno("listen on 127.0.0.1");
  s->port_ = ntohs(a.sin_port);
  if (::pipe2(s->wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) fail_errno("pipe2");
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  // Started last, when socket, port and pipe are ready. The raw pointer stays valid because the
  // destructor joins this thread before the object goes.
  s->acceptor_ =
      std::thread([srv = s.get(), deadline] { srv->accept_loop(deadline); });
  return s;
}

// The caller must hold mu_. A connection thread sets done as its last step under that mutex, so
// whoever sees it here knows that the lock has been released, and join() cannot deadlock.
void RawServer::reap_finished() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void RawServer::accept_loop(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Sleeps at most a second at a time, though a byte in the wake pipe ends the wait at once.
    int r =
        ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    // On Linux the accepted socket does not inherit the non-blocking mode of the listener, so
    // handlers get a blocking one, bounded by the 10 s timeouts set below.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the limit below, so connections that are turned away are included.
    connections_.fetch_add(1);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Held until the thread has been created. A handler that finishes at once then has to wait,
    // and cannot erase its descriptor or set done before the entry is complete.
    std::lock_guard<std::mutex> lock(mu_);
    reap_finished();
    // No more than 64 connections are served at a time; a further client is closed without an
    // answer. Finished ones were removed just above and do not count.
    if (conns_.size() >= 64) {
      ::close(fd);
      continue;
    }
    open_fds_.insert(fd);
    conns_.emplace_back();
    // The thread keeps this reference, so conns_ must leave its elements in place while others are
    // added or erased.
    Conn& c = conns_.back();
    c.thread = std::thread([this, fd, &c] {
      // An exception that left the thread function would end the whole test process through
      // std::terminate.
      try {
        handler_(fd);
      } catch (const std::exception& e) {
        std::cerr << "kt::RawServer handler: " << e.what() << "\n";
      } catch (...) {
        std::cerr << "kt::RawServer handler: unknown exception\n";
      }
      std::lock_guard<std::mutex> l(mu_);
      // Taken out of the set and closed under one lock, so the destructor cannot shut down a
      // number that the system has already given to another file. The handler itself must not
      // close fd.
      open_fds_.erase(fd);
      ::close(fd);
      c.done.store(true);
    });
  }
  // Refuse new connections from now on instead of leaving them queued.
  ::close(listen_fd_);
  // Tells the destructor that there is nothing left to close.
  listen_fd_ = -1;
}

RawServer::~RawServer() {
  // False when start() failed before the thread was created. The byte in the pipe ends the poll at
  // once, where the acceptor might otherwise sleep on for up to a second.
  if (acceptor_.joinable()) {
    const char x = 'x';
    ssize_t ignored = ::write(wake_pipe_[1], &x, 1);
    (void)ignored;
    acceptor_.join();
  }
  {
    // Released again before the threads are joined below, because each of them needs mu_ to
    // finish.
    std::lock_guard<std::mutex> lock(mu_);
    // shutdown wakes a handler blocked in recv or send but leaves the descriptor open, for its
    // thread to close.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor is gone: nothing else touches conns_ now.
  for (auto& c : conns_) {
    if (c.thread.joinable()) c.thread.join();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string RawServer::url(const std::string& path) const {
  return join_url("http", port_, path);
}

// ------------------------------------------------------ dropping HTTP server

namespace {
std::string lower(std::string s) {
  // Taken as unsigned char because tolower is undefined for negative values, which a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  // The carriage return is stripped at the end as well, since getline splits at the newline and
  // leaves it on header lines.
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool parse_u64(const std::string& s, uint64_t& out) {
  // At most 18 digits fit into 64 bits with room to spare, so stoull cannot throw for overflow. On
  // failure out stays as it was.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos ||
      s.size() > 18)
    return false;
  out = std::stoull(s);
  return true;
}

// The handler answers none with 200 and the whole file, satisfiable with 206 and unsatisfiable
// with 416.
enum class RangeKind { none, satisfiable, unsatisfiable };

// Parses a single "bytes=" range against `size`; anything else is ignored
// (served whole), as a server may do.
RangeKind parse_range(const std::string& header, uint64_t size, uint64_t& first,
                      uint64_t& last) {
  const std::string h = trim(header);
  // first and last are written only when the result is satisfiable; on the other paths the
  // caller's values stay.
  if (h.rfind("bytes=", 0) != 0) return RangeKind::none;
  const std::string spec = trim(h.substr(6));
  const auto dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos)
    return RangeKind::none;
  const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t x = 0, y = 0;
  // With a size of 1000, "-300" gives 700 to 999. Asking for more than there is, such as "-5000",
  // is cut to the whole file, 0 to 999.
  if (a.empty()) {  // suffix: the last N bytes
    if (!parse_u64(b, y)) return RangeKind::none;
    if (y == 0 || size == 0) return RangeKind::unsatisfiable;
    first = size - std::min(y, size);
    last = size - 1;
    return RangeKind::satisfiable;
  }
  if (!parse_u64(a, x)) return RangeKind::none;
  // An open end runs to the last byte: "50000-" of 100,000 bytes gives 50000 to 99999. For an
  // empty file the 0 merely avoids a wrap-around, as the check below turns the range down.
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else {
    // A reversed range such as "9-5" is malformed and therefore ignored. An end past the file is
    // cut: 900-5000 of 1000 bytes becomes 900 to 999.
    if (!parse_u64(b, y) || y < x) return RangeKind::none;
    if (size > 0) y = std::min(y, size - 1);
  }
  // A start equal to the size is already one past the last byte. For an empty file this applies to
  // every start.
  if (x >= size) return RangeKind::unsatisfiable;
  first = x;
  last = y;
  return RangeKind::satisfiable;
}
}  // namespace

std::unique_ptr<RawServer> start_dropping_http(const std::string& file_path,
                                               size_t drop_after_bytes) {
  // Read once and kept as shared constant data, so handler threads need no lock and the file may
  // be deleted afterwards. The path in a request is logged but not looked at: every path serves
  // this content.
  auto data = std::make_shared<const std::string>(read_file(file_path));
  auto log = std::make_shared<RequestLog>();
  auto handler = [data, log, drop_after_bytes](int fd) {
    const std::string head = read_http_head(fd);
    // A probe that connects and closes without sending ends here, so it leaves no line in the log
    // though the server counts the connection.
    if (head.empty()) return;
    std::istringstream lines(head);
    std::string request_line;
    std::getline(lines, request_line);
    const auto w = split_ws(request_line);
    if (w.size() < 3) return;
    const std::string& method = w[0];
    std::string range;
    // Runs through all header lines, so if Range is given twice the last one wins. The name is
    // compared in lower case, as header names ignore case.
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(':');
      if (colon != std::string::npos &&
          lower(trim(line.substr(0, colon))) == "range")
        range = trim(line.substr(colon + 1));
    }
    // Logged before method and range are checked, so requests answered with 501 or 416 appear too.
    log->add(method + " " + w[1] + " range=" + range);

    const uint64_t size = data->size();
    std::string resp;
    uint64_t first = 0, last = size == 0 ? 0 : size - 1, length = size;
    if (method != "GET" && method != "HEAD") {
      send_all(fd,
               "HTTP/1.1 501 Not Implemented\r\nContent-Length: "
               "0\r\nConnection: close\r\n\r\n");
      return;
    }
    switch (parse_range(range, size, first, last)) {
      case RangeKind::unsatisfiable:
        send_all(
            fd,
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                std::to_string(size) +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      case RangeKind::satisfiable:
        // Both ends are included: 50000 to 99999 is 50,000 bytes.
        length = last - first + 1;
        resp = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
               std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(size) + "\r\n";
        break;
      case RangeKind::none:
        first = 0;
        resp = "HTTP/1.1 200 OK\r\n";
        break;
    }
    resp +=
        "Accept-Ranges: bytes\r\nContent-Type: "
        "application/octet-stream\r\nContent-Length: " +
        std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    // A HEAD answer carries the length that a GET would have, but no body.
    if (!send_all(fd, resp) || method == "HEAD") return;
    // The header promises the full length while the body stops at the limit. With 50,000 promised
    // and a limit of 30,000, the connection closes when the handler returns and the client finds
    // 20,000 bytes missing. A shorter range arrives complete.
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(length, drop_after_bytes));
    send_all(fd, data->data() + first, n);
  };
  // The server gets the same log object that the handler writes to, so requests can be read
  // through the server.
  return RawServer::start(handler, log);
}

}  // namespace kt
