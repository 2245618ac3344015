// The modem dialogue of the manager against a scripted modem on a raw
// pseudo-terminal: the exact bytes of a session, responses found as
// substrings of what the modem says, the limit of the response buffer, the
// timeout event set by another thread while the modem chatters, and a line
// that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ConfigData.h"
#include "Event.h"
#include "KivErrors.h"
#include "KivManager.h"
#include "ScriptedModem.h"

namespace {

using modemtest::Reply;
using modemtest::ScriptedModem;
using std::chrono::milliseconds;

constexpr int kPort = 5;  // "COM6"

long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
}

class ModemDialogue : public ::testing::Test {
 protected:
  // The modem answers the n-th command with script[n]; every character is
  // awaited for connectTimeoutMs at most.
  void Start(std::vector<Reply> script, int32_t connectTimeoutMs = 300) {
    modem_ = std::make_unique<ScriptedModem>(std::move(script));
    ASSERT_TRUE(modem_->Ok());
    KivMapComPort(kPort, modem_->SlavePath().c_str());
    manager_.GetPointerToConfigData(&config_);
    config_->timing->idleSleep = 5;
    config_->timing->lockTimeout = 200;
    config_->timing->modemConnectTimeout = connectTimeoutMs;
    config_->timing->modemHangupTimeout = 500;
    config_->comConfig->portNumber = kPort;
    config_->comConfig->parityIndex = 0;  // a pseudo-terminal has no parity
    config_->comConfig->modem = true;
    std::strcpy(config_->comConfig->modemConfig->dialCommand, "ATD0123\r");
  }
  void TearDown() override {
    manager_.EndConnection();
    KivMapComPort(kPort, nullptr);
  }

  std::unique_ptr<ScriptedModem> modem_;
  CKivManager manager_;
  ConfigData* config_ = nullptr;
};

TEST_F(ModemDialogue, ASessionWritesInitDialEscapeAndHangUpAndNothingElse) {
  Start({Reply{{"AT&FE0X3\r\r\nO", "K\r\n"}}, Reply{{"\r\nCONNECT", " 115200\r\n"}}});
  ASSERT_EQ(manager_.EstablishConnection(), 0);
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  EXPECT_EQ(modem_->Received(), "AT&FE0X3\rATD0123\r");
  ASSERT_EQ(manager_.EndConnection(), 0);
  ASSERT_TRUE(modem_->WaitForCommands(4, 2000));
  // The hang-up command follows the escape sequence at once; no answer is
  // awaited after either.
  EXPECT_EQ(modem_->Received(), "AT&FE0X3\rATD0123\r+++\rATH0\r");
}

TEST_F(ModemDialogue, TheConfiguredTextsAreTheOnesUsed) {
  Start({Reply{{"\r\nREADY\r\n"}}, Reply{{"LINK UP 2400\r\n"}}});
  ModemConfigData& texts = *config_->comConfig->modemConfig;
  std::strcpy(texts.initCommand, "ATZ\r");
  std::strcpy(texts.okResponse, "READY");
  std::strcpy(texts.dialCommand, "ATDT55\r");
  std::strcpy(texts.connectResponse, "LINK UP");
  std::strcpy(texts.escapeSequence, "~~~\r");
  std::strcpy(texts.hangupCommand, "ATH\r");
  ASSERT_EQ(manager_.EstablishConnection(), 0);
  ASSERT_EQ(manager_.EndConnection(), 0);
  ASSERT_TRUE(modem_->WaitForCommands(4, 2000));
  EXPECT_EQ(modem_->Received(), "ATZ\rATDT55\r~~~\rATH\r");
}

// How the modem answers the initialisation and the dial, and how the dialogue
// ends.
struct Answering {
  const char* name;
  std::vector<std::string> toInit;
  std::vector<std::string> toDial;
  int result;
  uint32_t error;
  bool dialSent;
  std::string leftOnLine = "";  // received before the dialogue starts
};

void PrintTo(const Answering& a, std::ostream* os) {
  *os << a.name;
}

class ModemAnswering : public ModemDialogue, public ::testing::WithParamInterface<Answering> {};

TEST_P(ModemAnswering, EndsAsTheExpectedResponseComesOrDoesNot) {
  const Answering& a = GetParam();
  Start({Reply{a.toInit}, Reply{a.toDial}});
  if (!a.leftOnLine.empty()) modem_->Say(a.leftOnLine);
  EXPECT_EQ(manager_.EstablishConnection(), a.result);
  EXPECT_EQ(manager_.GetLastKivError(), a.error);
  EXPECT_EQ(modem_->Received(), a.dialSent ? "AT&FE0X3\rATD0123\r" : "AT&FE0X3\r");
  // Only a completed dialogue opens the line (EndConnection: 1 when not open).
  EXPECT_EQ(manager_.EndConnection(), a.result == 0 ? 0 : 1);
}

