// Configuration records of a link: ConfigData at the root, pointing to
// TimingData and ComConfigData, which points to ModemConfigData. All records are
// byte-packed and exported with constructor, destructor and assignment.
//
// Every time value is in milliseconds, every count a plain number. The worker
// thread reads the records at each point of use; the timing values, the modem
// flag and link mode, fileProgress and terminateFlag pass between the host
// thread and the worker and are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "KivExport.h"

#pragma pack(push, 1)

// One timing value. The host may change a value in place while the line is
// open (GetPointerToConfigData, SetTimeout) and the worker reads it at its next
// use, so each value is an atomic 32-bit integer: it reads and assigns like an
// int32_t and has the same size and offset.
using TimingValue = std::atomic<int32_t>;

// The 19 timing values in the order of the record, each with the name of the
// C interface's field beside it: the one list every copy of the values goes by.
#define KIV_TIMING_VALUES(X)                      \
  X(idleSleep, idle_sleep)                        \
  X(lockTimeout, lock_timeout)                    \
  X(ackTimeout, ack_timeout)                      \
  X(responseTimeout, response_timeout)            \
  X(pollInterval, poll_interval)                  \
  X(maxPolls, max_polls)                          \
  X(maxPollTimeouts, max_poll_timeouts)           \
  X(maxRequestRepeats, max_request_repeats)       \
  X(maxResponseRepeats, max_response_repeats)     \
  X(bodyTimeout, body_timeout)                    \
  X(spareTimeout, spare_timeout)                  \
  X(sendTimeout, send_timeout)                    \
  X(statusTimeout, status_timeout)                \
  X(maxStatusTimeouts, max_status_timeouts)       \
  X(modemStatusTimeout, modem_status_timeout)     \
  X(modemResponseTimeout, modem_response_timeout) \
  X(modemPollInterval, modem_poll_interval)       \
  X(modemConnectTimeout, modem_connect_timeout)   \
  X(modemHangupTimeout, modem_hangup_timeout)

// Every timeout, pause and retry limit of the protocol: ms or counts.
struct KIV_API TimingData {
  TimingValue idleSleep{0};             // worker pause when idle and after filing a job
  TimingValue lockTimeout{0};           // wait for a job-list mutex
  TimingValue ackTimeout{0};            // wait for the short acknowledgement
  TimingValue responseTimeout{0};       // poll write/read timeout, direct line
  TimingValue pollInterval{0};          // pause between polls, direct line
  TimingValue maxPolls{0};              // polls for one awaited answer
  TimingValue maxPollTimeouts{0};       // consecutive silent polls tolerated
  TimingValue maxRequestRepeats{0};     // sends of an unacknowledged request
  TimingValue maxResponseRepeats{0};    // sends of a master's answer (target-driven download)
  TimingValue bodyTimeout{0};           // rest of an answer after its first four bytes
  TimingValue spareTimeout{0};          // never read
  TimingValue sendTimeout{0};           // write timeout of a request
  TimingValue statusTimeout{0};         // one FDL status exchange, direct line
  TimingValue maxStatusTimeouts{0};     // consecutive silent FDL status exchanges tolerated
  TimingValue modemStatusTimeout{0};    // as statusTimeout, modem line
  TimingValue modemResponseTimeout{0};  // as responseTimeout, modem line
  TimingValue modemPollInterval{0};     // as pollInterval, modem line
  TimingValue modemConnectTimeout{0};   // each write, and each answer in all, while dialling
  TimingValue modemHangupTimeout{0};    // every write while hanging up

  TimingData();                         // all 19 members 0; the defaults come from ConfigData()
  TimingData(const TimingData& other);  // every value
  ~TimingData();
  TimingData& operator=(const TimingData& other);  // every value
};

// The Hayes modem dialogue: its command and answer texts and the link mode.
struct KIV_API ModemConfigData {
  enum { kTextSize = 100 };
  // Modem line only: 0 CRC mode, any other value plain mode. Read by the
  // worker at every frame; the host may change it on an open line.
  std::atomic<int32_t> linkMode;
  char initCommand[kTextSize];
  char dialCommand[kTextSize];
  char hangupCommand[kTextSize];
  char escapeSequence[kTextSize];
  char connectResponse[kTextSize];
  char okResponse[kTextSize];
  char noCarrierResponse[kTextSize];
  char spareText[kTextSize];

  ModemConfigData();  // linkMode 0xFFFF, texts untouched
  // linkMode and all eight texts, each by kiv::CopyModemText.
  ModemConfigData(const ModemConfigData& other);
  ~ModemConfigData();
  ModemConfigData& operator=(const ModemConfigData& other);  // as the copy
};

