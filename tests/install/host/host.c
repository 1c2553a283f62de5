/* A host built against the installed package: it must compile with the
 * installed header alone and link and load the installed shared library. */
#include <kestrun.h>
#include <stdio.h>

int main(void) {
  int64_t completed = 7, total = 7, speed = 7;
  int32_t error_code = 7;
  if (ksn_poll(1, &completed, &total, &speed, &error_code) != -1 ||
      completed != 7 || error_code != 7) {
    fprintf(stderr, "ksn_poll(1) of a fresh library is not -1\n");
    return 1;
  }
  if (ksn_add("http://127.0.0.1:9/x", "", "", 1, 0, 1) != -1) {
    fprintf(stderr, "ksn_add before ksn_start is not -1\n");
    return 1;
  }
  ksn_stop(); /* no worker: returns at once */
  puts("installed host ok");
  return 0;
}
