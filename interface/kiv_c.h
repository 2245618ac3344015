/* kiv_c.h: the plain C interface of the kiv library, for hosts that cannot use
 * its C++ classes (another compiler, another language through a foreign
 * function interface). It compiles as C89, C99 and C++.
 *
 * One opaque handle per manager (kiv_manager_t), one function per operation of
 * the C++ manager, plain records with fixed-width fields and no padding.
 *
 * Results: every job function returns the result class of the C++ interface
 * (KIV_RESULT_*: 0 success, 1 failed, 2 system, 3 timeout, 4 refused by the
 * station, 5 body timeout, 8 terminated, 16 modem dial abandoned). The detailed
 * code of the last call on a handle is kiv_last_error(): 0 after success,
 * KIV_ERR_STATION_REFUSED after result class 4 (the station's error class and
 * error code are then in kiv_station_error()), the system's code after result
 * class 2 (its text: kiv_system_error_text, since system codes and the
 * library's codes share their numbers), KIV_ERR_OPEN_FAILED when the port
 * could not be opened (the system's code of that: kiv_open_error()). The
 * kiv_hmi_* calls return a packed word instead: result class in
 * bits 31..16, below it the low 16 bits of the code or, for class 4, the
 * station's error class (bits 15..8) and error code (bits 7..0); 0 is success.
 * A null handle or a null pointer where one is needed gives result class 1
 * with KIV_ERR_INVALID_ARGUMENT; no function lets an exception or a C++ type
 * out.
 *
 * Threads: a handle is used by one thread at a time. A second job call on a
 * handle while one waits (from another thread, or from the waiting call's
 * callback or message handler) is refused: result class 1 (the packed word
 * (1, KIV_ERR_CALL_WAITING) for the kiv_hmi_* calls), KIV_ERR_CALL_WAITING,
 * and no event. A refused call changes nothing of the handle: its code is
 * kiv_last_error() on the refused thread only, until that thread's next call
 * of the handle (from a callback: until the waiting call returns), while the
 * waiting call keeps its own. kiv_terminate, kiv_file_progress, kiv_last_error and
 * kiv_abandon_dial may be called from any thread while a job call waits.
 * kiv_destroy from another thread while a call of the handle waits ends that
 * call's running job (the call returns 8, or its job's own result if it ended
 * first), waits until the call has returned, then releases the handle.
 *
 * Memory: records and arrays are the caller's. What the library allocates for
 * the caller (kiv_upload, kiv_hmi_buffer_upload) is released with kiv_free.
 *
 * Calling convention: on 32-bit Windows every function and callback is
 * __stdcall (KIV_CALL), and the DLL exports the functions under their plain,
 * undecorated names (kiv_open, not _kiv_open@8), as hosts in VB, Delphi or
 * LabVIEW expect; the import library maps the compiler's decorated names to
 * them. Elsewhere the platform's default convention is used. */
#ifndef KIV_C_H
#define KIV_C_H

#include <stdint.h>

/* The library's version; kiv_version() tells the one actually loaded. */
#define KIV_VERSION_MAJOR 1
#define KIV_VERSION_MINOR 0
#define KIV_VERSION_PATCH 0
#define KIV_VERSION_STRING "1.0.0"
#define KIV_VERSION_NUMBER (KIV_VERSION_MAJOR * 10000 + KIV_VERSION_MINOR * 100 + KIV_VERSION_PATCH)

#if defined(_WIN32) || defined(__CYGWIN__)
#if !defined(_WIN64)
#define KIV_CALL __stdcall
#else
#define KIV_CALL
#endif
/* The library exports these functions through its .def file. */
#if defined(KIV_BUILDING_LIBRARY) || defined(KIV_STATIC)
#define KIV_C_API
#else
#define KIV_C_API __declspec(dllimport)
#endif
#else
#define KIV_CALL
#define KIV_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- Codes --------------------------------------------------------------- */

/* Result classes. */
#define KIV_RESULT_OK 0
#define KIV_RESULT_FAILED 1
#define KIV_RESULT_SYSTEM 2
#define KIV_RESULT_TIMEOUT 3
#define KIV_RESULT_REFUSED 4
#define KIV_RESULT_BODY_TIMEOUT 5
/* 6 and 7 are results of one poll inside the request cycle (a short
 * acknowledgement; no byte at all); the cycle acts on them, and no call
 * returns them. kiv_result_text names them for traces and logs. */
