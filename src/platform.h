// What differs between Windows and POSIX hosts.
#ifndef KESTRUN_PLATFORM_H
#define KESTRUN_PLATFORM_H

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace kestrun {

// The engine writes to sockets without suppressing SIGPIPE and runs without
// signal handlers of its own, so a peer that resets a connection would kill a
// host that keeps SIGPIPE's default action. Blocking it on the worker thread
// (which every engine socket write runs on, and which threads the engine may
// start inherit) turns it into an EPIPE error the engine handles, and leaves
// the host's own dispositions alone. SIGPIPE raised by a write is directed at
// the writing thread, so it stays pending there and dies with the thread.
inline void block_sigpipe_on_this_thread() {
#if !defined(_WIN32)
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

}  // namespace kestrun

#endif  // KESTRUN_PLATFORM_H
