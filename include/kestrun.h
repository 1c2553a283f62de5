/*
 * kestrun - download files over HTTP, HTTPS and FTP through a C interface.
 *
 * The library runs the aria2 download engine on a worker thread of its own.
 * The host starts the engine, adds downloads and gets job ids back, polls each
 * job, cancels or forgets it, and stops the engine. Host calls never call the
 * engine and never wait for a transfer: they queue work and read a table of
 * job records under one lock; the worker carries the work to the engine and
 * copies progress back after every engine step.
 *
 * Threads: every function may be called from any host thread, concurrently
 * with the others, except where a function's notes say otherwise
 * (ksn_start / ksn_stop).
 *
 * Strings are NUL-terminated byte strings, copied during the call and passed
 * to the engine byte for byte, with no change of encoding. The caller keeps
 * ownership of every pointer it passes and may free it once the call returns.
 *
 * What the engine does to the process, at the first ksn_start and beyond the
 * library's control (the library neither sets nor blocks these):
 *  - its set-up sets the process's LC_CTYPE and LC_MESSAGES locale categories
 *    from the environment (setlocale(..., "")), and a session may raise the
 *    soft open-file limit (RLIMIT_NOFILE) to at least 1024 when the hard limit
 *    allows;
 *  - each session reads the engine's default configuration file when one
 *    exists ($HOME/.aria2/aria2.conf, or else
 *    $XDG_CONFIG_HOME/aria2/aria2.conf; the path is fixed by the first
 *    session of the process), and takes proxy settings from the environment
 *    (http_proxy, https_proxy, ftp_proxy, all_proxy, no_proxy).
 * The library reads no configuration or environment variable of its own and
 * prints nothing.
 */
#ifndef KESTRUN_H
#define KESTRUN_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(KESTRUN_BUILDING)
#define KSN_API __declspec(dllexport)
#else
#define KSN_API __declspec(dllimport)
#endif
#define KSN_CALL __cdecl
#else
#define KSN_API __attribute__((visibility("default")))
#define KSN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Job states, as ksn_poll returns them. A job normally goes
 * KSN_WAITING -> KSN_ACTIVE -> KSN_COMPLETE or KSN_ERROR; a job that starts
 * and ends within one engine step may skip KSN_ACTIVE. A job becomes final
 * ("settled") once the engine has reported its end: from then on ksn_poll
 * returns the same values until the job is forgotten. Before that a state
 * set by an engine event or a cancel can still change; in particular a
 * cancelled running job may read KSN_REMOVED, then KSN_ACTIVE again, until
 * the engine reports it removed.
 */
enum {
  KSN_WAITING = 0,  /* queued, or handed to the engine and not yet started */
  KSN_ACTIVE = 1,   /* the engine reports the download started or running */
  KSN_COMPLETE = 2, /* the engine reports the download complete */
  KSN_ERROR = 3,    /* the download failed, or the engine refused it */
  KSN_REMOVED = 4   /* cancelled */
};

/*
 * ksn_start() - start the engine and wait until it is up.
 *
 * log_path: NULL or "" for no log file; otherwise the file the engine writes
 *   its log to, at level "warn". The path reaches the engine unchanged: the
 *   engine itself treats "-" as standard output and expands "${HOME}".
 *
 * Returns 1 when the engine session runs, 0 when it could not be created
 * (for example when the log file cannot be opened, or the engine's default
 * configuration file holds a bad value). After a 0, ksn_add refuses until a
 * later ksn_start succeeds; the host must still call ksn_stop (or another
 * ksn_start) to reap the ended worker before unloading the library.
 *
 * When the engine is already started, or another call is starting it, the
 * call changes nothing, ignores log_path and returns at once: 1 when the
 * engine runs, 0 while the other start-up has not yet succeeded, and 0 while
 * a session that failed inside a step is still ending (see ksn_stop).
 *
 * Blocks while the worker sets the engine up (no time limit). Must not run at
 * the same time as ksn_stop; several threads may call it at once, also after
 * a failed start-up or a failed session, and one new session starts.
 */