#define KIV_RESULT_SHORT_ACK 6
#define KIV_RESULT_NO_ANSWER 7
#define KIV_RESULT_TERMINATED 8
#define KIV_RESULT_MODEM_ABANDONED 16

/* Detailed codes (kiv_last_error). After result class 2 the code is the
 * system's (errno, GetLastError). */
#define KIV_ERR_NONE 0x000
#define KIV_ERR_TERMINATED 0x001
#define KIV_ERR_READ_EXCEPTION 0x100
#define KIV_ERR_LINK_STATUS_FAILED 0x101
#define KIV_ERR_FCS 0x102
#define KIV_ERR_END_DELIMITER 0x103
#define KIV_ERR_PDU_REFERENCE 0x104
#define KIV_ERR_MAX_POLLS 0x106
#define KIV_ERR_MAX_POLL_TIMEOUTS 0x107
#define KIV_ERR_FUNCTION_CODE 0x10A
#define KIV_ERR_BUILD_EXCEPTION 0x10D
#define KIV_ERR_SEND_EXCEPTION 0x10E
#define KIV_ERR_ITEM_EXCEPTION 0x10F
#define KIV_ERR_NO_SHORT_ACK 0x111
#define KIV_ERR_ERROR_BYTES_EXCEPTION 0x112
#define KIV_ERR_PROTOCOL_ID 0x113
#define KIV_ERR_ANSWER_FC 0x114
#define KIV_ERR_ACK_EXCEPTION 0x115
#define KIV_ERR_ADDRESS 0x116
#define KIV_ERR_BODY_TIMEOUT 0x117
#define KIV_ERR_POLL_EXCEPTION 0x118
#define KIV_ERR_SEGMENT_PDU_TYPE 0x119
#define KIV_ERR_REQUEST_REPEATS 0x11A
#define KIV_ERR_DATA_MARKER 0x11B
#define KIV_ERR_UPLOAD_LENGTH 0x11C
#define KIV_ERR_ANSWER_TYPE 0x11D
#define KIV_ERR_PARAMETER_LENGTH 0x11E
#define KIV_ERR_DATA_LENGTH 0x11F
#define KIV_ERR_ITEM_LENGTH 0x120
#define KIV_ERR_WRITE_WAIT 0x201
#define KIV_ERR_WRITE_TIMEOUT 0x202
#define KIV_ERR_READ_WAIT 0x203
#define KIV_ERR_READ_TIMEOUT 0x204
#define KIV_ERR_CRC 0x206
#define KIV_ERR_ALLOCATION 0x301
#define KIV_ERR_NOT_CONNECTED 0x503
#define KIV_ERR_ALREADY_CONNECTED 0x504
#define KIV_ERR_DOWNLOAD_TYPE 0x507
#define KIV_ERR_NO_BLOCK 0x508
#define KIV_ERR_WORKER_THREAD 0x509
#define KIV_ERR_CALL_WAITING 0x50A /* another call of this handle (or shared manager) waits */
#define KIV_ERR_REOPEN_FAILED 0x50B /* the line reset could not reopen the line */
#define KIV_ERR_NO_SERVICE 0x604
#define KIV_ERR_CREATE_JOB_EXCEPTION 0x703
#define KIV_ERR_DONE_LIST_LOCK 0x704
#define KIV_ERR_BAD_JOB_POSITION 0x705
#define KIV_ERR_LIST_LOCK 0x707
#define KIV_ERR_NO_SUCH_JOB 0x708
#define KIV_ERR_LIST_EMPTY 0x709
#define KIV_ERR_ADDRESS_LENGTH_MISMATCH 0xF01
#define KIV_ERR_ADDRESS_LENGTH 0xF02
#define KIV_ERR_ITEM_COUNT 0xF03
#define KIV_ERR_BLOCK_NAME_LENGTH 0xF05
#define KIV_ERR_DOWNLOAD_LENGTH 0xF06
#define KIV_ERR_INVALID_ARGUMENT 0xEF02
#define KIV_ERR_EXCEPTION 0xEFFF
/* Codes of the C interface's own refusals. */
#define KIV_ERR_LINE_SETTING 0xEF11    /* kiv_set_line: a value the line cannot take */
#define KIV_ERR_STATION_REFUSED 0xEF12 /* result class 4: see kiv_station_error */
#define KIV_ERR_OPEN_FAILED 0xEF13     /* the port could not be opened: see kiv_open_error */
/* A network port whose server speaks the other protocol. */
#define KIV_ERR_NOT_RFC2217_SERVER 0xEF21 /* rfc2217:// to a raw port */
#define KIV_ERR_TELNET_ON_RAW_PORT 0xEF22 /* tcp:// to a Telnet (RFC 2217) port */

