/*
 * Holds the configuration as a tree of records: the top one owns the timing and the port record,
 * and the port record owns the modem record. Building the top record allocates the whole tree and
 * fills in the defaults. Assignment copies values into the records the target already has, so no
 * two trees share one. Atomic members are loaded and stored singly, so a copy made while another
 * thread writes can mix old and new values.
 */
#include "ConfigData.h"

#include <cstring>

// Copies at most kTextSize - 1 characters and zeroes the rest, so the result is always terminated
// and a longer text is cut. Source must not be null or overlap target, because target is cleared
// before the copy.
void kiv::CopyModemText(char* target, const char* source) {
  const size_t length = strnlen(source, ModemConfigData::kTextSize - 1);
  std::memset(target, 0, ModemConfigData::kTextSize);
  std::memcpy(target, source, length);
}

TimingData::TimingData() = default;  // every member starts at 0

TimingData::TimingData(const TimingData& other) {
  *this = other;
}

TimingData::~TimingData() = default;

TimingData& TimingData::operator=(const TimingData& other) {
  if (this == &other) return *this;
// KIV_TIMING_VALUES applies this macro to its list of members, so a value added to that list is
// copied with no change here; cName goes unused.
#define KIV_COPY_TIMING(member, cName) member.store(other.member.load());
  KIV_TIMING_VALUES(KIV_COPY_TIMING)
#undef KIV_COPY_TIMING
  return *this;
}

ModemConfigData::ModemConfigData() : linkMode(0xFFFF) {}

// The 0 is only a start value; the assignment replaces it at once.
ModemConfigData::ModemConfigData(const ModemConfigData& other) : linkMode(0) {
  *this = other;
}

ModemConfigData::~ModemConfigData() = default;

ModemConfigData& ModemConfigData::operator=(const ModemConfigData& other) {
  // Needed for more than speed: CopyModemText clears its target first, so assigning a record to
  // itself would wipe its texts.
  if (this == &other) return *this;
  linkMode.store(other.linkMode.load());
  kiv::CopyModemText(initCommand, other.initCommand);
  kiv::CopyModemText(dialCommand, other.dialCommand);
  kiv::CopyModemText(hangupCommand, other.hangupCommand);
  kiv::CopyModemText(escapeSequence, other.escapeSequence);
  kiv::CopyModemText(connectResponse, other.connectResponse);
  kiv::CopyModemText(okResponse, other.okResponse);
  kiv::CopyModemText(noCarrierResponse, other.noCarrierResponse);
  kiv::CopyModemText(spareText, other.spareText);
  return *this;
}

// The values are left as they are, like the record they stand for.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init,hicpp-member-init)
ComConfigData::ComConfigData() : modemConfig(new ModemConfigData()) {}

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init,hicpp-member-init)
ComConfigData::ComConfigData(const ComConfigData& other)
    : modemConfig(new ModemConfigData(*other.modemConfig)) {
  *this = other;
}

ComConfigData::~ComConfigData() {
  delete modemConfig;
}

// The modem record is copied by value and the pointer stays, as sharing it would make both
// destructors delete the same record.
ComConfigData& ComConfigData::operator=(const ComConfigData& other) {
  if (this == &other) return *this;
  portNumber = other.portNumber;
  baudRateIndex = other.baudRateIndex;
  stopBitsIndex = other.stopBitsIndex;
  byteSizeIndex = other.byteSizeIndex;
  parityIndex = other.parityIndex;
  modem.store(other.modem.load());
  *modemConfig = *other.modemConfig;
  return *this;
}

JobListConfigData::JobListConfigData() = default;  // value left as it is
JobListConfigData::~JobListConfigData() = default;
JobListConfigData& JobListConfigData::operator=(const JobListConfigData& other) {
  value = other.value;
  return *this;
}

ConfigData::ConfigData()
    : timing(nullptr), comConfig(nullptr), jobListConfig(0), fileProgress(0), terminateFlag(0) {
  timing = new TimingData();
  timing->idleSleep = 100;
  timing->lockTimeout = 1000;
  timing->ackTimeout = 5000;
  timing->responseTimeout = 5000;
  timing->pollInterval = 10;
  timing->maxPolls = 1200;
  timing->maxPollTimeouts = 2;
  timing->maxRequestRepeats = 2;
  timing->maxResponseRepeats = 2;
  timing->bodyTimeout = 5000;
  timing->spareTimeout = 1000;
  timing->sendTimeout = 1000;
  timing->statusTimeout = 1000;
  timing->maxStatusTimeouts = 1;
  timing->modemStatusTimeout = 5000;
  timing->modemResponseTimeout = 15000;
  timing->modemPollInterval = 100;
  timing->modemConnectTimeout = 60000;
  timing->modemHangupTimeout = 60000;

  comConfig = new ComConfigData();
  comConfig->portNumber = 0;
  comConfig->baudRateIndex = 4;
  comConfig->stopBitsIndex = 0;
  comConfig->byteSizeIndex = 1;
  comConfig->parityIndex = 2;
  comConfig->modem = false;

  ModemConfigData* modem = comConfig->modemConfig;
  modem->linkMode = 1;
  kiv::CopyModemText(modem->initCommand, "AT&FE0X3\r");
  // KIV_DIAL_NUMBER must be a string literal, since the compiler joins the three pieces into one
  // command.
  kiv::CopyModemText(modem->dialCommand, "ATD" KIV_DIAL_NUMBER "\r");
  kiv::CopyModemText(modem->hangupCommand, "ATH0\r");
  kiv::CopyModemText(modem->escapeSequence, "+++\r");
  // The responses are stored without the carriage return that ends the commands above.
  kiv::CopyModemText(modem->connectResponse, "CONNECT");
  kiv::CopyModemText(modem->okResponse, "OK");
  kiv::CopyModemText(modem->noCarrierResponse, "NO CARRIER");
  kiv::CopyModemText(modem->spareText, "");
}

ConfigData::~ConfigData() {
  delete timing;
  delete comConfig;  // with its modem record
}

// Both sides have their records from construction, so nothing is allocated or freed here and
// pointers held to the target's records stay valid.
ConfigData& ConfigData::operator=(const ConfigData& other) {
  if (this == &other) return *this;
  *timing = *other.timing;
  *comConfig = *other.comConfig;  // the modem record's values with it
  jobListConfig = other.jobListConfig;
  fileProgress = other.fileProgress.load();
  terminateFlag = other.terminateFlag.load();
  return *this;
}
