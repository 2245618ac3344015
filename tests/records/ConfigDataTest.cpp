/*
 * Pins down the byte layout, default values and copy rules of the configuration records. The
 * static assertions fix sizes and offsets at compile time, so a changed layout stops the build
 * before a test can run. The tests build their own record trees, reach the timing, port and modem
 * records through the root's pointers, change a source, copy it and compare both sides. They share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

// Reads a member of a byte-packed record by value (gtest would bind a
// reference to it, which may be misaligned).
template <typename T>
T V(T value) {
  // For an array member T is deduced as a pointer, so V(m.initCommand) yields the address of the
  // text inside the record, not a copy of it.
  return value;
}

#include "ConfigData.h"

// Exact layout of the exported records.
constexpr size_t kPtr = sizeof(void*);
// Nineteen 4-byte members without gaps: the ninth starts at 8 * 4 = 32 and the last at 18 * 4 =
// 72.
static_assert(sizeof(TimingData) == 19 * 4);
static_assert(offsetof(TimingData, idleSleep) == 0);
static_assert(offsetof(TimingData, maxResponseRepeats) == 32);
static_assert(offsetof(TimingData, modemHangupTimeout) == 72);
static_assert(sizeof(ModemConfigData) == 4 + 8 * 100);
static_assert(offsetof(ModemConfigData, initCommand) == 4);
static_assert(offsetof(ModemConfigData, spareText) == 4 + 7 * 100);
static_assert(offsetof(ComConfigData, modem) == 20);
// The pointer follows the one-byte modem flag without padding, so it sits at an odd offset; this
// is the kind of member that must go through V.
static_assert(offsetof(ComConfigData, modemConfig) == 21);
static_assert(sizeof(ComConfigData) == 21 + kPtr);
static_assert(sizeof(JobListConfigData) == 4);
static_assert(offsetof(ConfigData, comConfig) == kPtr);
static_assert(offsetof(ConfigData, jobListConfig) == 2 * kPtr);
static_assert(offsetof(ConfigData, fileProgress) == 2 * kPtr + 4);
static_assert(offsetof(ConfigData, terminateFlag) == 2 * kPtr + 8);
// With 8-byte pointers the offsets are 8, 16, 20 and 24, and the final one-byte flag brings the
// size to 25.
static_assert(sizeof(ConfigData) == 2 * kPtr + 9);

TEST(ConfigData, DefaultTreeHoldsTheDefaults) {
  ConfigData config;
  const TimingData& t = *config.timing;
  const int expected[19] = {100,  1000, 5000, 5000, 10,   1200,  2,   2,     2,    5000,
                            1000, 1000, 1000, 1,    5000, 15000, 100, 60000, 60000};
  // The values are paired with the expected ones by position alone, so both lists must keep the
  // same order. A failure prints i + 1: "member 9" is maxResponseRepeats.
  const int actual[19] = {t.idleSleep,          t.lockTimeout,
                          t.ackTimeout,         t.responseTimeout,
                          t.pollInterval,       t.maxPolls,
                          t.maxPollTimeouts,    t.maxRequestRepeats,
                          t.maxResponseRepeats, t.bodyTimeout,
                          t.spareTimeout,       t.sendTimeout,
                          t.statusTimeout,      t.maxStatusTimeouts,
                          t.modemStatusTimeout, t.modemResponseTimeout,
                          t.modemPollInterval,  t.modemConnectTimeout,
                          t.modemHangupTimeout};
  for (int i = 0; i < 19; ++i) EXPECT_EQ(actual[i], expected[i]) << "member " << i + 1;

  const ComConfigData& c = *config.comConfig;
  EXPECT_EQ(V(c.portNumber), 0);
  EXPECT_EQ(V(c.baudRateIndex), 4);
  EXPECT_EQ(V(c.stopBitsIndex), 0);
  EXPECT_EQ(V(c.byteSizeIndex), 1);
  EXPECT_EQ(V(c.parityIndex), 2);
  EXPECT_FALSE(c.modem);
  const ModemConfigData& m = *c.modemConfig;
  EXPECT_EQ(m.linkMode.load(), 1);
  EXPECT_STREQ(V(m.initCommand), "AT&FE0X3\r");
  // The literals are joined at compile time, so KIV_DIAL_NUMBER must expand to a string literal.
  EXPECT_STREQ(V(m.dialCommand), "ATD" KIV_DIAL_NUMBER "\r");
  EXPECT_STREQ(V(m.hangupCommand), "ATH0\r");
  EXPECT_STREQ(V(m.escapeSequence), "+++\r");
  EXPECT_STREQ(V(m.connectResponse), "CONNECT");
  EXPECT_STREQ(V(m.okResponse), "OK");
  EXPECT_STREQ(V(m.noCarrierResponse), "NO CARRIER");
  EXPECT_STREQ(V(m.spareText), "");
  EXPECT_EQ(V(config.jobListConfig), 0u);
  EXPECT_EQ(config.fileProgress.load(), 0);
  EXPECT_EQ(config.terminateFlag.load(), 0);
}

TEST(ConfigData, MemberRecordsConstructedAlone) {
  TimingData timing;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&timing);
  // A timing record built alone is all zero bytes; the working defaults appear only in the one
  // reached through a ConfigData.
  for (size_t i = 0; i < sizeof(timing); ++i) EXPECT_EQ(bytes[i], 0) << i;
  ModemConfigData modem;
  // Differs from the 1 found in a default tree, so a modem record built alone does not carry the
  // tree's link mode.
  EXPECT_EQ(modem.linkMode.load(), 0xFFFF);
}

// Assignment copies the values deeply; each tree keeps and releases its own
// records (the sanitizers check that nothing is released twice).
TEST(ConfigData, AssignmentCopiesValuesNotRecords) {
  ConfigData source;
  // These values differ from the defaults (10, 0 and false), so an assignment that did nothing
  // would be noticed.
  source.timing->pollInterval = 7;
  source.comConfig->portNumber = 3;
  source.comConfig->modem = true;
  std::strcpy(source.comConfig->modemConfig->dialCommand, "ATD123\r");
  {
    ConfigData target;
    // Remembered before the assignment, because a copied pointer would give equal values and show
    // up only as a changed address.
    TimingData* ownTiming = target.timing;
    ModemConfigData* ownModem = target.comConfig->modemConfig;
    target = source;
    EXPECT_EQ(V(target.timing), ownTiming);
    EXPECT_EQ(V(target.comConfig->modemConfig), ownModem);
    EXPECT_EQ(target.timing->pollInterval.load(), 7);
    EXPECT_EQ(V(target.comConfig->portNumber), 3);
    EXPECT_TRUE(target.comConfig->modem);
    EXPECT_STREQ(V(target.comConfig->modemConfig->dialCommand), "ATD123\r");
  }
  ComConfigData copy = *source.comConfig;  // shares nothing it could release
  copy = *source.comConfig;
  // The target tree has been destroyed by now, so this read would touch freed memory if the two
  // had shared a timing record.
  EXPECT_EQ(source.timing->pollInterval.load(), 7);
}

// Assigning or copying a port record carries every field: the values, and
// the modem record's link mode and texts into the target's own modem record.
TEST(ConfigData, PortRecordCopiesCarryTheModemValues) {
  ConfigData source;
  ComConfigData& from = *source.comConfig;
  from.portNumber = 5;
  from.baudRateIndex = 1;
  from.stopBitsIndex = 1;
  from.byteSizeIndex = 0;
  from.parityIndex = 1;
  from.modem = true;
  from.modemConfig->linkMode = 0;
  std::strcpy(from.modemConfig->dialCommand, "ATD42\r");
  std::strcpy(from.modemConfig->spareText, "spare");

  ConfigData target;
  ModemConfigData* ownModem = target.comConfig->modemConfig;
  *target.comConfig = from;
  const ComConfigData copy(from);
  // The cast gives both list elements one type, which the braced list needs for deduction; the
  // loop then holds assignment and copy construction to the same expectations.
  for (const ComConfigData* c : {static_cast<const ComConfigData*>(target.comConfig), &copy}) {
    EXPECT_EQ(V(c->portNumber), 5);
    EXPECT_EQ(V(c->baudRateIndex), 1);
    EXPECT_EQ(V(c->stopBitsIndex), 1);
    EXPECT_EQ(V(c->byteSizeIndex), 0);
    EXPECT_EQ(V(c->parityIndex), 1);
    EXPECT_TRUE(c->modem);
    EXPECT_EQ(c->modemConfig->linkMode.load(), 0);
    EXPECT_STREQ(V(c->modemConfig->dialCommand), "ATD42\r");
    EXPECT_STREQ(V(c->modemConfig->spareText), "spare");
    // Never changed in the source, so this shows that default texts survive the copy too.
    EXPECT_STREQ(V(c->modemConfig->okResponse), "OK");
  }
  EXPECT_EQ(V(target.comConfig->modemConfig), ownModem);
  EXPECT_NE(V(copy.modemConfig), V(from.modemConfig));
  // Neither copy is tied to the source's texts.
  std::strcpy(from.modemConfig->dialCommand, "ATD7\r");
  EXPECT_STREQ(V(ownModem->dialCommand), "ATD42\r");
  EXPECT_STREQ(V(copy.modemConfig->dialCommand), "ATD42\r");
}

// What hosts do with copies of a port record: save and restore the settings,
// assign into a scratch copy, swap two lines, keep a copy beyond the tree it
// came from (this one was a heap-use-after-free under ASan).
TEST(ConfigData, PortRecordCopiesShareNoModemRecord) {
  // Returns an owning string, so the result does not depend on the record's later life.
  const auto dial = [](const ComConfigData& c) { return std::string(c.modemConfig->dialCommand); };
  ConfigData a;
  ConfigData b;
  std::strcpy(a.comConfig->modemConfig->dialCommand, "ATD1\r");
  std::strcpy(b.comConfig->modemConfig->dialCommand, "ATD2\r");

  const ComConfigData saved(*a.comConfig);
  std::strcpy(a.comConfig->modemConfig->dialCommand, "ATD9\r");
  EXPECT_EQ(dial(saved), "ATD1\r");
  *a.comConfig = saved;
  EXPECT_EQ(dial(*a.comConfig), "ATD1\r");

  ComConfigData scratch(*a.comConfig);
  scratch = *b.comConfig;
  EXPECT_EQ(dial(scratch), "ATD2\r");
  EXPECT_EQ(dial(*a.comConfig), "ATD1\r");

  // The swap goes through a temporary copy. If that merely pointed at a's modem record, writing
  // "ATD2" into a would change it as well, and b would end with "ATD2" instead of "ATD1".
  std::swap(*a.comConfig, *b.comConfig);
  EXPECT_EQ(dial(*a.comConfig), "ATD2\r");
  EXPECT_EQ(dial(*b.comConfig), "ATD1\r");

  auto first = std::make_unique<ConfigData>();
  std::strcpy(first->comConfig->modemConfig->dialCommand, "ATD5\r");
  const ComConfigData kept(*first->comConfig);
  // Destroys the source tree before the kept copy is read, so the text below can only come from
  // the copy's own modem record.
  first.reset();
  ConfigData second;
  *second.comConfig = kept;
  EXPECT_EQ(dial(*second.comConfig), "ATD5\r");
}

// One rule for every modem text: at most 99 characters, always terminated.
TEST(ConfigData, ModemTextsAreCutAndTerminated) {
  ModemConfigData from;
  // Fills the whole array, so this text must not be read as a string; the assignment has to stop
  // after 99 characters and write the terminator itself.
  std::memset(from.dialCommand, 'x', sizeof from.dialCommand);  // no terminator
  ModemConfigData to;
  to = from;
  EXPECT_EQ(std::string(V(to.dialCommand)), std::string(99, 'x'));
  char text[ModemConfigData::kTextSize];
  // The filler makes the last check meaningful: a copy that ended after "AT\r" and its terminator
  // would pass the string comparison but leave 'y' in the last byte.
  std::memset(text, 'y', sizeof text);
  kiv::CopyModemText(text, "AT\r");
  EXPECT_STREQ(text, "AT\r");
  EXPECT_EQ(text[sizeof text - 1], '\0');
}