/* --- Records --------------------------------------------------------------- */

/* Timing values in ms, counts as plain numbers (the C++ TimingData). */
typedef struct kiv_timing {
  int32_t idle_sleep;
  int32_t lock_timeout;
  int32_t ack_timeout;
  int32_t response_timeout;
  int32_t poll_interval;
  int32_t max_polls;
  int32_t max_poll_timeouts;
  int32_t max_request_repeats;
  int32_t max_response_repeats;
  int32_t body_timeout;
  int32_t spare_timeout;
  int32_t send_timeout;
  int32_t status_timeout;
  int32_t max_status_timeouts;
  int32_t modem_status_timeout;
  int32_t modem_response_timeout;
  int32_t modem_poll_interval;
  int32_t modem_connect_timeout;
  int32_t modem_hangup_timeout;
} kiv_timing_t;

#define KIV_MODEM_TEXT_SIZE 100

/* The modem's commands and answers, each zero-terminated; at most 99
 * characters of each are taken. The commands are sent as they stand, so each
 * carries its own terminating carriage return ("ATZ\r"): without it the modem
 * never answers and kiv_open waits for modem_connect_timeout (60 s by
 * default). The number to dial goes inside dial_command ("ATD0123456\r").
 * The responses are the texts awaited (found anywhere in what the modem
 * sends; no "\r" needed). link_mode 0 is CRC mode, any other value plain. */
typedef struct kiv_modem {
  int32_t link_mode;
  char init_command[KIV_MODEM_TEXT_SIZE];
  char dial_command[KIV_MODEM_TEXT_SIZE];
  char hangup_command[KIV_MODEM_TEXT_SIZE];
  char escape_sequence[KIV_MODEM_TEXT_SIZE];
  char connect_response[KIV_MODEM_TEXT_SIZE];
  char ok_response[KIV_MODEM_TEXT_SIZE];
  char no_carrier_response[KIV_MODEM_TEXT_SIZE];
  char spare_text[KIV_MODEM_TEXT_SIZE];
} kiv_modem_t;

/* The whole configuration. port_number 0 opens COM1 (see kiv_map_com_port);
 * baud_rate_index 0..4: 9600, 19200, 38400, 57600, 115200; stop_bits_index 0
 * one, 1 two; byte_size_index 0 seven, 1 eight data bits; parity_index 0 none,
 * 1 odd, 2 even; modem non-zero: the line runs over a Hayes modem. The
 * default is COM1, 115200 baud, 8 data bits, even parity, one stop bit.
 * kiv_set_line takes the same settings as values. */
typedef struct kiv_config {
  int32_t port_number;
  int32_t baud_rate_index;
  int32_t stop_bits_index;
  int32_t byte_size_index;
  int32_t parity_index;
  int32_t modem;
  kiv_timing_t timing;
  kiv_modem_t modem_config;
} kiv_config_t;

/* One variable's address: item_spec, address_length (8 or 10), address. */
typedef struct kiv_var_item {
  uint8_t item_spec;
  uint8_t address_length;
  uint8_t address[10];
} kiv_var_item_t;

#define KIV_VALUE_SIZE 256

/* One variable's value. Read: filled in by the library, return_code is the
 * station's per-item answer (0xFF success). Write: filled in by the caller;
 * return_code goes out as the item's first byte. length is as on the wire
 * (bits for transport size 4), byte_count the bytes at data. */