// The serial port's settings, as indices into the tables of the line, and the
// modem record of the line. Every ComConfigData owns one modem record of its
// own, allocated by its constructor and released by its destructor; the
// pointer to it never changes. A copy holds a modem record of its own with the
// source's values: no ComConfigData writes through or releases another's.
struct KIV_API ComConfigData {
  int32_t portNumber;     // zero-based: 0 opens "COM1"
  int32_t baudRateIndex;  // 0 9600, 1 19200, 2 38400, 3 57600, 4 115200
  int32_t stopBitsIndex;  // 0 one, 1 two
  int32_t byteSizeIndex;  // 0 seven, 1 eight data bits
  int32_t parityIndex;    // 0 none, 1 odd, 2 even
  // The line runs over a Hayes modem. Read by the worker at every frame; the
  // host may change it on an open line.
  std::atomic<bool> modem;
  // Owned; hosts and the library read and change the modem settings through it.
  ModemConfigData* const modemConfig;

  // The port values are left untouched; the modem record is new (link mode
  // 0xFFFF, texts untouched).
  ComConfigData();
  // Every port value, and a new modem record with the link mode and texts of
  // other's.
  ComConfigData(const ComConfigData& other);
  ~ComConfigData();  // releases the modem record
  // Every port value, and other's link mode and texts copied into this
  // record's own modem record.
  ComConfigData& operator=(const ComConfigData& other);
};

// Room the configuration root reserves; nothing uses it.
struct KIV_API JobListConfigData {
  uint32_t value;  // room for job-list configuration; never read

  JobListConfigData();
  JobListConfigData(const JobListConfigData&) = default;  // copies the reserved bytes
  ~JobListConfigData();
  JobListConfigData& operator=(const JobListConfigData& other);  // copies the reserved bytes
};

// The root of the configuration tree: timing, serial port (with its modem
// record) and the reserved job-list record, each owned by the root.
struct KIV_API ConfigData {
  TimingData* timing;                  // owned
  ComConfigData* comConfig;            // owned, with its modemConfig
  uint32_t jobListConfig;              // never read
  std::atomic<int32_t> fileProgress;   // percent of the running transfer
  std::atomic<uint8_t> terminateFlag;  // 1: terminate the running job

  ConfigData();   // the whole default tree
  ~ConfigData();  // deletes timing, then comConfig with its modem record
  ConfigData(const ConfigData&) = delete;
  // Copies the values of the whole tree into this object's own records (a deep
  // copy); the pointers stay this object's, so no record is released twice.
  ConfigData& operator=(const ConfigData& other);
};

#pragma pack(pop)

namespace kiv {
// Copies a modem text: at most ModemConfigData::kTextSize - 1 characters of
// source, the rest of target zero-filled, so the copy is always terminated.
// Every copy of a modem text (records, manager, C interface) goes by this rule.
KIV_API void CopyModemText(char* target, const char* source);
}  // namespace kiv

// The line's settings as ComConfigData's indices select them, and the range of
// its port numbers: the one table the library, its C interface and the tools
// go by.
namespace kiv {
// Baud rates by baudRateIndex.
inline constexpr uint32_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200};
// Number of entries of kBaudRates.
inline constexpr int kBaudRateCount = static_cast<int>(sizeof kBaudRates / sizeof kBaudRates[0]);
// Port numbers 0 to kPortNumberLimit - 1 name COM1 to COM99.
inline constexpr int32_t kPortNumberLimit = 99;

// The baudRateIndex of a baud rate; -1 for a rate the line cannot take.
constexpr int BaudRateIndex(uint32_t baudRate) {
  for (int i = 0; i < kBaudRateCount; ++i)
    if (kBaudRates[i] == baudRate) return i;
  return -1;
}
// True for a port number that names one of COM1 to COM99.
constexpr bool ValidPortNumber(int32_t portNumber) {
  return portNumber >= 0 && portNumber < kPortNumberLimit;
}
}  // namespace kiv

// Selected values by the modem flag, read at the moment of use.
namespace kiv {
// True on a modem line.
inline bool IsModemLine(const ConfigData* config) {
  return config->comConfig->modem;
}
// True on a modem line in CRC mode (link mode 0).
inline bool IsCrcMode(const ConfigData* config) {
  return config->comConfig->modem && config->comConfig->modemConfig->linkMode == 0;
}
}  // namespace kiv