KSN_API int32_t KSN_CALL ksn_start(const char* log_path);

/*
 * ksn_stop() - stop the engine and wait for the worker thread to end.
 *
 * The engine halts its downloads, saves each unfinished download's control
 * file (the output name with ".aria2" appended) so that adding the same
 * download again later resumes it, and ends its session. The halt begins
 * within the engine step in progress, also when that step is working through
 * a long queue of fast downloads, and its last steps are bounded to a few
 * seconds. Returns at once when no worker exists.
 *
 * Job records keep their last values: a download the halt interrupted reads
 * KSN_ACTIVE with the counters last copied, one the engine had not started
 * KSN_WAITING, and one whose bytes were all in, which the engine still
 * completes during the halt, KSN_COMPLETE with its final counters. Requests
 * and cancels not yet handed to the engine stay queued for the next
 * ksn_start. Job ids go on counting across stops.
 *
 * Should the engine fail inside a step (for example when memory runs out),
 * the session ends the same way without ksn_stop: records keep their last
 * values, and requests already queued stay queued for the next session. From
 * the failure on, ksn_add returns -1 until a ksn_start succeeds; while the
 * failed session ends (its halt, a few seconds) ksn_start returns 0 at once,
 * and after that it starts a new session. The host still calls ksn_stop, or
 * ksn_start, to reap the ended worker.
 *
 * Must not run at the same time as ksn_start or another ksn_stop. Before the
 * library is unloaded, or the process ends, ksn_stop must have been called
 * after the last ksn_start (whatever it returned) and must have returned.
 */
KSN_API void KSN_CALL ksn_stop(void);

/*
 * ksn_add() - queue one download.
 *
 * uri: the URL to download (http://, https://, ftp://).
 * dir: the directory the file is written into ("" for the current
 *   directory); out: the file's name, taken relative to dir (".." in it is
 *   honoured). Both reach the engine unchanged; the engine expands
 *   "${HOME}". With out "", the server names the file within dir: from the
 *   URI's path, a Content-Disposition header or a redirect's target. An
 *   existing file of that name is resumed when its control file (the name
 *   with ".aria2" appended) is there and overwritten otherwise; it is never
 *   renamed.
 * split: the number of connections (and segments) for the download, limited
 *   to 1..16.
 * max_download_limit: bytes per second; 0 or less means no limit.
 * check_certificate: non-zero to verify the server's TLS certificate. The
 *   flag is handed to the engine with the download, but the engine as
 *   Debian ships it (libaria2 1.36) takes certificate checking from its
 *   session settings only: verification stays on whatever the flag says, and
 *   a server whose certificate the engine does not trust fails with error
 *   code 1. The engine's configuration file ("check-certificate=false", or
 *   "ca-certificate=FILE" to trust a CA) changes that for every download.
 *
 * Returns the new job's id (1, 2, 3... in the order calls are accepted, never
 * reused while the library is loaded), or -1 when the engine is not running
 * (before ksn_start, while it starts, after a failed start, from a failure
 * inside an engine step, after ksn_stop), when a string is NULL, or once
 * 2147483647 ids have been issued. A refused call uses up no id.
 *
 * The job starts in KSN_WAITING. The engine accepts a URI it makes nothing
 * of (the empty string, text that is not a URL, a URL without its scheme)
 * but creates no download for it: such a job ends, final, in KSN_ERROR with
 * error code -1 and every counter 0 once the worker hands it over, as a
 * request the engine refuses. A scheme the engine does not speak ends in
 * KSN_ERROR with code 1.
 *
 * KSN_COMPLETE is the engine's verdict, not a check of the file: a response
 * whose Content-Length header is empty completes with 0 of 0 bytes, code 0
 * and an empty file (the body the server sent is dropped), and a download
 * whose dir is removed while it runs still completes, with no file left.
 *
 * Stalls: a server that accepts the connection and never answers keeps the
 * job KSN_ACTIVE for about 5 minutes (the engine waits 60 s, 5 tries), then
 * KSN_ERROR with code 2 (time-out); one that sends its headers and then
 * stalls ends in KSN_ERROR with code 8 after about a minute. A host that
 * wants to give up sooner calls ksn_cancel.
 *
 * Servers the host does not trust: with out "", a server chooses the name,
 * so it can replace any file in dir or plant a control file there. The
 * engine trusts control files: a corrupt one can crash the engine and the
 * host with it (SIGFPE), and a forged one can make a download read
 * KSN_COMPLETE with the bytes it planted. Resuming against a file that has
 * changed on the server gives a file mixing both versions. A host that
 * downloads from such servers passes an explicit out and keeps dir its own,
 * written by no one else. A server can also drive the engine's memory up: a
 * header that never ends takes it to about 2 GiB, an announced length of
 * 2^47 bytes to about 1.6 GiB (see ksn_stop for an engine that fails).
 */