typedef struct kiv_var_value {
  uint8_t return_code;
  uint8_t transport_size;
  uint16_t length;
  uint32_t byte_count;
  uint8_t data[KIV_VALUE_SIZE];
} kiv_var_value_t;

/* The setup exchange: what the master proposes, and on success what the
 * station answered. */
typedef struct kiv_association {
  uint8_t setup_byte;
  uint8_t reserved;
  uint16_t value1;
  uint16_t value2;
  uint16_t value3;
} kiv_association_t;

/* One message of the calling thread, for the message handler: on Windows a
 * window message taken from the thread's queue; elsewhere one empty message
 * (message 0, the time in ms) per pass of the wait. */
typedef struct kiv_host_message {
  uint64_t window; /* the window handle's value */
  uint64_t w_param;
  int64_t l_param;
  uint32_t message;
  uint32_t time;
  int32_t x;
  int32_t y;
} kiv_host_message_t;

/* Answers of universal and DE2 requests are never longer than this. */
#define KIV_ANSWER_SIZE 255

/* One manager: its line, its worker and its configuration (opaque). */
typedef struct kiv_manager kiv_manager_t;

/* --- Callbacks ------------------------------------------------------------- */

/* Events of the callback. */
#define KIV_EVENT_PROGRESS 1 /* value: percent of the running transfer */
#define KIV_EVENT_DONE 2     /* value: the result class of the call that ended */

/* Called on the thread that waits in a job call: KIV_EVENT_PROGRESS about
 * every 50 ms while the job runs (value 0 for jobs other than transfers), and
 * KIV_EVENT_DONE exactly once as every job call returns, whether the job ran,
 * the call refused its arguments or an exception ended it (value: the result
 * class the call returns; for the kiv_hmi_* calls the class of the packed
 * word). Only a call refused with KIV_ERR_CALL_WAITING sends no event. A
 * non-zero return from a progress event terminates the running job (result
 * class 8). The callback may call kiv_terminate, kiv_file_progress,
 * kiv_last_error and kiv_close on the handle; another job call from it is
 * refused (KIV_ERR_CALL_WAITING), and so is kiv_destroy (nothing happens, the
 * handle stays valid, kiv_last_error() is KIV_ERR_CALL_WAITING until the call
 * ends): destroy the handle after the call has returned. */
typedef int32_t(KIV_CALL* kiv_callback_t)(void* user, int32_t event, int32_t value);

/* Called on the waiting thread with each message taken while a job call
 * waits, so that a host can keep its user interface alive. The same calls of
 * the handle are allowed and refused as from the callback. */
typedef void(KIV_CALL* kiv_message_handler_t)(void* user, const kiv_host_message_t* message);

/* The frame trace: every byte string the library writes to (from_master 1:
 * whole frames) and reads from (0: what one read delivered) any line of the
 * process. Called on the worker thread of the line, inside the running job:
 * it must return quickly and call no function of a handle except
 * kiv_terminate and kiv_file_progress. */
typedef void(KIV_CALL* kiv_frame_trace_t)(void* user, int32_t from_master, const uint8_t* bytes,
                                          uint32_t count);

/* A notice of the library: "Error COM-Port: Create()" with the system's text
 * when a port cannot be opened, and the like. Without a handler the library
 * writes notices to standard error (POSIX) or shows them in a message box
 * (Windows). Called on the thread that meets the condition, often inside
 * kiv_open or a job call: it must not call kiv_destroy. */
typedef void(KIV_CALL* kiv_notice_handler_t)(void* user, const char* caption, const char* text);

/* --- Library ----------------------------------------------------------------- */

/* Strings returned by the library are its own: never release or change them.
 * kiv_version, kiv_result_text and kiv_error_name return constant strings
 * valid as long as the library is loaded. */

/* The loaded library's version, e.g. "1.0.0". */
KIV_C_API const char* KIV_CALL kiv_version(void);
/* The meaning of a result class, never null ("unknown result class" for a
 * value that is none). Pass the result class, not a packed word: for a
 * kiv_hmi_* word, pass word >> 16. */
