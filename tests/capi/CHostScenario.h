/* A host's session through the C interface, written in C and shared by the
 * Linux test (against the simulated station on a pseudo-terminal) and the
 * Windows C host (against kivsim through Wine's COM1). */
#ifndef KIV_CHOST_SCENARIO_H
#define KIV_CHOST_SCENARIO_H

#include <stddef.h>

#include "kiv_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The station at address 2 holds the variable 12 08 10 02 00 01 00 00 84 00
 * with the value 12 34 56 78 and paces the line at 19200 baud. Opens COM
 * port_number + 1 and runs every step; 0 when all passed, else the number of
 * the failed step with its description in message (at least 256 bytes). */
int kiv_chost_scenario(int32_t port_number, char* message);

#ifdef __cplusplus
}
#endif

#endif