const std::string kNoise4093(4093, '.');

INSTANTIATE_TEST_SUITE_P(
    Responses, ModemAnswering,
    ::testing::Values(
        // Found anywhere in the collected text, also across reads.
        Answering{"EchoAndSplitResponses",
                  {"AT&FE0X3\r\r\nO", "K\r\n"},
                  {"RING\r\n", "CONN", "ECT 9600/ARQ\r\n"},
                  0,
                  0,
                  true},
        // Case-sensitive: "ok" is not "OK"; the dial is never sent.
        Answering{"LowerCaseOk",
                  {"\r\nok\r\n"},
                  {},
                  kiv::kResultBodyTimeout,
                  kiv::kErrReadTimeout,
                  false},
        // Only an answer to the dial completes it: not one that came with the
        // answer to the initialisation,
        Answering{"OkThenConnectToInit",
                  {"OK\r\nCONNECT\r\n"},
                  {},
                  kiv::kResultBodyTimeout,
                  kiv::kErrReadTimeout,
                  true},
        // nor what an earlier call left on the line before the dialogue began.
        Answering{"AnswersLeftFromAnEarlierCall",
                  {"OK\r\n"},
                  {},
                  kiv::kResultBodyTimeout,
                  kiv::kErrReadTimeout,
                  true,
                  "\r\nOK\r\n\r\nCONNECT 9600\r\n"},
        // The response buffer holds 4095 characters: "OK" as its last two fits,
        Answering{"OkAsCharacters4094And4095", {kNoise4093 + "OK"}, {"CONNECT\r\n"}, 0, 0, true},
        // one character later it does not.
        Answering{"OkAsCharacters4095And4096",
                  {kNoise4093 + ".OK"},
                  {"CONNECT\r\n"},
                  kiv::kResultBodyTimeout,
                  kiv::kErrReadTimeout,
                  false}),
    [](const ::testing::TestParamInfo<Answering>& p) { return std::string(p.param.name); });

// Answers to the dial that can only mean failure end its wait at once, with
// the code of a wait that ran out; other texts are collected like any.
struct DialAnswer {
  const char* name;
  const char* noCarrierResponse;  // nullptr: the default "NO CARRIER"
  std::vector<std::string> toDial;
  int result;
};

void PrintTo(const DialAnswer& a, std::ostream* os) {
  *os << a.name;
}

class ModemDialAnswer : public ModemDialogue, public ::testing::WithParamInterface<DialAnswer> {};

TEST_P(ModemDialAnswer, AFailureAnswerEndsTheDialAtOnce) {
  const DialAnswer& a = GetParam();
  Start({Reply{{"OK\r\n"}}, Reply{a.toDial}}, 3000);
  if (a.noCarrierResponse != nullptr)
    std::strcpy(config_->comConfig->modemConfig->noCarrierResponse, a.noCarrierResponse);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EstablishConnection(), a.result);
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(manager_.GetLastKivError(), a.result == 0 ? 0u : kiv::kErrReadTimeout);
  EXPECT_EQ(manager_.EndConnection(), a.result == 0 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ModemDialAnswer,
    ::testing::Values(
        DialAnswer{"NoCarrier", nullptr, {"\r\nNO CARRIER\r\n"}, kiv::kResultBodyTimeout},
        DialAnswer{"BusyInTwoReads", nullptr, {"\r\nBU", "SY\r\n"}, kiv::kResultBodyTimeout},
        DialAnswer{"NoDialtone", nullptr, {"\r\nNO DIALTONE\r\n"}, kiv::kResultBodyTimeout},
        DialAnswer{"ConfiguredNoCarrier", "LINE DROP", {"LINE DROP\r\n"}, kiv::kResultBodyTimeout},
        // With another text configured, "NO CARRIER" is just text.
        DialAnswer{"NoCarrierNotConfigured",
                   "LINE DROP",
                   {"NO CARRIER\r\n", "CONNECT\r\n"},
                   kiv::kResultOk},
        // An empty text is no answer at all.
        DialAnswer{"EmptyNoCarrier", "", {"RING\r\n", "CONNECT\r\n"}, kiv::kResultOk}),
    [](const ::testing::TestParamInfo<DialAnswer>& p) { return std::string(p.param.name); });