KIV_C_API const char* KIV_CALL kiv_result_text(int32_t result);
/* The meaning of a detailed code (kiv_last_error), never null. For a code the
 * library names, a constant string; for any other code the system's text for
 * it, in a buffer of the calling thread that stays valid until that thread
 * calls kiv_error_text or kiv_system_error_text again. A system code (after
 * result class 2, or from kiv_open_error) can have the number of one of the
 * library's codes (Windows' 1 is KIV_ERR_TERMINATED's): give those to
 * kiv_system_error_text. */
KIV_C_API const char* KIV_CALL kiv_error_text(uint32_t code);
/* The system's text for a system code (errno, GetLastError; a name lookup's
 * 0x80000000 + the resolver's code), never taken for one of the library's
 * codes; never null. In a buffer of the calling thread, as kiv_error_text. */
KIV_C_API const char* KIV_CALL kiv_system_error_text(uint32_t code);
/* The symbolic name of a detailed code: the name of its KIV_ERR_ constant
 * without the prefix (KIV_ERR_FCS: "FCS"); "" for a code without a name. */
KIV_C_API const char* KIV_CALL kiv_error_name(uint32_t code);
/* Releases a buffer the library handed out; null is ignored. */
KIV_C_API void KIV_CALL kiv_free(void* buffer);
/* Makes COM<port_number + 1> open device_path: a device path, or a device
 * server's "tcp://HOST:PORT" or "rfc2217://HOST:PORT" (null: the default
 * device). Process-wide: every handle of the process whose configuration names
 * that port opens the device, also when a failed job reopens the line, so give
 * each line a number of its own. On Windows, where the COM names are the
 * system's, only network paths are mapped. 0, or 1 for a port number < 0. */
KIV_C_API int32_t KIV_CALL kiv_map_com_port(int32_t port_number, const char* device_path);
/* Ends a modem dial in progress in any manager of the process (its open call
 * returns 16). */
KIV_C_API void KIV_CALL kiv_abandon_dial(void);
/* Installs the frame trace (null: none, the default) for every line of the
 * process. Once this returns, the previous trace is no longer called. */
KIV_C_API void KIV_CALL kiv_set_frame_trace(kiv_frame_trace_t trace, void* user);
/* Installs the notice handler (null: the default, see kiv_notice_handler_t)
 * for the whole process. Once this returns, the previous handler is no longer
 * called; a handler may install another. */
KIV_C_API void KIV_CALL kiv_set_notice_handler(kiv_notice_handler_t handler, void* user);
/* Fills config with the default configuration (the library's defaults, as a
 * new handle has them): 0, or 1 for a null config. */
KIV_C_API int32_t KIV_CALL kiv_default_config(kiv_config_t* config);

/* --- Manager ----------------------------------------------------------------- */

/* A new manager with the default configuration in *manager: 0; 1 when
 * manager is null or the manager could not be built (then *manager is null).
 * The manager is independent: its calls wait beside those of every other
 * manager of the process, so N handles drive N lines at once; only two calls
 * of the same handle exclude each other (1, KIV_ERR_CALL_WAITING). */
KIV_C_API int32_t KIV_CALL kiv_create(kiv_manager_t** manager);
/* Flag of kiv_create_ex: a shared manager. */
#define KIV_CREATE_SHARED 0x1u
/* kiv_create with flags: KIV_CREATE_SHARED makes a shared manager, which waits
 * on the events every shared manager of the process (on Win32, of the logon
 * session) shares, so that only one call of them all waits at a time (a
 * second is refused, KIV_ERR_CALL_WAITING). Unknown flags: 1, no manager. */
KIV_C_API int32_t KIV_CALL kiv_create_ex(kiv_manager_t** manager, uint32_t flags);
/* Closes the line if open and releases the manager; null is ignored. From
 * another thread while a call of the handle waits, see "Threads" above; from
 * the handle's own callback or message handler it is refused (see
 * kiv_callback_t). */
KIV_C_API void KIV_CALL kiv_destroy(kiv_manager_t* manager);

/* Opens the line: with config applied first unless it is null. 0; 1 (line
 * open already, settings outside the tables, or the port cannot be opened:
 * KIV_ERR_OPEN_FAILED, the system's code in kiv_open_error), 2 the settings
 * could not be applied (system code), or a modem dialogue result. */
