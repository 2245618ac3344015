/* A host written in C that acts on why a line could not be opened: the
 * system's code of each failed open kept apart from the library's codes, and
 * a change of line settings whose reopen fails. */
#ifndef KIV_CHOST_OPEN_FAILURES_H
#define KIV_CHOST_OPEN_FAILURES_H

#include <stddef.h>

#include "kiv_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A port that cannot be opened: port_number mapped to path; the open error
 * masked with mask must equal expected. */
typedef struct kiv_chost_open_case {
  int32_t port_number;
  const char* path;
  uint32_t expected;
  uint32_t mask;
} kiv_chost_open_case;

/* Opens each case and expects it to fail as it says; then opens line_port
 * (the station at address 2 of the host scenario, no parity), changes its
 * settings to cases[0]'s port, whose reopen fails, and expects the line
 * closed with its old settings and reopened by kiv_open(m, NULL). 0 when all
 * passed, else 1 with the failed check in message (at least 256 bytes). */
int kiv_chost_open_failures(int32_t line_port, const kiv_chost_open_case* cases, size_t count,
                            char* message);

#ifdef __cplusplus
}
#endif

#endif
