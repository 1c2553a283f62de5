/* A host in plain C: the header compiles as C99 and the library links. Runs
 * without starting the engine: every call before ksn_start is well defined. */
#include <stdio.h>

#include "kestrun.h"

int main(void) {
  int64_t done = 7, total = 7, speed = 7;
  int32_t err = 7;
  int failures = 0;
  if (ksn_add("http://127.0.0.1:1/", "", "", 1, 0, 1) != -1) {
    puts("ksn_add accepted a request before ksn_start");
    ++failures;
  }
  if (ksn_poll(1, &done, &total, &speed, &err) != -1 || done != 7 || err != 7) {
    puts("ksn_poll answered for an id without a record");
    ++failures;
  }
  ksn_cancel(1);
  ksn_forget(1);
  ksn_stop();
  if (KSN_WAITING != 0 || KSN_ACTIVE != 1 || KSN_COMPLETE != 2 ||
      KSN_ERROR != 3 || KSN_REMOVED != 4) {
    puts("job state codes changed");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