KIV_C_API int32_t KIV_CALL kiv_open(kiv_manager_t* manager, const kiv_config_t* config);
/* Closes the line: 0, or 1 when it was not open. */
KIV_C_API int32_t KIV_CALL kiv_close(kiv_manager_t* manager);
/* Stores the line settings and reopens an open line with them. Note the
 * order: stop bits before data bits. 0; when the open line cannot be reopened
 * with them, the line is closed and keeps the settings it had, and the call
 * returns the reopen's result (1, 2 or a modem dialogue result) with its
 * cause in kiv_last_error: KIV_ERR_REOPEN_FAILED when the port could not be
 * opened (why: kiv_open_error), the system's code after 2, 0xEF02 for an index
 * outside the tables. */
KIV_C_API int32_t KIV_CALL kiv_set_com_config(kiv_manager_t* manager, int32_t port_number,
                                              int32_t baud_rate_index, int32_t stop_bits_index,
                                              int32_t byte_size_index, int32_t parity_index,
                                              int32_t modem);

/* Parity for kiv_set_line; the characters 'n', 'o' and 'e' are taken too. */
#define KIV_PARITY_NONE 'N'
#define KIV_PARITY_ODD 'O'
#define KIV_PARITY_EVEN 'E'

/* kiv_set_com_config with the settings as values: baud_rate 9600, 19200,
 * 38400, 57600 or 115200; parity KIV_PARITY_*; data_bits 7 or 8; stop_bits 1
 * or 2. Stores them and reopens an open line with them (a closed line stays
 * closed; kiv_open(manager, NULL) opens it with them). 0; 1 with
 * KIV_ERR_LINE_SETTING for a value the line cannot take or a port number
 * outside 0..98, nothing stored; a reopen that fails as kiv_set_com_config
 * tells (the line closed with the settings it had). */
KIV_C_API int32_t KIV_CALL kiv_set_line(kiv_manager_t* manager, int32_t port_number,
                                        uint32_t baud_rate, int32_t parity, int32_t data_bits,
                                        int32_t stop_bits, int32_t modem);

/* The configuration; set refuses while the line is open (1, 1284). */
KIV_C_API int32_t KIV_CALL kiv_get_config(kiv_manager_t* manager, kiv_config_t* config);
/* Sets the configuration (see kiv_get_config). */
KIV_C_API int32_t KIV_CALL kiv_set_config(kiv_manager_t* manager, const kiv_config_t* config);
/* Writes the timing values into the live configuration, also while the line
 * is open; the worker takes each at its next use. */
KIV_C_API int32_t KIV_CALL kiv_set_timing(kiv_manager_t* manager, const kiv_timing_t* timing);
/* Turns one overall answer time (ms) into poll answer timeout and tolerated
 * silent polls; -1 changes nothing. */
KIV_C_API int32_t KIV_CALL kiv_set_timeout(kiv_manager_t* manager, int32_t total);
/* The download type of kiv_hmi_buffer_download and kiv_hmi_file_download:
 * 0 target-driven, 1 master-driven (the default); else 1 (1287). */
KIV_C_API int32_t KIV_CALL kiv_set_download_type(kiv_manager_t* manager, int32_t type);

/* --- Status ------------------------------------------------------------------ */

/* The detailed code of the last call on the handle (0 after success; for a
 * refused call see "Threads" above); KIV_ERR_INVALID_ARGUMENT for a null
 * handle. */
KIV_C_API uint32_t KIV_CALL kiv_last_error(const kiv_manager_t* manager);
/* Why the handle's port could not be opened at the last attempt (kiv_open,
 * the reopen of kiv_set_line and kiv_set_com_config, the line reset after a
 * failed job): the system's code, e.g. ENOENT for a missing device,
 * ECONNREFUSED for a network port nothing listens on, 0x80000000 + the
 * resolver's code for an unknown host (its text: kiv_system_error_text); 0
 * when the last attempt opened the port or did not get that far, and for a
 * null handle. Any thread may call it. */
KIV_C_API uint32_t KIV_CALL kiv_open_error(const kiv_manager_t* manager);
/* The station's error class and error code of the last job call (both 0 unless
 * it returned result class 4; every job call clears them first). Either
 * pointer may be null. 0, or 1 for a null handle. */
