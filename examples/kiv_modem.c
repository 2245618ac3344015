/* A modem line in C: the library dials through a Hayes modem when the line
 * opens, runs the jobs over the connection and hangs up when it closes.
 *
 *   kiv_modem DEVICE NUMBER [STATION]
 *
 * DEVICE is the modem's serial device. The number goes inside the dial
 * command, and every modem command carries its own carriage return.
 * Against a simulated station behind a modem:  kivsim --pty --modem */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kiv/kiv_c.h>

#define MASTER 0

static int failed(kiv_manager_t* m, const char* what, int32_t result) {
  uint32_t code = kiv_last_error(m);
  fprintf(stderr, "%s: result class %ld (%s), code 0x%03lX %s: %s\n", what, (long)result,
          kiv_result_text(result), (unsigned long)code, kiv_error_name(code), kiv_error_text(code));
  return 1;
}

int main(int argc, char** argv) {
  uint8_t station;
  kiv_manager_t* m = NULL;
  kiv_config_t config;
  uint8_t status_byte = 0;
  uint32_t ping;
  int32_t r;
  int status = 0;

  if (argc < 3 || strlen(argv[2]) > KIV_MODEM_TEXT_SIZE - 5) {
    fprintf(stderr, "usage: %s DEVICE NUMBER [STATION]\n", argv[0]);
    return 2;
  }
  station = (uint8_t)(argc > 3 ? atoi(argv[3]) : 2);

  kiv_map_com_port(0, argv[1]);
  if (kiv_create(&m) != KIV_RESULT_OK) return 1;
  kiv_default_config(&config); /* the default modem texts: AT&FE0X3, ATD, ATH, +++ */
  config.modem = 1;
  sprintf(config.modem_config.dial_command, "ATD%s\r", argv[2]);
  config.timing.poll_interval = 5;
  r = kiv_open(m, &config); /* initialises the modem and dials */
  if (r != KIV_RESULT_OK) {
    status = failed(m, "dial", r);
  } else {
    printf("connected through the modem to %s\n", argv[2]);
    ping = kiv_hmi_ping(m, station, MASTER); /* the packed word: 0 when the station answers */
    if (ping != 0) {
      fprintf(stderr, "ping: 0x%05lX\n", (unsigned long)ping);
      status = 1;
    }
    r = kiv_fdl_status(m, station, MASTER, &status_byte);
    if (r == KIV_RESULT_OK)
      printf("station %u answers, FDL status 0x%02X\n", (unsigned)station, status_byte);
    else
      status = failed(m, "status", r);
    r = kiv_close(m); /* hangs up */
    if (r != KIV_RESULT_OK) status = failed(m, "hang-up", r);
  }
  kiv_destroy(m);
  return status;
}
