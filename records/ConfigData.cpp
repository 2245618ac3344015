/*
 * Builds, copies and releases the tree of configuration records. The root constructor allocates
 * one timing, one port and one modem record and fills in the defaults, which the record
 * constructors alone do not give. Assignment goes down the same tree by value, so the records of
 * an existing tree keep their addresses. Atomics are copied one by one, which keeps each value
 * whole but not the record as a unit.
 */
#include "ConfigData.h"

#include <cstring>

namespace {

// Takes all 100 bytes, those behind the terminating zero included, so both sides must be full text
// fields.
void CopyText(char* target, const char* source) {
  std::memcpy(target, source, ModemConfigData::kTextSize);
}

void SetText(char* target, const char* text) {
  std::memset(target, 0, ModemConfigData::kTextSize);
  // strncpy writes no zero when the text reaches its limit, so byte 99 stays 0 from the memset. A
  // text of 120 characters is cut to its first 99.
  std::strncpy(target, text, ModemConfigData::kTextSize - 1);
}

}  // namespace

namespace {

// Every member, in the order of the record.
constexpr TimingValue TimingData::*kTimingMembers[] = {
    &TimingData::idleSleep,          &TimingData::lockTimeout,
    &TimingData::ackTimeout,         &TimingData::responseTimeout,
    &TimingData::pollInterval,       &TimingData::maxPolls,
    &TimingData::maxPollTimeouts,    &TimingData::maxRequestRepeats,
    &TimingData::maxResponseRepeats, &TimingData::bodyTimeout,
    &TimingData::spareTimeout,       &TimingData::sendTimeout,
    &TimingData::statusTimeout,      &TimingData::maxStatusTimeouts,
    &TimingData::modemStatusTimeout, &TimingData::modemResponseTimeout,
    &TimingData::modemPollInterval,  &TimingData::modemConnectTimeout,
    &TimingData::modemHangupTimeout};

}  // namespace

TimingData::TimingData() = default;  // every member starts at 0

TimingData::TimingData(const TimingData& other) {
  *this = other;
}

TimingData::~TimingData() = default;

TimingData& TimingData::operator=(const TimingData& other) {
  if (this == &other) return *this;
  // The table decides what is copied: a timing value missing from kTimingMembers would keep its
  // old value here, and 0 in a copy-constructed record.
  for (TimingValue TimingData::*member : kTimingMembers)
    (this->*member).store((other.*member).load());
  return *this;
}

ModemConfigData::ModemConfigData() : linkMode(0xFFFF) {}

ModemConfigData::ModemConfigData(const ModemConfigData& other) : linkMode(0) {
  *this = other;
}

ModemConfigData::~ModemConfigData() = default;

ModemConfigData& ModemConfigData::operator=(const ModemConfigData& other) {
  // Port records may share one modem record, so both sides can be the same object, and memcpy must
  // not get overlapping ranges.
  if (this == &other) return *this;
  linkMode.store(other.linkMode.load());
  CopyText(initCommand, other.initCommand);
  CopyText(dialCommand, other.dialCommand);
  CopyText(hangupCommand, other.hangupCommand);
  CopyText(escapeSequence, other.escapeSequence);
  CopyText(connectResponse, other.connectResponse);
  CopyText(okResponse, other.okResponse);
  CopyText(noCarrierResponse, other.noCarrierResponse);
  CopyText(spareText, other.spareText);
  return *this;
}

// The values are left as they are, like the record they stand for.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init,hicpp-member-init)
ComConfigData::ComConfigData() : modemConfig(nullptr) {}

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init,hicpp-member-init)
ComConfigData::ComConfigData(const ComConfigData& other) : modemConfig(other.modemConfig) {
  *this = other;
}

ComConfigData::~ComConfigData() = default;

ComConfigData& ComConfigData::operator=(const ComConfigData& other) {
  if (this == &other) return *this;
  portNumber = other.portNumber;
  baudRateIndex = other.baudRateIndex;
  stopBitsIndex = other.stopBitsIndex;
  byteSizeIndex = other.byteSizeIndex;
  parityIndex = other.parityIndex;
  modem.store(other.modem.load());
  // A record without a modem record takes other's pointer, null or not. If both have one, the
  // values are copied; if only other's is null, the own record stays unchanged.
  if (modemConfig == nullptr)
    modemConfig = other.modemConfig;
  else if (other.modemConfig != nullptr)
    *modemConfig = *other.modemConfig;  // a no-op for a shared record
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
  // Polls and pauses multiply: 1200 pauses of 10 ms make 12 s on a direct line, and 100 ms each
  // make 120 s on a modem line.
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
  // The port constructor leaves these unset. The indices select COM1, 115200 baud, one stop bit,
  // eight data bits and even parity.
  comConfig->portNumber = 0;
  comConfig->baudRateIndex = 4;
  comConfig->stopBitsIndex = 0;
  comConfig->byteSizeIndex = 1;
  comConfig->parityIndex = 2;
  comConfig->modem = false;
  comConfig->modemConfig = nullptr;

  auto* modem = new ModemConfigData();
  comConfig->modemConfig = modem;
  modem->linkMode = 1;
  SetText(modem->initCommand, "AT&FE0X3\r");
  // KIV_DIAL_NUMBER must expand to a string literal, since it is joined to its neighbours at
  // compile time.
  SetText(modem->dialCommand, "ATD" KIV_DIAL_NUMBER "\r");
  SetText(modem->hangupCommand, "ATH0\r");
  SetText(modem->escapeSequence, "+++\r");
  SetText(modem->connectResponse, "CONNECT");
  SetText(modem->okResponse, "OK");
  SetText(modem->noCarrierResponse, "NO CARRIER");
  SetText(modem->spareText, "");
}

ConfigData::~ConfigData() {
  delete timing;
  // The modem record is reached through the port record, whose destructor does not release it, so
  // it goes first.
  if (comConfig != nullptr) delete comConfig->modemConfig;
  delete comConfig;
}

ConfigData& ConfigData::operator=(const ConfigData& other) {
  if (this == &other) return *this;
  *timing = *other.timing;
  *comConfig = *other.comConfig;  // the modem record's values with it
  // Run state is taken over too: a terminateFlag of 1 in other becomes 1 here.
  jobListConfig = other.jobListConfig;
  fileProgress = other.fileProgress.load();
  terminateFlag = other.terminateFlag.load();
  return *this;
}