KIV_C_API int32_t KIV_CALL kiv_station_error(const kiv_manager_t* manager, uint8_t* error_class,
                                             uint8_t* error_code);
/* Percent of the running transfer; 0 for a null handle. */
KIV_C_API int32_t KIV_CALL kiv_file_progress(kiv_manager_t* manager);
/* Ends the running job with result class 8. */
KIV_C_API int32_t KIV_CALL kiv_terminate(kiv_manager_t* manager);
/* Installs the callback (null: none) with its user pointer. */
KIV_C_API int32_t KIV_CALL kiv_set_callback(kiv_manager_t* manager, kiv_callback_t callback,
                                            void* user);
/* Installs the message handler (null: the messages stay in the queue). */
KIV_C_API int32_t KIV_CALL kiv_set_message_handler(kiv_manager_t* manager,
                                                   kiv_message_handler_t handler, void* user);

/* --- Jobs: each blocks until the job has ended ---------------------------------
 * station and master are the station's and the master's own address. */

/* Reads count variables (1 or more; 0 is refused with KIV_ERR_INVALID_ARGUMENT,
 * as a request without items means nothing to a station); values (count of
 * them) receive the values and each item's return code. */
KIV_C_API int32_t KIV_CALL kiv_read_vars(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                         const kiv_var_item_t* items, uint32_t count,
                                         kiv_var_value_t* values);
/* Writes count variables (1 or more, as kiv_read_vars). results (room for count bytes, may be null)
 * receives the station's answer bytes, one per item as a rule; *result_count (may be null) their
 * number, which can exceed the bytes copied. */
KIV_C_API int32_t KIV_CALL kiv_write_vars(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                          const kiv_var_item_t* items,
                                          const kiv_var_value_t* values, uint32_t count,
                                          uint8_t* results, uint32_t* result_count);
/* Uploads a block into a new buffer (*data, released with kiv_free; never null
 * on success, also for a block of 0 bytes) of *length bytes. On failure *data
 * is null and *length 0 (when the pointers are not null): nothing to release. */
KIV_C_API int32_t KIV_CALL kiv_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                      const char* name, uint8_t** data, uint32_t* length);
/* Downloads length bytes into the block name, target-driven (the station asks
 * for each segment) or master-driven. A download of 0 bytes (data may be
 * null) is a valid download of an empty block. The begin request carries the
 * length_text_length bytes at length_text unchanged (at most 254; none when
 * 0, and length_text may be null then). The library does not build or check
 * them. Stations that want a length text commonly take the form the
 * kiv_hmi_*_download calls send: 13 bytes, 0x00 followed by the length as
 * twelve ASCII decimal digits padded on the left with '0' (300 bytes:
 * 00 30 30 30 30 30 30 30 30 30 33 30 30). */
KIV_C_API int32_t KIV_CALL kiv_download_target(kiv_manager_t* manager, uint8_t station,
                                               uint8_t master, const char* name,
                                               const uint8_t* data, uint32_t length,
                                               const uint8_t* length_text,
                                               uint32_t length_text_length);
/* The master-driven download (see kiv_download_target). */
KIV_C_API int32_t KIV_CALL kiv_download_master(kiv_manager_t* manager, uint8_t station,
                                               uint8_t master, const char* name,
                                               const uint8_t* data, uint32_t length,
                                               const uint8_t* length_text,
                                               uint32_t length_text_length);
/* File calls: upload a block into the file at path (replaced), download a
 * file into a block, with_length_text non-zero sending the file's length as a
 * 13-byte text: 0x00, the size as decimal ASCII digits ending at byte 6 and
 * padded on the left with '0' (a seven-digit size begins at byte 0), then six
 * 0x00 (300 bytes: 00 30 30 30 33 30 30 00 00 00 00 00 00). 2: a file
 * operation failed (system code). */
KIV_C_API int32_t KIV_CALL kiv_file_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                           const char* name, const char* path);
/* Downloads the file at path, target-driven (see kiv_file_upload). */
KIV_C_API int32_t KIV_CALL kiv_file_download_target(kiv_manager_t* manager, uint8_t station,
                                                    uint8_t master, const char* name,
                                                    const char* path, int32_t with_length_text);
