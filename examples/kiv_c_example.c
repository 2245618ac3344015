/* An example host of the kiv library in plain C, through kiv_c.h: connects to
 * a station, reads two variables, uploads a block into a file with a progress
 * line and reports every code it gets.
 *
 *   kiv_c_example DEVICE [STATION [BLOCK [FILE]]]
 *
 * DEVICE is a serial device or pseudo-terminal (e.g. the one `kivsim --pty`
 * prints), STATION the station's address (default 2), BLOCK the block to
 * upload (default DEMO) and FILE where it goes (default upload.bin). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kiv/kiv_c.h>

#define MASTER 0

/* Prints a failed result with the code by name and text. */
static void report(kiv_manager_t* m, const char* what, int32_t result) {
  uint8_t error_class = 0;
  uint8_t error_code = 0;
  uint32_t code = kiv_last_error(m);
  printf("%s: result class %ld (%s)", what, (long)result, kiv_result_text(result));
  if (result == KIV_RESULT_REFUSED) {
    kiv_station_error(m, &error_class, &error_code);
    printf(", the station refused: error class 0x%02X, error code 0x%02X\n", error_class,
           error_code);
  } else {
    printf(", code %lu %s: %s\n", (unsigned long)code, kiv_error_name(code), kiv_error_text(code));
  }
}

/* Called on this thread while a job waits; returning non-zero would end it. */
static int32_t KIV_CALL on_event(void* user, int32_t event, int32_t value) {
  int32_t* last = (int32_t*)user;
  if (event == KIV_EVENT_PROGRESS && value != *last) {
    *last = value;
    fprintf(stderr, "\rprogress %3ld %%", (long)value);
    if (value == 100) fprintf(stderr, "\n");
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* device;
  uint8_t station;
  const char* block;
  const char* file;
  kiv_manager_t* m = NULL;
  kiv_config_t config;
  kiv_var_item_t items[2];
  kiv_var_value_t values[2];
  int32_t result;
  int32_t last_progress = -1;
  int failures = 0;
  uint32_t i;
  uint32_t k;

  if (argc < 2 || strcmp(argv[1], "--help") == 0) {
    printf("usage: %s DEVICE [STATION [BLOCK [FILE]]]\n", argv[0]);
    return argc < 2 ? 2 : 0;
  }
  device = argv[1];
  station = (uint8_t)(argc > 2 ? atoi(argv[2]) : 2);
  block = argc > 3 ? argv[3] : "DEMO";
  file = argc > 4 ? argv[4] : "upload.bin";
  printf("kiv %s\n", kiv_version());

  /* The library opens "COM1" for port number 0; map it to the device. */
  kiv_map_com_port(0, device);
  if (kiv_create(&m) != KIV_RESULT_OK) return 1;
  kiv_default_config(&config);
  config.port_number = 0;
  config.timing.poll_interval = 5;
  result = kiv_open(m, &config);
  if (result != KIV_RESULT_OK) {
    report(m, "connect", result);
    kiv_destroy(m);
    return 1;
  }
  printf("connected to %s, station %u\n", device, (unsigned)station);

  /* Two variables: item spec, address length 8, eight address bytes. */
  memset(items, 0, sizeof items);
  for (i = 0; i < 2; ++i) {
    items[i].item_spec = 0x10;
    items[i].address_length = 8;
    items[i].address[1] = (uint8_t)(i + 1);
  }
  result = kiv_read_vars(m, station, MASTER, items, 2, values);
  if (result == KIV_RESULT_OK) {
    for (i = 0; i < 2; ++i) {
      printf(
          "variable %lu: return code 0x%02X, transport size %u, length %u:", (unsigned long)i + 1,
          values[i].return_code, values[i].transport_size, values[i].length);
      for (k = 0; k < values[i].byte_count; ++k) printf(" %02X", values[i].data[k]);
      printf("\n");
    }
  } else {
    report(m, "read", result);
    ++failures;
  }

  kiv_set_callback(m, on_event, &last_progress);
  result = kiv_file_upload(m, station, MASTER, block, file);
  kiv_set_callback(m, NULL, NULL);
  if (result == KIV_RESULT_OK) {
    printf("uploaded block %s into %s\n", block, file);
  } else {
    report(m, "upload", result);
    ++failures;
  }

  kiv_close(m);
  kiv_destroy(m);
  return failures == 0 ? 0 : 1;
}
