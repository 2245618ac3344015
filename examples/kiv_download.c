/* A download in C: sends a file into a block of the station (master-driven,
 * with the block's length announced), shows the progress, uploads the block
 * back and compares it with the file.
 *
 *   kiv_download DEVICE FILE [STATION [BLOCK]]
 *
 * Against a simulated station:  kivsim --pty  (it prints DEVICE). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kiv/kiv_c.h>

#define MASTER 0

static int32_t KIV_CALL on_event(void* user, int32_t event, int32_t value) {
  (void)user;
  if (event == KIV_EVENT_PROGRESS) fprintf(stderr, "\rdownload %3ld %%", (long)value);
  if (event == KIV_EVENT_DONE) fprintf(stderr, "\n");
  return 0; /* non-zero would terminate the transfer */
}

static int failed(kiv_manager_t* m, const char* what, int32_t result) {
  uint32_t code = kiv_last_error(m);
  fprintf(stderr, "%s: result class %ld (%s), code 0x%03lX %s: %s\n", what, (long)result,
          kiv_result_text(result), (unsigned long)code, kiv_error_name(code), kiv_error_text(code));
  return 1;
}

/* Reads the whole file; NULL when it cannot. */
static unsigned char* read_file(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (*size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = (unsigned char*)malloc(*size > 0 ? (size_t)*size : 1);
    if (data != NULL && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
      free(data);
      data = NULL;
    }
  }
  fclose(f);
  return data;
}

int main(int argc, char** argv) {
  const char* file;
  const char* block;
  uint8_t station;
  kiv_manager_t* m = NULL;
  kiv_config_t config;
  unsigned char* expected;
  long size = 0;
  uint8_t* data = NULL;
  uint32_t length = 0;
  int32_t r;
  int status = 0;

  if (argc < 3) {
    fprintf(stderr, "usage: %s DEVICE FILE [STATION [BLOCK]]\n", argv[0]);
    return 2;
  }
  file = argv[2];
  station = (uint8_t)(argc > 3 ? atoi(argv[3]) : 2);
  block = argc > 4 ? argv[4] : "DEMO";
  expected = read_file(file, &size);
  if (expected == NULL) {
    fprintf(stderr, "%s cannot be read\n", file);
    return 1;
  }

  kiv_map_com_port(0, argv[1]); /* port number 0 (COM1) is the device */
  if (kiv_create(&m) != KIV_RESULT_OK) return 1;
  kiv_default_config(&config);
  config.timing.poll_interval = 5;
  r = kiv_open(m, &config);
  if (r != KIV_RESULT_OK) {
    status = failed(m, "open", r);
  } else {
    kiv_set_callback(m, on_event, NULL);
    /* 1: the begin request announces the file's length. */
    r = kiv_file_download_master(m, station, MASTER, block, file, 1);
    kiv_set_callback(m, NULL, NULL);
    if (r != KIV_RESULT_OK) {
      status = failed(m, "download", r);
    } else {
      r = kiv_upload(m, station, MASTER, block, &data, &length);
      if (r != KIV_RESULT_OK) {
        status = failed(m, "upload", r);
      } else if (length != (uint32_t)size || memcmp(data, expected, length) != 0) {
        fprintf(stderr, "block %s holds other bytes than %s\n", block, file);
        status = 1;
      } else {
        printf("downloaded %s into block %s: %lu bytes, read back the same\n", file, block,
               (unsigned long)length);
      }
      kiv_free(data);
    }
    kiv_close(m);
  }
  kiv_destroy(m);
  free(expected);
  return status;
}
