/* A Windows host as an MSVC-built program sees the library: compiled for
 * i686-pc-windows-msvc, linked by lld-link against kiv.lib with kiv_c.h as the
 * only header of the library. It has no C runtime of its own (none is at
 * hand for that target here): it writes through KERNEL32 and brings the two
 * memory functions the compiler may call. It includes <kiv/kiv_c.h> with the
 * zip's include/ on its path, as the README tells MSVC hosts.
 *
 *   kiv_msvc_host.exe      against a station at COM1 with the variable of
 *                          tests/win32/wine/vars.txt and a block BIG of 4000
 *                          bytes 'K'
 *
 * Steps: a call on a closed line fails with its code, name and text; open;
 * read a variable; upload the block with a stdcall callback that sees the
 * progress and the completion; a download terminated by the callback; ping;
 * close. Prints "PASSED" or the step that failed. */
#include <kiv/kiv_c.h>

#define STD_OUTPUT_HANDLE ((uint32_t)-11)
__declspec(dllimport) void* __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, uint32_t length,
                                              uint32_t* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(uint32_t code);

#define STATION 2
#define MASTER 0
#define BLOCK_SIZE 4000

void* memset(void* to, int value, unsigned int count);
void* memcpy(void* to, const void* from, unsigned int count);
void* memset(void* to, int value, unsigned int count) {
  unsigned char* p = (unsigned char*)to;
  while (count--) *p++ = (unsigned char)value;
  return to;
}
void* memcpy(void* to, const void* from, unsigned int count) {
  unsigned char* p = (unsigned char*)to;
  const unsigned char* q = (const unsigned char*)from;
  while (count--) *p++ = *q++;
  return to;
}

static void out(const char* text) {
  uint32_t length = 0;
  uint32_t written = 0;
  while (text[length]) ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void out_hex(uint32_t value) {
  char text[11];
  int i;
  text[0] = '0';
  text[1] = 'x';
  for (i = 0; i < 8; ++i) text[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 15];
  text[10] = '\0';
  out(text);
}

static int same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* Ends the program at the first failed step, with what the library says. */
static void check(int ok, const char* step, kiv_manager_t* m, int32_t result) {
  uint32_t code;
  if (ok) {
    out("ok   ");
    out(step);
    out("\n");
    return;
  }
  code = m ? kiv_last_error(m) : 0;
  out("FAILED ");
  out(step);
  out(": result ");
  out_hex((uint32_t)result);
  out(" (");
  out(kiv_result_text(result));
  out("), code ");
  out_hex(code);
  out(" ");
  out(kiv_error_name(code));
  out(": ");
  out(kiv_error_text(code));
  out("\n");
  ExitProcess(1);
}

struct events {
  int32_t progress_calls;
  int32_t highest;
  int32_t done_result;
  int32_t terminate_above; /* -1: never */
};

static int32_t KIV_CALL on_event(void* user, int32_t event, int32_t value) {
  struct events* e = (struct events*)user;
  if (event == KIV_EVENT_DONE) {
    e->done_result = value;
    return 0;
  }
  e->progress_calls++;
  if (value > e->highest) e->highest = value;
  return e->terminate_above >= 0 && value > e->terminate_above;
}

static void reset(struct events* e, int32_t terminate_above) {
  e->progress_calls = 0;
  e->highest = -1;
  e->done_result = -1;
  e->terminate_above = terminate_above;
}

void __cdecl mainCRTStartup(void);
void __cdecl mainCRTStartup(void) {
  static uint8_t block[BLOCK_SIZE];
  static const kiv_var_item_t item = {0x12, 0x08, {0x10, 0x02, 0x00, 0x01, 0x00, 0x00, 0x84, 0x00}};
  kiv_manager_t* m = 0;
  kiv_config_t config;
  kiv_var_value_t value;
  struct events events;
  uint8_t* data = 0;
  uint32_t length = 0;
  uint32_t i;
  int32_t r;

  check(same(kiv_version(), KIV_VERSION_STRING), "the loaded library's version", 0, 0);
  check(kiv_create(&m) == KIV_RESULT_OK && m != 0, "create", 0, 0);

  /* A failure: its code, name and text. */
  r = kiv_read_vars(m, STATION, MASTER, &item, 1, &value);
  check(r == KIV_RESULT_FAILED && kiv_last_error(m) == KIV_ERR_NOT_CONNECTED &&
            same(kiv_error_name(KIV_ERR_NOT_CONNECTED), "NOT_CONNECTED") &&
            kiv_error_text(KIV_ERR_NOT_CONNECTED)[0] != '\0',
        "a read on a closed line fails with NOT_CONNECTED", m, r);
  out("     (");
  out(kiv_result_text(r));
  out(": ");
  out(kiv_error_text(kiv_last_error(m)));
  out(")\n");

  kiv_default_config(&config);
  config.port_number = 0; /* COM1 */
  /* No parity: with even parity (the default) Wine's serial port on a
   * pseudo-terminal refuses the re-open after a terminated job (error 87). */
  config.parity_index = 0;
  config.timing.poll_interval = 2;
  r = kiv_open(m, &config);
  check(r == KIV_RESULT_OK, "open COM1", m, r);

  r = kiv_read_vars(m, STATION, MASTER, &item, 1, &value);
  check(r == KIV_RESULT_OK && value.return_code == 0xFF && value.byte_count == 4 &&
            value.data[0] == 0x12 && value.data[3] == 0x78,
        "read a variable", m, r);

  reset(&events, -1);
  kiv_set_callback(m, on_event, &events);
  r = kiv_upload(m, STATION, MASTER, "BIG", &data, &length);
  kiv_set_callback(m, 0, 0);
  check(r == KIV_RESULT_OK && length == BLOCK_SIZE, "upload through the callback", m, r);
  for (i = 0; i < length && data[i] == 'K'; ++i) {
  }
  check(i == BLOCK_SIZE, "the uploaded bytes", m, r);
  kiv_free(data);
  data = 0;
  check(events.progress_calls > 0 && events.highest == 100 && events.done_result == 0,
        "the callback's progress and completion", m, r);

  /* A download, terminated by the callback once under way. */
  for (i = 0; i < BLOCK_SIZE; ++i) block[i] = (uint8_t)i;
  reset(&events, 0);
  kiv_set_callback(m, on_event, &events);
  r = kiv_download_master(m, STATION, MASTER, "BIGCOPY", block, BLOCK_SIZE, 0, 0);
  kiv_set_callback(m, 0, 0);
  check(r == KIV_RESULT_TERMINATED && kiv_last_error(m) == KIV_ERR_TERMINATED &&
            same(kiv_error_name(KIV_ERR_TERMINATED), "TERMINATED") &&
            events.done_result == KIV_RESULT_TERMINATED && events.highest < 100,
        "a download terminated by the callback", m, r);
  check(kiv_hmi_ping(m, STATION, MASTER) == 0, "ping after the termination", m, r);

  r = kiv_close(m);
  check(r == KIV_RESULT_OK, "close", m, r);
  kiv_destroy(m);
  out("kiv MSVC host: PASSED\n");
  ExitProcess(0);
}
