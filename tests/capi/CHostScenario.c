/* Kept to C89: declarations first, no line comments. */
#include "CHostScenario.h"

#include <stdio.h>
#include <string.h>

/* The records have one layout for every compiler and pointer size. */
typedef char check_item_size[sizeof(kiv_var_item_t) == 12 ? 1 : -1];
/* A wrong size gives the array the length -1, which a C compiler rejects, so a changed record
   layout stops the build before the scenario can run with it. */
typedef char check_value_size[sizeof(kiv_var_value_t) == 264 ? 1 : -1];
typedef char check_timing_size[sizeof(kiv_timing_t) == 76 ? 1 : -1];
typedef char check_config_size[sizeof(kiv_config_t) == 904 ? 1 : -1];
typedef char check_association_size[sizeof(kiv_association_t) == 8 ? 1 : -1];
typedef char check_message_size[sizeof(kiv_host_message_t) == 40 ? 1 : -1];

#define STATION 2
#define MASTER 0
/* Long enough for a transfer to report values between 0 and 100 percent, which steps 11 and 12
   need. */
#define BIG_BLOCK 4000

static const kiv_var_item_t kKnownItem = {
    0x12, 0x08, {0x10, 0x02, 0x00, 0x01, 0x00, 0x00, 0x84, 0x00}};
/* Differs from the known item only in the fourth address byte, 0x07 for 0x01. */
static const kiv_var_item_t kMissingItem = {
    0x12, 0x08, {0x10, 0x02, 0x00, 0x07, 0x00, 0x00, 0x84, 0x00}};

struct progress {
  int32_t calls;
  int32_t highest;
  int32_t done_result;
  int32_t terminate_above; /* terminate once the percent passes this; -1 never */
};

/* DONE brings the result class; any other event is taken as a percentage, and returning 1 for it
   asks the library to end the transfer. */
static int32_t KIV_CALL on_event(void* user, int32_t event, int32_t value) {
  struct progress* p = (struct progress*)user;
  if (event == KIV_EVENT_DONE) {
    p->done_result = value;
    return 0;
  }
  p->calls++;
  if (value > p->highest) p->highest = value;
  /* With terminate_above 0 a report of 0 goes on and a report of 5 returns 1; with -1 the first
     test fails whatever the value. */
  return p->terminate_above >= 0 && value > p->terminate_above ? 1 : 0;
}

/* Returns step, so that run can describe a failure and leave in one statement. */
static int fail(char* message, int step, const char* what, kiv_manager_t* m, int32_t result) {
  uint32_t code = kiv_last_error(m);
  sprintf(message, "step %d (%.60s): result %ld (%.80s), code 0x%lx (%.80s)", step, what,
          (long)result, kiv_result_text(result), (unsigned long)code, kiv_error_text(code));
  return step;
}