// A modem that drips one character of noise just before each character's
// time runs out cannot hold a wait for an answer beyond modemConnectTimeout
// in all, whether the wait is for the answer to the initialisation or to the
// dial. (Should the wait not end, the timeout event set after a few seconds
// ends it with 16.)
class ModemNoise : public ModemDialogue, public ::testing::WithParamInterface<bool> {};

TEST_P(ModemNoise, CannotHoldAWaitBeyondTheConnectTimeout) {
  const bool atDial = GetParam();
  const Reply noise{{"."}, 200, true};
  if (atDial) {
    Start({Reply{{"OK\r\n"}}, noise}, 300);
  } else {
    Start({noise}, 300);
  }
  std::promise<void> ended;
  std::thread backstop([done = ended.get_future()] {
    if (done.wait_for(std::chrono::seconds(3)) == std::future_status::timeout)
      KivAbandonModemDial();
  });
  const auto start = std::chrono::steady_clock::now();
  const int result = manager_.EstablishConnection();
  const long took = MsSince(start);
  ended.set_value();
  backstop.join();
  EXPECT_EQ(result, kiv::kResultBodyTimeout);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrReadTimeout);
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 1000);
  EXPECT_EQ(modem_->Received(), atDial ? "AT&FE0X3\rATD0123\r" : "AT&FE0X3\r");
}

INSTANTIATE_TEST_SUITE_P(Waits, ModemNoise, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "Dial" : "Initialisation");
                         });

// A response text of 99 characters against a modem that keeps repeating its
// start: the collected text is searched as it grows, without going over it
// again for every character, so the full buffer ends the wait promptly.
TEST_F(ModemDialogue, ALongResponseTextIsSearchedAsTheTextGrows) {
  Start({Reply{{std::string(4200, 'A')}}}, 2000);
  const std::string expected = std::string(98, 'A') + "B";
  std::strcpy(config_->comConfig->modemConfig->okResponse, expected.c_str());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EstablishConnection(), kiv::kResultBodyTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrReadTimeout);
}

// The timeout event, set by another thread of the host, abandons a dial that
// keeps the line busy with characters that never make up the response.
TEST_F(ModemDialogue, TheTimeoutEventEndsADialWhileTheModemChatters) {
  Start({Reply{{"OK\r\n"}}, Reply{{"RING\r\n"}, 10, true}}, 5000);
  kiv::platform::Event* timeout = kiv::platform::CreateNamedEvent("KivManager_TimeoutEvent", false);
  ASSERT_NE(timeout, nullptr);
  std::thread host([&] {
    // The dial is answered with a few rings first.
    modem_->WaitForSent(4 + 3 * 6, 5000);
    kiv::platform::SetEvent(timeout);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EstablishConnection(), kiv::kResultModemAbandoned);
  const auto took = std::chrono::steady_clock::now() - start;
  host.join();
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrMaxPolls);
  EXPECT_FALSE(kiv::platform::IsEventSet(timeout));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_EQ(manager_.EndConnection(), 1);  // the line did not open
  kiv::platform::CloseEvent(timeout);
}

// A write that cannot complete within modemConnectTimeout: 514, result 1.
TEST_F(ModemDialogue, AnInitCommandThatCannotBeWrittenFailsWithTheWriteTimeout) {
  Start({}, 300);
  modem_->SetDeaf(true);
  modem_->FillLine();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EstablishConnection(), kiv::kResultFailed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrWriteTimeout);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_EQ(manager_.EndConnection(), 1);
}

// Hanging up gives up after modemHangupTimeout when the escape cannot be
// written; the line is closed all the same.
TEST_F(ModemDialogue, AHangUpThatCannotBeWrittenEndsAfterTheHangUpTimeout) {
  Start({Reply{{"OK\r\n"}}, Reply{{"CONNECT\r\n"}}});
  config_->timing->modemHangupTimeout = 300;
  ASSERT_EQ(manager_.EstablishConnection(), 0);
  modem_->SetDeaf(true);
  modem_->FillLine();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EndConnection(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(2500));
  EXPECT_EQ(manager_.EndConnection(), 1);  // closed
}

// A line that goes away during the dial: the system's code, result 2.
TEST_F(ModemDialogue, ALineThatGoesAwayEndsTheDialWithTheSystemsCode) {
  Reply dial;
  dial.chunks = {"RING\r\n"};
  dial.closeLine = true;
  Start({Reply{{"OK\r\n"}}, dial}, 2000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager_.EstablishConnection(), kiv::kResultSystem);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  const uint32_t error = manager_.GetLastKivError();
  EXPECT_NE(error, 0u);
  EXPECT_TRUE(error < kiv::kErrWriteWait || error > kiv::kErrReadTimeout) << error;
  EXPECT_EQ(manager_.EndConnection(), 1);
}

}  // namespace
