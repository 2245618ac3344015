/* A terminated transfer in C: uploads a block and ends the transfer from the
 * progress callback once it passes a percentage, as a host's Cancel button
 * does (kiv_terminate from another thread ends it the same way). The call
 * returns result class 8 with the code KIV_ERR_TERMINATED; the library
 * resets the line after a terminated job, so the host opens it again before
 * the next one.
 *
 *   kiv_terminate DEVICE [STATION [BLOCK [PERCENT]]]
 *
 * Against a simulated station with a block long enough to watch (here 20 kB
 * at 19200 baud, about 12 s in full):
 *   kivsim --pty --pace 19200 --block BIG=some-file */
#include <stdio.h>
#include <stdlib.h>

#include <kiv/kiv_c.h>

#define MASTER 0

static int32_t KIV_CALL on_event(void* user, int32_t event, int32_t value) {
  const int32_t* stop_at = (const int32_t*)user;
  if (event != KIV_EVENT_PROGRESS) return 0;
  fprintf(stderr, "\rupload %3ld %%", (long)value);
  if (value < *stop_at) return 0;
  fprintf(stderr, " - terminating\n");
  return 1;
}

int main(int argc, char** argv) {
  uint8_t station;
  const char* block;
  int32_t stop_at;
  kiv_manager_t* m = NULL;
  kiv_config_t config;
  uint8_t* data = NULL;
  uint32_t length = 0;
  uint32_t code;
  int32_t r;
  int status = 1;

  if (argc < 2) {
    fprintf(stderr, "usage: %s DEVICE [STATION [BLOCK [PERCENT]]]\n", argv[0]);
    return 2;
  }
  station = (uint8_t)(argc > 2 ? atoi(argv[2]) : 2);
  block = argc > 3 ? argv[3] : "BIG";
  stop_at = argc > 4 ? atoi(argv[4]) : 30;

  kiv_map_com_port(0, argv[1]);
  if (kiv_create(&m) != KIV_RESULT_OK) return 1;
  kiv_default_config(&config);
  config.timing.poll_interval = 5;
  r = kiv_open(m, &config);
  if (r == KIV_RESULT_OK) {
    kiv_set_callback(m, on_event, &stop_at);
    r = kiv_upload(m, station, MASTER, block, &data, &length);
    kiv_set_callback(m, NULL, NULL);
    kiv_free(data);
  }
  code = kiv_last_error(m);
  printf("upload of %s: result class %ld (%s), code 0x%03lX %s: %s\n", block, (long)r,
         kiv_result_text(r), (unsigned long)code, kiv_error_name(code), kiv_error_text(code));
  if (r == KIV_RESULT_TERMINATED) {
    /* The line was reset: open it again and check that the station answers. */
    kiv_close(m);
    r = kiv_open(m, &config);
    if (r == KIV_RESULT_OK && kiv_hmi_ping(m, station, MASTER) == 0) {
      printf("the line is open again and the station answers\n");
      status = 0;
    }
  }
  kiv_close(m);
  kiv_destroy(m);
  return status;
}
