// Configuration records of a link: ConfigData at the root, pointing to
// TimingData and ComConfigData, which points to ModemConfigData. All records are
// byte-packed and exported with constructor, destructor and assignment.
//
// Every time value is in milliseconds, every count a plain number. The worker
// thread reads the records at each point of use; fileProgress and
// terminateFlag pass between the host thread and the worker and are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "KivExport.h"

#pragma pack(push, 1)

struct KIV_API TimingData {
  int32_t idleSleep;             // worker pause when idle and after filing a job
  int32_t lockTimeout;           // wait for a job-list mutex
  int32_t ackTimeout;            // wait for the short acknowledgement
  int32_t responseTimeout;       // poll write/read timeout, direct line
  int32_t pollInterval;          // pause between polls, direct line
  int32_t maxPolls;              // polls for one awaited answer
  int32_t maxPollTimeouts;       // consecutive silent polls tolerated
  int32_t maxRequestRepeats;     // sends of an unacknowledged request
  int32_t maxResponseRepeats;    // sends of a master's answer (target-driven download)
  int32_t bodyTimeout;           // rest of an answer after its first four bytes
  int32_t spareTimeout;          // never read
  int32_t sendTimeout;           // write timeout of a request
  int32_t statusTimeout;         // one FDL status exchange, direct line
  int32_t maxStatusTimeouts;     // consecutive silent FDL status exchanges tolerated
  int32_t modemStatusTimeout;    // as statusTimeout, modem line
  int32_t modemResponseTimeout;  // as responseTimeout, modem line
  int32_t modemPollInterval;     // as pollInterval, modem line
  int32_t modemConnectTimeout;   // every write and awaited character while dialling
  int32_t modemHangupTimeout;    // every write while hanging up

  TimingData();  // all 19 members 0; the defaults come from ConfigData()
  TimingData(const TimingData&) = default;
  ~TimingData();
  TimingData& operator=(const TimingData& other);
};

struct KIV_API ModemConfigData {
  enum { kTextSize = 100 };
  int32_t linkMode;  // modem line only: 0 CRC mode, any other value plain mode
  char initCommand[kTextSize];
  char dialCommand[kTextSize];
  char hangupCommand[kTextSize];
  char escapeSequence[kTextSize];
  char connectResponse[kTextSize];
  char okResponse[kTextSize];
  char noCarrierResponse[kTextSize];
  char spareText[kTextSize];

  ModemConfigData();  // linkMode 0xFFFF, texts untouched
  ModemConfigData(const ModemConfigData&) = default;
  ~ModemConfigData();
  ModemConfigData& operator=(const ModemConfigData& other);
};

struct KIV_API ComConfigData {
  int32_t portNumber;     // zero-based: 0 opens "COM1"
  int32_t baudRateIndex;  // 0 9600, 1 19200, 2 38400, 3 57600, 4 115200
  int32_t stopBitsIndex;  // 0 one, 1 two
  int32_t byteSizeIndex;  // 0 seven, 1 eight data bits
  int32_t parityIndex;    // 0 none, 1 odd, 2 even
  bool modem;             // the line runs over a Hayes modem
  ModemConfigData* modemConfig;  // owned by the ConfigData that created it

  ComConfigData();  // members untouched
  // A copy points at the same modem record; ComConfigData never releases it.
  ComConfigData(const ComConfigData&) = default;
  ~ComConfigData();
  // Copies the values; the modemConfig pointer is left as it is, so no record
  // is ever owned twice.
  ComConfigData& operator=(const ComConfigData& other);
};

struct KIV_API JobListConfigData {
  uint32_t value;  // room for job-list configuration; never read

  JobListConfigData();
  JobListConfigData(const JobListConfigData&) = default;
  ~JobListConfigData();
  JobListConfigData& operator=(const JobListConfigData& other);
};

struct KIV_API ConfigData {
  TimingData* timing;          // owned
  ComConfigData* comConfig;    // owned, with its modemConfig
  uint32_t jobListConfig;      // never read
  std::atomic<int32_t> fileProgress;  // percent of the running transfer
  std::atomic<uint8_t> terminateFlag; // 1: terminate the running job

  ConfigData();  // the whole default tree
  ~ConfigData(); // deletes timing, then comConfig->modemConfig, then comConfig
  ConfigData(const ConfigData&) = delete;
  // Copies the values of the whole tree into this object's own records (a deep
  // copy); the pointers stay this object's, so no record is released twice.
  ConfigData& operator=(const ConfigData& other);
};

#pragma pack(pop)

// Selected values by the modem flag, read at the moment of use.
namespace kiv {
inline bool IsModemLine(const ConfigData* config) { return config->comConfig->modem; }
inline bool IsCrcMode(const ConfigData* config) {
  return config->comConfig->modem && config->comConfig->modemConfig->linkMode == 0;
}
}  // namespace kiv
