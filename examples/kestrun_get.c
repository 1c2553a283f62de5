/*
 * kestrun-get: downloads URLs into a directory with kestrun.
 *
 *   kestrun-get DIR URL...
 *
 * Each URL is saved in DIR under the last part of its path. A progress line
 * per job is printed while the jobs run, then each job's final state.
 * Exits 0 when every job completed, 1 when any failed, 2 on bad usage or
 * when the engine does not start.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kestrun.h"

static const char* state_name(int32_t state) {
  switch (state) {
    case KSN_WAITING:
      return "waiting";
    case KSN_ACTIVE:
      return "active";
    case KSN_COMPLETE:
      return "complete";
    case KSN_ERROR:
      return "error";
    case KSN_REMOVED:
      return "removed";
    default:
      return "unknown";
  }
}

/* The last path segment of a URL, without query or fragment. */
static void name_from_url(const char* url, char* name, size_t size) {
  const char* start = strstr(url, "://");
  start = start ? start + 3 : url;
  const char* end = start + strcspn(start, "?#");
  const char* slash = end;
  while (slash > start && slash[-1] != '/') --slash;
  size_t len = (size_t)(end - slash);
  if (slash == start || len == 0) {
    snprintf(name, size, "index.html");
    return;
  }
  if (len >= size) len = size - 1;
  memcpy(name, slash, len);
  name[len] = '\0';
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s DIR URL...\n", argv[0]);
    return 2;
  }
  const char* dir = argv[1];
  const int count = argc - 2;
  int32_t* ids = calloc((size_t)count, sizeof *ids);
  if (ids == NULL) return 2;
  if (ksn_start(NULL) != 1) {
    fprintf(stderr, "the download engine did not start\n");
    ksn_stop();
    free(ids);
    return 2;
  }

  for (int i = 0; i < count; ++i) {
    char name[256];
    name_from_url(argv[i + 2], name, sizeof name);
    ids[i] = ksn_add(argv[i + 2], dir, name, 4, 0, 1);
    if (ids[i] < 0) fprintf(stderr, "refused: %s\n", argv[i + 2]);
  }

  int failed = 0;
  for (;;) {
    int running = 0;
    for (int i = 0; i < count; ++i) {
      if (ids[i] < 0) continue;
      int64_t done = 0, total = 0, speed = 0;
      int32_t error = 0;
      const int32_t state = ksn_poll(ids[i], &done, &total, &speed, &error);
      if (state == KSN_WAITING || state == KSN_ACTIVE) {
        ++running;
        printf("job %d %s: %lld/%lld bytes, %lld B/s\n", (int)ids[i],
               state_name(state), (long long)done, (long long)total,
               (long long)speed);
      }
    }
    if (running == 0) {
      /* The final byte counts follow the final state by a moment. */
      sleep_ms(200);
      break;
    }
    fflush(stdout);
    sleep_ms(500);
  }

  for (int i = 0; i < count; ++i) {
    if (ids[i] < 0) {
      failed = 1;
      continue;
    }
    int64_t done = 0, total = 0, speed = 0;
    int32_t error = 0;
    const int32_t state = ksn_poll(ids[i], &done, &total, &speed, &error);
    printf("job %d %s: %s, %lld bytes, error code %d\n", (int)ids[i],
           argv[i + 2], state_name(state), (long long)done, (int)error);
    if (state != KSN_COMPLETE) failed = 1;
    ksn_forget(ids[i]);
  }
  ksn_stop();
  free(ids);
  return failed;
}