/* Downloads the file at path, master-driven (see kiv_file_upload). */
KIV_C_API int32_t KIV_CALL kiv_file_download_master(kiv_manager_t* manager, uint8_t station,
                                                    uint8_t master, const char* name,
                                                    const char* path, int32_t with_length_text);
/* Starts and stops the station's program; *pi_result (may be null) is 0xFF
 * when confirmed, else the station's refusal byte. */
KIV_C_API int32_t KIV_CALL kiv_start(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                     uint8_t* pi_result);
/* Stops the station's program (see kiv_start). */
KIV_C_API int32_t KIV_CALL kiv_stop(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                    uint8_t* pi_result);
/* A universal request, and a DE2 request (the library puts a 0x00 in front of
 * the parameters and counts it among them): parameter and data bytes in (together at most 254), the
 * answer's bytes out into answer (room for answer_capacity bytes; may be null
 * when 0), *answer_length (may be null) their number, which can exceed the
 * bytes copied. KIV_ANSWER_SIZE bytes always suffice. */
KIV_C_API int32_t KIV_CALL kiv_universal(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                         const uint8_t* parameters, uint32_t parameter_length,
                                         const uint8_t* data, uint32_t data_length, uint8_t* answer,
                                         uint32_t answer_capacity, uint32_t* answer_length);
/* A DE2 request (see kiv_universal). */
KIV_C_API int32_t KIV_CALL kiv_de2(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                   const uint8_t* parameters, uint32_t parameter_length,
                                   const uint8_t* data, uint32_t data_length, uint8_t* answer,
                                   uint32_t answer_capacity, uint32_t* answer_length);
/* The setup exchange: setup proposes, and on success holds the answer. */
KIV_C_API int32_t KIV_CALL kiv_associate(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                         kiv_association_t* setup);
/* The station's link status byte. */
KIV_C_API int32_t KIV_CALL kiv_fdl_status(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                          uint8_t* status);

/* --- HMI calls: the packed word ------------------------------------------------ */

/* Uploads the block name into a new buffer (*buffer, released with kiv_free)
 * of *length bytes; the packed word (result class << 16 | code). On failure
 * *buffer is null; a failed upload other than a station's refusal gives
 * (1, KIV_ERR_NO_BLOCK). */
KIV_C_API uint32_t KIV_CALL kiv_hmi_buffer_upload(kiv_manager_t* manager, uint8_t station,
                                                  uint8_t master, const char* name,
                                                  uint8_t** buffer, uint32_t* length);
/* Downloads length bytes into the block name, by the manager's download
 * type, with the 13-byte length text of kiv_download_target; the packed
 * word. A length of 99999999 or more: (1, KIV_ERR_DOWNLOAD_LENGTH). */
KIV_C_API uint32_t KIV_CALL kiv_hmi_buffer_download(kiv_manager_t* manager, uint8_t station,
                                                    uint8_t master, const char* name,
                                                    const uint8_t* buffer, uint32_t length);
/* Uploads the block name into the file at path; the packed word. */
KIV_C_API uint32_t KIV_CALL kiv_hmi_file_upload(kiv_manager_t* manager, uint8_t station,
                                                uint8_t master, const char* name, const char* path);
/* Downloads the file at path into the block name; the packed word. */
KIV_C_API uint32_t KIV_CALL kiv_hmi_file_download(kiv_manager_t* manager, uint8_t station,
                                                  uint8_t master, const char* name,
                                                  const char* path);
/* Asks the station for its link status: 0 when it answered; otherwise the
 * packed word like every kiv_hmi_* call, for example (1, KIV_ERR_NOT_CONNECTED)
 * = 0x10503 on a closed line, (1, KIV_ERR_MAX_POLL_TIMEOUTS) = 0x10107 for a
 * silent station, (8, KIV_ERR_TERMINATED) when terminated; kiv_last_error()
 * holds the whole code. Addresses of 0xFF are refused (1, 0xEF02). */
KIV_C_API uint32_t KIV_CALL kiv_hmi_ping(kiv_manager_t* manager, uint8_t station, uint8_t master);

#ifdef __cplusplus
}
#endif

#endif /* KIV_C_H */
