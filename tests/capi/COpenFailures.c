/* Kept to C89: declarations first, no line comments. */
#include "COpenFailures.h"

#include <stdio.h>
#include <string.h>

/* Returns 1 in every case, so a caller can return the call directly or assign it to its failed
   flag. Both codes are read from m here, so call it before anything else is done with m. */
static int fail(char* message, const char* path, const char* what, kiv_manager_t* m,
                int32_t result) {
  uint32_t code = kiv_last_error(m);
  uint32_t open_error = kiv_open_error(m);
  sprintf(message, "%.80s: %.60s: result %ld, code 0x%lx (%.60s), open error 0x%lx (%.80s)", path,
          what, (long)result, (unsigned long)code, kiv_error_name(code), (unsigned long)open_error,
          kiv_system_error_text(open_error));
  return 1;
}

/* The open fails with KIV_ERR_OPEN_FAILED, the system's code apart, and the
 * system's text for it; the handle opens the good line afterwards. */
static int open_fails(kiv_manager_t* m, const kiv_chost_open_case* c, char* message) {
  kiv_config_t config;
  int32_t r;
  const char* text;
  kiv_default_config(&config);
  config.port_number = c->port_number;
  config.timing.modem_connect_timeout = 5000;
  /* The mapping lasts just for the open and is removed before the first check, so no early return
     leaves it behind. */
  kiv_map_com_port(c->port_number, c->path);
  r = kiv_open(m, &config);
  kiv_map_com_port(c->port_number, NULL);
  if (r != KIV_RESULT_FAILED) return fail(message, c->path, "open result", m, r);
  if (kiv_last_error(m) != KIV_ERR_OPEN_FAILED) return fail(message, c->path, "last error", m, r);
  /* Only the bits in mask count: with mask 0xFFFF and expected 2, an open error of 0x80070002
     passes. A bit set in expected but not in mask can never match. */
  if ((kiv_open_error(m) & c->mask) != c->expected)
    return fail(message, c->path, "the system's code", m, r);
  text = kiv_system_error_text(kiv_open_error(m));
  /* The text must not be empty, nor be the library's own text for KIV_ERR_TERMINATED. */
  if (text[0] == '\0' || strcmp(text, kiv_error_text(KIV_ERR_TERMINATED)) == 0)
    return fail(message, c->path, "the system's text", m, r);
  return 0;
}

int kiv_chost_open_failures(int32_t line_port, const kiv_chost_open_case* cases, size_t count,
                            char* message) {
  kiv_manager_t* m = NULL;
  kiv_config_t config;
  kiv_var_item_t item;
  kiv_var_value_t value;
  uint8_t status = 0;
  int32_t r;
  size_t i;
  int failed = 0;

  message[0] = '\0';
  if (kiv_create(&m) != KIV_RESULT_OK) {
    strcpy(message, "kiv_create failed");
    return 1;
  }
  /* Stops at the first failure, so message keeps that one. All cases share one manager. A count of
     0 skips this loop, but cases[0] is still read below, so the caller must pass at least one
     case. */
  for (i = 0; i < count && !failed; ++i) failed = open_fails(m, &cases[i], message);

  /* A line that opens, then a change of settings whose reopen fails: the call
   * says so with the cause, and the line is closed with the settings it had,
   * so that kiv_open(m, NULL) opens it as before. */
  if (!failed) {
    kiv_default_config(&config);
    config.port_number = line_port;
    config.parity_index = 0;
    config.timing.ack_timeout = 500;
    config.timing.response_timeout = 500;
    config.timing.body_timeout = 500;
    r = kiv_open(m, &config);
    if (r != KIV_RESULT_OK) failed = fail(message, "line", "open", m, r);
  }
  if (!failed) {
    kiv_map_com_port(cases[0].port_number, cases[0].path);
    r = kiv_set_line(m, cases[0].port_number, 19200, KIV_PARITY_NONE, 8, 1, 0);
    kiv_map_com_port(cases[0].port_number, NULL);
    /* The last error now names the reopen, not the open, while the system's cause is still read
       through kiv_open_error. */
    if (r != KIV_RESULT_FAILED || kiv_last_error(m) != KIV_ERR_REOPEN_FAILED ||
        (kiv_open_error(m) & cases[0].mask) != cases[0].expected)
      failed = fail(message, cases[0].path, "set_line's failed reopen", m, r);
  }
  if (!failed) {
    r = kiv_fdl_status(m, 2, 0, &status);
    if (r != KIV_RESULT_FAILED || kiv_last_error(m) != KIV_ERR_NOT_CONNECTED)
      failed = fail(message, "line", "closed after the failed reopen", m, r);
  }
  if (!failed) {
    kiv_get_config(m, &config);
    /* The baud rate index was not set above, so 4 has to come from kiv_default_config; the refused
       19200 must not show up here. */
    if (config.port_number != line_port || config.baud_rate_index != 4)
      failed = fail(message, "line", "the settings it had", m, 0);
  }
  if (!failed) {
    r = kiv_open(m, NULL);
    /* A successful open must also clear the system code left by the failed reopen. */
    if (r != KIV_RESULT_OK || kiv_open_error(m) != 0)
      failed = fail(message, "line", "reopened as before", m, r);
  }
  if (!failed) {
    /* Address bytes 2, 4 and 5 are not assigned below and rely on this zeroing. */
    memset(&item, 0, sizeof item);
    item.item_spec = 0x12;
    item.address_length = 0x08;
    item.address[0] = 0x10;
    item.address[1] = 0x02;
    item.address[3] = 0x01;
    item.address[6] = 0x84;
    r = kiv_read_vars(m, 2, 0, &item, 1, &value);
    if (r != KIV_RESULT_OK) failed = fail(message, "line", "read on the line as before", m, r);
  }
  /* Failures after kiv_create only set failed, so every such path reaches this release. */
  kiv_destroy(m);
  return failed;
}
