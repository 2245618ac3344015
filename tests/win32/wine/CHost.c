/* A Windows host written in C: it calls kiv.dll through the C interface's
 * stdcall exports, as a host of another compiler or language does. */
#include <stdio.h>

#include "CHostScenario.h"

int main(void) {
  char message[256];
  int step = kiv_chost_scenario(0, message); /* COM1 */
  if (step != 0) {
    printf("kiv C host: FAILED %s\n", message);
    return 1;
  }
  printf("kiv C host: PASSED\n");
  return 0;
}
