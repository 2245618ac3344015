/* A Windows host written in C: it calls kiv.dll through the C interface's
 * stdcall exports, as a host of another compiler or language does. */
#include <stdio.h>

#include "CHostScenario.h"
#include "COpenFailures.h"

int main(void) {
  char message[256];
  /* COM41 does not exist; the name under .invalid resolves nowhere. What the
   * system's codes are is Windows' own: any code, kept apart, will do. */
  static const kiv_chost_open_case cases[] = {
      {40, "COM41", 0, 0},
      {41, "tcp://station.invalid:4001", 0, 0},
  };
  int step = kiv_chost_scenario(0, message); /* COM1 */
  if (step == 0) step = kiv_chost_open_failures(0, cases, 2, message) != 0 ? 100 : 0;
  if (step != 0) {
    printf("kiv C host: FAILED %s\n", message);
    return 1;
  }
  printf("kiv C host: PASSED\n");
  return 0;
}