KSN_API int32_t KSN_CALL ksn_add(const char* uri, const char* dir,
                                 const char* out, int32_t split,
                                 int64_t max_download_limit,
                                 int32_t check_certificate);

/*
 * ksn_poll() - read one job's progress.
 *
 * Writes the job's completed length and total length (bytes), its download
 * speed (bytes per second) and its error code through the pointers, as the
 * worker copied them after the engine's latest step, all from one moment. A
 * NULL pointer is skipped: the other values are still written.
 *
 * The state can lead the counters by a moment: the engine reports a start
 * during its step, and the counters of that step follow right after it, so a
 * job may read KSN_ACTIVE with the byte counts of the step before. A job the
 * engine reports complete or failed reads, from then on, that download's
 * final byte counts, speed 0 and its error code.
 *
 * error_code, as the engine reports it: -1 while the engine has no result
 *   for the download (while it waits or runs); 0 once it completed, and
 *   before the engine's first report; the engine's error code for a failed
 *   job (for example 1 for an unknown error, a refused connection or an
 *   untrusted certificate, 3 for a resource not found such as an HTTP 404)
 *   and for a removed one (31, removed on request). -1 also when the engine
 *   refused the request or created no download for it (KSN_ERROR). A
 *   running download may carry the code of a connection that failed and was
 *   retried; only the code of a final state counts.
 *
 * Returns the job's state (KSN_WAITING .. KSN_REMOVED), or -1 when no record
 * exists for id (never issued, or forgotten); then nothing is written.
 * Never calls the engine; valid whether or not the engine runs. After
 * ksn_stop, jobs keep answering with their last values.
 */
KSN_API int32_t KSN_CALL ksn_poll(int32_t id, int64_t* completed_length,
                                  int64_t* total_length,
                                  int64_t* download_speed, int32_t* error_code);

/*
 * ksn_cancel() - cancel a job.
 *
 * A job whose request the worker has not yet taken becomes KSN_REMOVED,
 * final, at once, and never reaches the engine. A KSN_WAITING or KSN_ACTIVE
 * job the engine holds is removed from the engine by the worker's next pass
 * (forced: no goodbye to the server) and reads KSN_REMOVED then; it becomes
 * final once the engine reports it removed. Anything else (a finished job,
 * among them one the engine refused or created no download for, an unknown
 * id) is left as it is.
 * A cancel made while the engine is stopped is applied by the next
 * ksn_start. Never waits for the engine.
 *
 * The error code of a cancelled job: 0 when it was cancelled while still
 * queued; 31 once the engine reports a running download removed; the last
 * one read (-1) when the engine held the download but had not started it,
 * since the engine keeps no result for such a download.
 */
KSN_API void KSN_CALL ksn_cancel(int32_t id);

/*
 * ksn_forget() - cancel a job as ksn_cancel does, then delete its record.
 *
 * Afterwards ksn_poll returns -1 for id; the id is never issued again. The
 * engine still stops a download it holds for the job. An unknown id is left
 * alone.
 */
KSN_API void KSN_CALL ksn_forget(int32_t id);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_H */