static int run(kiv_manager_t* m, int32_t port_number, char* message) {
  kiv_config_t config;
  kiv_var_item_t items[2];
  kiv_var_value_t values[2];
  kiv_var_value_t written;
  uint8_t answers[2];
  uint32_t answer_count = 0;
  static uint8_t block[BIG_BLOCK];
  uint8_t* uploaded = NULL;
  uint32_t length = 0;
  uint8_t status = 0;
  char long_name[300];
  struct progress progress;
  int32_t r;
  size_t i;

  if (strcmp(kiv_version(), KIV_VERSION_STRING) != 0)
    return fail(message, 1, "the loaded library's version", m, 0);

  kiv_default_config(&config);
  config.port_number = port_number;
  config.baud_rate_index = 4;
  config.byte_size_index = 1;
  config.parity_index = 0;
  config.stop_bits_index = 0;
  config.timing.idle_sleep = 5;
  config.timing.ack_timeout = 500;
  config.timing.response_timeout = 500;
  config.timing.poll_interval = 2;
  config.timing.body_timeout = 500;
  config.timing.send_timeout = 500;
  config.timing.status_timeout = 500;
  r = kiv_open(m, &config);
  if (r != KIV_RESULT_OK) return fail(message, 2, "open", m, r);

  /* Two items in one request: one the station holds, one it does not. */
  items[0] = kKnownItem;
  items[1] = kMissingItem;
  r = kiv_read_vars(m, STATION, MASTER, items, 2, values);
  if (r != KIV_RESULT_OK) return fail(message, 3, "read two variables", m, r);
  /* A missing variable fails only its own item: the call still gives OK, and the item has a return
     code other than 0xFF and no bytes. */
  if (values[0].return_code != 0xFF || values[0].byte_count != 4 || values[0].data[0] != 0x12 ||
      values[0].data[3] != 0x78 || values[1].return_code == 0xFF || values[1].byte_count != 0)
    return fail(message, 4, "the values read", m, r);

  memset(&written, 0, sizeof written);
  written.transport_size = 4;
  written.length = 32;
  written.byte_count = 4;
  written.data[0] = 0xCA;
  written.data[1] = 0xFE;
  written.data[2] = 0x00;
  written.data[3] = 0x01;
  r = kiv_write_vars(m, STATION, MASTER, items, &written, 1, answers, &answer_count);
  if (r != KIV_RESULT_OK || answer_count != 1 || answers[0] != 0xFF)
    return fail(message, 5, "write a variable", m, r);
  r = kiv_read_vars(m, STATION, MASTER, items, 1, values);
  if (r != KIV_RESULT_OK || values[0].data[0] != 0xCA || values[0].data[3] != 0x01)
    return fail(message, 6, "read the written value back", m, r);

  /* The pattern repeats only after 256 bytes, so a lost or moved piece shows: block[36] is 253,
     and block[37] is 260, cut to 4. */
  for (i = 0; i < sizeof block; ++i) block[i] = (uint8_t)(i * 7 + 1);
  r = kiv_download_master(m, STATION, MASTER, "CHOST", block, 300, NULL, 0);
  if (r != KIV_RESULT_OK) return fail(message, 7, "master-driven download", m, r);
  r = kiv_upload(m, STATION, MASTER, "CHOST", &uploaded, &length);
  /* The result and length are tested first, so memcmp only reads an answer that has 300 bytes. */
  if (r != KIV_RESULT_OK || length != 300 || memcmp(uploaded, block, 300) != 0) {
    kiv_free(uploaded);
    return fail(message, 8, "upload of the block downloaded", m, r);
  }
  kiv_free(uploaded);
  r = kiv_download_target(m, STATION, MASTER, "CHOST2", block + 1, 40, NULL, 0);
  if (r != KIV_RESULT_OK) return fail(message, 9, "target-driven download", m, r);

  r = kiv_fdl_status(m, STATION, MASTER, &status);
  if (r != KIV_RESULT_OK) return fail(message, 10, "link status", m, r);

  /* A callback that terminates a transfer once it is under way. */
  progress.calls = 0;
  progress.highest = -1;
  progress.done_result = -1;
  /* Lets the report of 0 pass and stops at the first one above it, when data has already moved. */
  progress.terminate_above = 0;
  kiv_set_callback(m, on_event, &progress);
  r = kiv_download_master(m, STATION, MASTER, "CHOSTBIG", block, BIG_BLOCK, NULL, 0);
  /* The callback points at progress on this function's stack, so it is taken off before any return
     can follow. */
  kiv_set_callback(m, NULL, NULL);
  if (r != KIV_RESULT_TERMINATED || kiv_last_error(m) != KIV_ERR_TERMINATED)
    return fail(message, 11, "a transfer terminated by the callback", m, r);
  if (progress.highest <= 0 || progress.highest >= 100 || progress.done_result != r)
    return fail(message, 12, "the callback's progress and completion", m, r);

  /* The ping gives a packed word of class and code, which is 0 only when both are. */
  r = (int32_t)kiv_hmi_ping(m, STATION, MASTER);
  if (r != 0) return fail(message, 13, "ping after the termination", m, r);

  /* A call the C layer refuses itself still ends with its DONE event. */
  memset(long_name, 'N', sizeof long_name - 1);
  /* Leaves a name of 299 characters. */
  long_name[sizeof long_name - 1] = '\0';
  progress.done_result = -1;
  progress.terminate_above = -1;
  kiv_set_callback(m, on_event, &progress);
  r = kiv_upload(m, STATION, MASTER, long_name, &uploaded, &length);
  kiv_set_callback(m, NULL, NULL);
  /* uploaded and length still held the values of step 8 before this call, so NULL and 0 show that
     a refused upload clears both. */
  if (r != KIV_RESULT_FAILED || kiv_last_error(m) != KIV_ERR_BLOCK_NAME_LENGTH ||
      progress.done_result != KIV_RESULT_FAILED || uploaded != NULL || length != 0)
    return fail(message, 14, "a block name the C layer refuses", m, r);
  if (strcmp(kiv_error_name(KIV_ERR_FCS), "FCS") != 0 ||
      strcmp(kiv_error_name(KIV_ERR_CRC), "CRC") != 0)
    return fail(message, 15, "the names of the codes", m, 0);

  /* The line settings as values: the same line reopened, then refused. */
  r = kiv_set_line(m, port_number, 115200, KIV_PARITY_NONE, 8, 1, 0);
  if (r != KIV_RESULT_OK) return fail(message, 16, "line settings as values", m, r);
  r = kiv_set_line(m, port_number, 4800, KIV_PARITY_NONE, 8, 1, 0);
  if (r != KIV_RESULT_FAILED || kiv_last_error(m) != KIV_ERR_LINE_SETTING)
    return fail(message, 17, "a baud rate the line cannot take", m, r);
  /* No open comes between, so this read shows that the refused baud rate left the line open. */
  r = kiv_read_vars(m, STATION, MASTER, items, 1, values);
  if (r != KIV_RESULT_OK) return fail(message, 18, "read on the reopened line", m, r);

  r = kiv_close(m);
  if (r != KIV_RESULT_OK) return fail(message, 19, "close", m, r);
  return 0;
}

/* Gives 100 when there is no manager, apart from the step numbers 1 to 19; message stays empty on
   success. */
int kiv_chost_scenario(int32_t port_number, char* message) {
  kiv_manager_t* m = NULL;
  int step;
  message[0] = '\0';
  if (kiv_create(&m) != KIV_RESULT_OK) {
    strcpy(message, "kiv_create failed");
    return 100;
  }
  step = run(m, port_number, message);
  kiv_destroy(m);
  return step;
}
