// The C interface against the simulated station on a pseudo-terminal, and its
// boundary: null arguments, codes, configuration records.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CHostScenario.h"
#include "COpenFailures.h"
#include "ConfigData.h"
#include "KivErrors.h"
#include "Ser2netProcess.h"
#include "SimLine.h"
#include "SystemError.h"
#include "kiv_c.h"

namespace {

using kivsim::Fault;
using kivsim::FaultKind;
using kivtest::Bytes;

// The same ten bytes as the C scenario's known item: item_spec, address_length 8, then the eight
// address bytes. Both must change together, or step 3 of the scenario finds no variable at the
// station.
const Bytes kKnownItem = {0x12, 0x08, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00, 0x84, 0x00};

// Leaves the port closed, so that the handle under test opens it through the C interface. Tests
// that have to catch a transfer while it runs give a paceBaud to make it last.
kivtest::LineOptions Unopened(uint32_t paceBaud = 0) {
  kivtest::LineOptions options;
  options.openPort = false;
  options.station.paceBaud = paceBaud;
  return options;
}

// A handle with the line's fast timing, opened on the simulated station.
class Handle {
 public:
  // Only prepares the configuration, so a test can set callbacks or make calls on a closed line
  // before Open. The defaults fill the whole record and so must come before the line's port number
  // and timing. A constructor cannot use ASSERT_EQ, which returns a value-less return, hence
  // EXPECT_EQ.
  explicit Handle(kivtest::SimLine& line) {
    EXPECT_EQ(kiv_create(&m_), 0);
    kiv_default_config(&config_);
    config_.port_number = line.portNumber();
    const TimingData& fast = *line.config()->timing;
    config_.timing.idle_sleep = fast.idleSleep;
    config_.timing.ack_timeout = fast.ackTimeout;
    config_.timing.response_timeout = fast.responseTimeout;
    config_.timing.poll_interval = fast.pollInterval;
    config_.timing.body_timeout = fast.bodyTimeout;
    config_.timing.send_timeout = fast.sendTimeout;
    config_.timing.status_timeout = fast.statusTimeout;
  }
  // In the tests the Handle is declared after its SimLine, so it is destroyed first and the
  // simulated line outlives the manager that uses it.
  ~Handle() { kiv_destroy(m_); }
  // A copy would destroy the same manager a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  int32_t Open() { return kiv_open(m_, &config_); }
  kiv_manager_t* get() const { return m_; }
  // Changes made through this reference reach the manager only with a later Open or an explicit
  // kiv_set_config or kiv_set_timing.
  kiv_config_t& config() { return config_; }

 private:
  kiv_manager_t* m_ = nullptr;
  kiv_config_t config_{};
};

// Splits the flat form the station uses into the C record. The input needs its two leading bytes,
// and the rest must fit the address field: for kKnownItem 10 - 2 = 8 bytes are copied.
kiv_var_item_t Item(const Bytes& bytes) {
  kiv_var_item_t item{};
  item.item_spec = bytes[0];
  item.address_length = bytes[1];
  std::memcpy(item.address, bytes.data() + 2, bytes.size() - 2);
  return item;
}

TEST(CInterface, HostSessionWrittenInC) {
  kivtest::SimLine line(Unopened(19200));
  ASSERT_TRUE(line.Ready()) << line.Error();
  // The scenario's first read expects exactly this value, so it has to be in place before the
  // session starts.
  line.station().SetVar(kKnownItem, {0x12, 0x34, 0x56, 0x78});
  char message[256];
  EXPECT_EQ(kiv_chost_scenario(line.portNumber(), message), 0) << message;
  // A missing block counts as one of size 0, so it fails the comparison instead of throwing.
  EXPECT_EQ(line.station().GetBlock({'C', 'H', 'O', 'S', 'T', '2'}).value_or(Bytes{}).size(), 40u);
  // Step 11 of the scenario terminates a download from its callback; the station's own count shows
  // that the abort reached it and was not just a result given to the host.
  EXPECT_GE(line.station().Transfers().msAborts, 1u);
  EXPECT_NO_VIOLATIONS(line);
}

// A host written in C learns why a port could not be opened (a missing
// device, nothing listening, an unknown host) apart from the library's codes,
// and a change of settings whose reopen fails says so and leaves the line
// closed with the settings it had.
TEST(CInterface, AFailedOpenGivesTheSystemsCodeApart) {
  kivtest::SimLine line(Unopened());
  ASSERT_TRUE(line.Ready()) << line.Error();
  line.station().SetVar(kKnownItem, {0x12, 0x34, 0x56, 0x78});
  const uint16_t free = kivtest::FreeLoopbackPort();
  ASSERT_NE(free, 0);
  // The second case keeps a pointer into this string, so the string has to live until the call
  // with the cases has returned. Nothing listens on the port just found free, which makes the
  // connection fail with ECONNREFUSED.
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(free);
  const kiv_chost_open_case cases[] = {
      {40, "/dev/kiv-no-such-device", ENOENT, 0xFFFFFFFFu},
      {41, refused.c_str(), ECONNREFUSED, 0xFFFFFFFFu},
      // No such name, or no name server to ask: a resolver code either way.
      {42, "tcp://station.invalid:4001", 0x80000000u, 0x80000000u},
  };
  char message[256];
  EXPECT_EQ(kiv_chost_open_failures(line.portNumber(), cases, 3, message), 0) << message;
  EXPECT_NO_VIOLATIONS(line);
}

// A system code shares its number with a library code; its own text call
// never names it as one.
TEST(CInterface, SystemCodesHaveTheirOwnText) {
  EXPECT_STREQ(kiv_error_name(1), "TERMINATED");
  EXPECT_STREQ(kiv_system_error_text(ENOENT), std::strerror(ENOENT));
  EXPECT_STREQ(kiv_system_error_text(1), std::strerror(1));
  // Without a handle there is no open error to report, so the answer is 0, unlike kiv_last_error,
  // which gives KIV_ERR_INVALID_ARGUMENT for a null handle.
  EXPECT_EQ(kiv_open_error(nullptr), 0u);
}

// A failed job: its result class, its code and the texts for both.
struct FailedJob {
  const char* name;
  Fault fault;
  int32_t result;
  uint32_t code;
  // The two error bytes the station sent; both are 0 in a row where the failure was found on the
  // host's side and the station refused nothing.
  uint8_t errorClass;
  uint8_t errorCode;
};

// GoogleTest prints a parameter with this operator in its messages; without it the record would
// appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const FailedJob& c) {
  return out << c.name;
}

class CFailedJob : public ::testing::TestWithParam<FailedJob> {};

// Runs one read into a prepared fault, compares all that the C interface tells about it, then
// repeats the read without a fault to show that the failure left nothing behind on the line or in
// the handle.
TEST_P(CFailedJob, GivesItsCodeAndText) {
  const FailedJob& c = GetParam();
  kivtest::SimLine line(Unopened());
  ASSERT_TRUE(line.Ready()) << line.Error();
  line.station().SetVar(kKnownItem, {1, 2, 3, 4});
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  // Added only after the open, so it meets the read below. It is used up by that read: the second
  // one at the end of the test has to succeed.
  line.station().AddFault(c.fault);

  const kiv_var_item_t item = Item(kKnownItem);
  kiv_var_value_t value{};
  value.byte_count = 77;  // stale: a failed read leaves no value behind
  EXPECT_EQ(kiv_read_vars(h.get(), 2, 0, &item, 1, &value), c.result);
  EXPECT_EQ(value.byte_count, 0u);
  EXPECT_EQ(kiv_last_error(h.get()), c.code);
  // Neither row expects 0xEE, so a byte the call did not write would be noticed, also in the row
  // that expects zeros.
  uint8_t errorClass = 0xEE;
  uint8_t errorCode = 0xEE;
  EXPECT_EQ(kiv_station_error(h.get(), &errorClass, &errorCode), 0);
  EXPECT_EQ(errorClass, c.errorClass);
  EXPECT_EQ(errorCode, c.errorCode);

  // The text for -1 stands for a class the library does not know, so a different text means that
  // this class has one of its own.
  EXPECT_STRNE(kiv_result_text(c.result), kiv_result_text(-1));
  if (c.code != 0) {
    EXPECT_STREQ(kiv_error_text(c.code), kiv::KivErrorText(c.code));
    EXPECT_STREQ(kiv_error_name(c.code), kiv::KivErrorName(c.code));
  }
  // The line is usable again.
  EXPECT_EQ(kiv_read_vars(h.get(), 2, 0, &item, 1, &value), 0);
  EXPECT_EQ(kiv_last_error(h.get()), 0u);
  EXPECT_NO_VIOLATIONS(line);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, CFailedJob,
    ::testing::Values(FailedJob{"protocol_id", Fault::Of(FaultKind::kBadProtocolId),
                                KIV_RESULT_FAILED, KIV_ERR_PROTOCOL_ID, 0, 0},
                      FailedJob{"refused", Fault::Error(0x85, 0x03), KIV_RESULT_REFUSED,
                                KIV_ERR_STATION_REFUSED, 0x85, 0x03}),
    [](const ::testing::TestParamInfo<FailedJob>& p) { return std::string(p.param.name); });

struct Events {
  std::vector<int32_t> progress;
  std::vector<int32_t> done;
  int messages = 0;
  // A percentage ends at 100, so the default of 101 lets every transfer run to its end.
  int32_t stopAt = 101;  // terminate once the percent reaches this
};

// Keeps DONE apart from the other events, which are all stored as percentages. The tests look at
// the vectors after the job call has returned, when nothing is added any more.
int32_t KIV_CALL RecordEvent(void* user, int32_t event, int32_t value) {
  auto* events = static_cast<Events*>(user);
  if (event == KIV_EVENT_DONE) {
    events->done.push_back(value);
    return 0;
  }
  events->progress.push_back(value);
  return value >= events->stopAt ? 1 : 0;
}

// Shares the Events record with RecordEvent, so one object shows what both handlers received.
void KIV_CALL CountMessage(void* user, const kiv_host_message_t* message) {
  auto* events = static_cast<Events*>(user);
  if (message != nullptr) ++events->messages;
}

TEST(CInterface, CallbackSeesProgressAndCompletionAndMessagesReachTheHandler) {
  kivtest::SimLine line(Unopened(38400));
  ASSERT_TRUE(line.Ready()) << line.Error();
  Bytes block(3000);
  // Counts up and starts again at 0 after each 256 bytes, so lost or swapped pieces of the upload
  // would show in the comparison.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  line.station().SetBlock({'B', 'L', 'K'}, block);
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  Events events;
  ASSERT_EQ(kiv_set_callback(h.get(), RecordEvent, &events), 0);
  ASSERT_EQ(kiv_set_message_handler(h.get(), CountMessage, &events), 0);

  uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(kiv_upload(h.get(), 2, 0, "BLK", &data, &length), 0) << kiv_last_error(h.get());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data, data + length), block);
  kiv_free(data);
  // Exactly one DONE, with result class 0; a second one would make the vectors differ.
  EXPECT_EQ(events.done, std::vector<int32_t>{0});
  ASSERT_FALSE(events.progress.empty());
  EXPECT_EQ(events.progress.back(), 100);
  // The final 100 alone would not prove reporting during the transfer, so at least one value from
  // 1 to 99 has to be among the reports.
  bool partial = false;
  for (int32_t p : events.progress) partial = partial || (p > 0 && p < 100);
  EXPECT_TRUE(partial);
  // On POSIX every pass of the wait hands the handler one message.
  EXPECT_GT(events.messages, 0);

  // A job that is not a transfer reports no progress of the one before.
  events = Events{};
  uint8_t status = 0;
  EXPECT_EQ(kiv_fdl_status(h.get(), 2, 0, &status), 0);
  // Reports of 0, or none, are both accepted; a 100 left over from the upload would fail here.
  for (int32_t p : events.progress) EXPECT_EQ(p, 0);
  EXPECT_EQ(events.done, std::vector<int32_t>{0});
  EXPECT_NO_VIOLATIONS(line);
}

// Every function with a null handle, and with a handle but a null pointer
// where one is needed: result class 1 (or the packed word), no crash.
TEST(CInterface, NullHandleOrPointerGivesAResultCode) {
  using Call = std::function<uint32_t(kiv_manager_t*)>;
  // The rows below capture these variables by reference, so they have to outlive the table. They
  // serve as valid arguments, so that in each call only the handle or the one null pointer can be
  // the cause of the refusal.
  uint8_t byte = 0;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  kiv_config_t config{};
  kiv_timing_t timing{};
  kiv_var_item_t item{};
  kiv_var_value_t value{};
  kiv_association_t setup{};
  // Most functions return int32_t and the kiv_hmi_ calls uint32_t; the cast lets both kinds share
  // one Call type.
  const auto u = [](int32_t r) { return static_cast<uint32_t>(r); };
  struct Row {
    const char* name;
    Call nullHandle;
    // An empty function tests as false, which is how the loop skips this half of the row.
    Call nullPointer;  // empty: the function takes no pointer of its own
  };
  const std::vector<Row> rows = {
      {"open", [&](kiv_manager_t* m) { return u(kiv_open(m, &config)); }, {}},
      {"close", [&](kiv_manager_t* m) { return u(kiv_close(m)); }, {}},
      {"set_com_config",
       [&](kiv_manager_t* m) { return u(kiv_set_com_config(m, 0, 0, 0, 1, 0, 0)); },
       {}},
      {"get_config", [&](kiv_manager_t* m) { return u(kiv_get_config(m, &config)); },
       [&](kiv_manager_t* m) { return u(kiv_get_config(m, nullptr)); }},
      {"set_config", [&](kiv_manager_t* m) { return u(kiv_set_config(m, &config)); },
       [&](kiv_manager_t* m) { return u(kiv_set_config(m, nullptr)); }},
      {"set_timing", [&](kiv_manager_t* m) { return u(kiv_set_timing(m, &timing)); },
       [&](kiv_manager_t* m) { return u(kiv_set_timing(m, nullptr)); }},
      {"set_timeout", [&](kiv_manager_t* m) { return u(kiv_set_timeout(m, 100)); }, {}},
      {"set_download_type", [&](kiv_manager_t* m) { return u(kiv_set_download_type(m, 0)); }, {}},
      {"station_error",
       [&](kiv_manager_t* m) { return u(kiv_station_error(m, &byte, &byte)); },
       {}},
      {"terminate", [&](kiv_manager_t* m) { return u(kiv_terminate(m)); }, {}},
      {"set_callback",
       [&](kiv_manager_t* m) { return u(kiv_set_callback(m, nullptr, nullptr)); },
       {}},
      {"set_message_handler",
       [&](kiv_manager_t* m) { return u(kiv_set_message_handler(m, nullptr, nullptr)); },
       {}},
      {"read_vars", [&](kiv_manager_t* m) { return u(kiv_read_vars(m, 2, 0, &item, 1, &value)); },
       [&](kiv_manager_t* m) { return u(kiv_read_vars(m, 2, 0, &item, 1, nullptr)); }},
      {"write_vars",
       [&](kiv_manager_t* m) {
         return u(kiv_write_vars(m, 2, 0, &item, &value, 1, nullptr, nullptr));
       },
       [&](kiv_manager_t* m) {
         return u(kiv_write_vars(m, 2, 0, nullptr, &value, 1, nullptr, nullptr));
       }},
      {"upload", [&](kiv_manager_t* m) { return u(kiv_upload(m, 2, 0, "B", &buffer, &length)); },
       [&](kiv_manager_t* m) { return u(kiv_upload(m, 2, 0, "B", nullptr, &length)); }},
      {"download_target",
       [&](kiv_manager_t* m) { return u(kiv_download_target(m, 2, 0, "B", &byte, 1, nullptr, 0)); },
       [&](kiv_manager_t* m) {
         return u(kiv_download_target(m, 2, 0, "B", nullptr, 1, nullptr, 0));
       }},
      {"download_master",
       [&](kiv_manager_t* m) { return u(kiv_download_master(m, 2, 0, "B", &byte, 1, nullptr, 0)); },
       [&](kiv_manager_t* m) {
         return u(kiv_download_master(m, 2, 0, nullptr, &byte, 1, nullptr, 0));
       }},
      {"file_upload", [&](kiv_manager_t* m) { return u(kiv_file_upload(m, 2, 0, "B", "/tmp/x")); },
       [&](kiv_manager_t* m) { return u(kiv_file_upload(m, 2, 0, "B", nullptr)); }},
      {"file_download_target",
       [&](kiv_manager_t* m) { return u(kiv_file_download_target(m, 2, 0, "B", "/tmp/x", 1)); },
       [&](kiv_manager_t* m) {
         return u(kiv_file_download_target(m, 2, 0, nullptr, "/tmp/x", 1));
       }},
      {"file_download_master",
       [&](kiv_manager_t* m) { return u(kiv_file_download_master(m, 2, 0, "B", "/tmp/x", 0)); },
       [&](kiv_manager_t* m) { return u(kiv_file_download_master(m, 2, 0, "B", nullptr, 0)); }},
      {"start", [&](kiv_manager_t* m) { return u(kiv_start(m, 2, 0, &byte)); }, {}},
      {"stop", [&](kiv_manager_t* m) { return u(kiv_stop(m, 2, 0, nullptr)); }, {}},
      {"universal",
       [&](kiv_manager_t* m) {
         return u(kiv_universal(m, 2, 0, &byte, 1, nullptr, 0, nullptr, 0, nullptr));
       },
       [&](kiv_manager_t* m) {
         return u(kiv_universal(m, 2, 0, nullptr, 1, nullptr, 0, nullptr, 0, nullptr));
       }},
      {"de2",
       [&](kiv_manager_t* m) {
         return u(kiv_de2(m, 2, 0, &byte, 1, nullptr, 0, nullptr, 0, nullptr));
       },
       [&](kiv_manager_t* m) {
         // The null pointer comes with a length of 3, so the call announces bytes that it does not
         // give.
         return u(kiv_de2(m, 2, 0, &byte, 1, nullptr, 3, nullptr, 0, nullptr));
       }},
      {"associate", [&](kiv_manager_t* m) { return u(kiv_associate(m, 2, 0, &setup)); },
       [&](kiv_manager_t* m) { return u(kiv_associate(m, 2, 0, nullptr)); }},
      {"fdl_status", [&](kiv_manager_t* m) { return u(kiv_fdl_status(m, 2, 0, &byte)); },
       [&](kiv_manager_t* m) { return u(kiv_fdl_status(m, 2, 0, nullptr)); }},
      {"hmi_buffer_upload",
       [&](kiv_manager_t* m) { return kiv_hmi_buffer_upload(m, 2, 0, "B", &buffer, &length); },
       [&](kiv_manager_t* m) { return kiv_hmi_buffer_upload(m, 2, 0, "B", &buffer, nullptr); }},
      {"hmi_buffer_download",
       [&](kiv_manager_t* m) { return kiv_hmi_buffer_download(m, 2, 0, "B", &byte, 1); },
       [&](kiv_manager_t* m) { return kiv_hmi_buffer_download(m, 2, 0, "B", nullptr, 1); }},
      {"hmi_file_upload",
       [&](kiv_manager_t* m) { return kiv_hmi_file_upload(m, 2, 0, "B", "/tmp/x"); },
       [&](kiv_manager_t* m) { return kiv_hmi_file_upload(m, 2, 0, nullptr, "/tmp/x"); }},
      {"hmi_file_download",
       [&](kiv_manager_t* m) { return kiv_hmi_file_download(m, 2, 0, "B", "/tmp/x"); },
       [&](kiv_manager_t* m) { return kiv_hmi_file_download(m, 2, 0, "B", nullptr); }},
      {"hmi_ping", [&](kiv_manager_t* m) { return kiv_hmi_ping(m, 2, 0); }, {}},
  };
  const uint32_t failed = KIV_RESULT_FAILED;
  // An HMI call returns class and code in one word: the class in the upper 16 bits, the code in
  // the lower. Class 1 therefore gives 0x10000 with the code added in.
  const uint32_t packedInvalid = (failed << 16) | KIV_ERR_INVALID_ARGUMENT;
  kiv_manager_t* m = nullptr;
  // This manager is never opened. The rows with a null pointer must still give
  // KIV_ERR_INVALID_ARGUMENT and not KIV_ERR_NOT_CONNECTED, so the arguments have to be checked
  // before the connection.
  ASSERT_EQ(kiv_create(&m), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The start of the name decides which form of result is expected, so a row for a function that
    // returns the packed word has to be named hmi_ and a plain one must not be.
    const bool hmi = std::strncmp(row.name, "hmi_", 4) == 0;
    EXPECT_EQ(row.nullHandle(nullptr), hmi ? packedInvalid : failed);
    if (row.nullPointer) {
      EXPECT_EQ(row.nullPointer(m), hmi ? packedInvalid : failed);
      // Read after each call, so every refusal has to store the code in the handle as well as
      // return it.
      EXPECT_EQ(kiv_last_error(m), static_cast<uint32_t>(KIV_ERR_INVALID_ARGUMENT));
    }
  }
  EXPECT_EQ(kiv_last_error(nullptr), static_cast<uint32_t>(KIV_ERR_INVALID_ARGUMENT));
  EXPECT_EQ(kiv_file_progress(nullptr), 0);
  EXPECT_EQ(kiv_create(nullptr), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_default_config(nullptr), KIV_RESULT_FAILED);
  // Destroying or freeing null has to do nothing, which lets a host clean up without testing its
  // pointers first.
  kiv_destroy(nullptr);
  kiv_free(nullptr);
  kiv_destroy(m);
}

// The C header and the C++ library each define the codes, and nothing but equal values ties them
// together. The table pairs them one by one, then compares the names and texts given through the C
// interface.
TEST(CInterface, CodesAreTheLibrarys) {
  struct Code {
    uint32_t c;
    uint32_t cpp;
    const char* name;  // the macro's name without KIV_ERR_
  };
// Joins the prefix to the name and also turns the name into a string: KIV_CODE(FCS, kiv::kErrFcs)
// becomes KIV_ERR_FCS, kiv::kErrFcs and "FCS". The expected name thus comes from the macro itself
// and cannot be mistyped apart from it.
#define KIV_CODE(name, cpp) \
  { KIV_ERR_##name, cpp, #name }
  // A code is compared only if it has a row, so a new one has to be added here too.
  const std::vector<Code> codes = {
      KIV_CODE(TERMINATED, kiv::kErrTerminated),
      KIV_CODE(READ_EXCEPTION, kiv::kErrReadException),
      KIV_CODE(LINK_STATUS_FAILED, kiv::kErrLinkStatusFailed),
      KIV_CODE(FCS, kiv::kErrFcs),
      KIV_CODE(END_DELIMITER, kiv::kErrEndDelimiter),
      KIV_CODE(PDU_REFERENCE, kiv::kErrPduReference),
      KIV_CODE(MAX_POLLS, kiv::kErrMaxPolls),
      KIV_CODE(MAX_POLL_TIMEOUTS, kiv::kErrMaxPollTimeouts),
      KIV_CODE(FUNCTION_CODE, kiv::kErrFunctionCode),
      KIV_CODE(BUILD_EXCEPTION, kiv::kErrBuildException),
      KIV_CODE(SEND_EXCEPTION, kiv::kErrSendException),
      KIV_CODE(ITEM_EXCEPTION, kiv::kErrItemException),
      KIV_CODE(NO_SHORT_ACK, kiv::kErrNoShortAck),
      KIV_CODE(ERROR_BYTES_EXCEPTION, kiv::kErrErrorBytesException),
      KIV_CODE(PROTOCOL_ID, kiv::kErrProtocolId),
      KIV_CODE(ANSWER_FC, kiv::kErrAnswerFc),
      KIV_CODE(ACK_EXCEPTION, kiv::kErrAckException),
      KIV_CODE(ADDRESS, kiv::kErrAddress),
      KIV_CODE(BODY_TIMEOUT, kiv::kErrBodyTimeout),
      KIV_CODE(POLL_EXCEPTION, kiv::kErrPollException),
      KIV_CODE(SEGMENT_PDU_TYPE, kiv::kErrSegmentPduType),
      KIV_CODE(REQUEST_REPEATS, kiv::kErrRequestRepeats),
      KIV_CODE(DATA_MARKER, kiv::kErrDataMarker),
      KIV_CODE(UPLOAD_LENGTH, kiv::kErrUploadLength),
      KIV_CODE(ANSWER_TYPE, kiv::kErrAnswerType),
      KIV_CODE(PARAMETER_LENGTH, kiv::kErrParameterLength),
      KIV_CODE(DATA_LENGTH, kiv::kErrDataLength),
      KIV_CODE(ITEM_LENGTH, kiv::kErrItemLength),
      KIV_CODE(WRITE_WAIT, kiv::kErrWriteWait),
      KIV_CODE(WRITE_TIMEOUT, kiv::kErrWriteTimeout),
      KIV_CODE(READ_WAIT, kiv::kErrReadWait),
      KIV_CODE(READ_TIMEOUT, kiv::kErrReadTimeout),
      KIV_CODE(CRC, kiv::kErrCrc),
      KIV_CODE(ALLOCATION, kiv::kErrAllocation),
      KIV_CODE(NOT_CONNECTED, kiv::kErrNotConnected),
      KIV_CODE(ALREADY_CONNECTED, kiv::kErrAlreadyConnected),
      KIV_CODE(DOWNLOAD_TYPE, kiv::kErrDownloadType),
      KIV_CODE(NO_BLOCK, kiv::kErrNoBlock),
      KIV_CODE(WORKER_THREAD, kiv::kErrWorkerThread),
      KIV_CODE(NO_SERVICE, kiv::kErrNoService),
      KIV_CODE(CREATE_JOB_EXCEPTION, kiv::kErrCreateJobException),
      KIV_CODE(DONE_LIST_LOCK, kiv::kErrDoneListLock),
      KIV_CODE(BAD_JOB_POSITION, kiv::kErrBadJobPosition),
      KIV_CODE(LIST_LOCK, kiv::kErrListLock),
      KIV_CODE(NO_SUCH_JOB, kiv::kErrNoSuchJob),
      KIV_CODE(LIST_EMPTY, kiv::kErrListEmpty),
      KIV_CODE(ADDRESS_LENGTH_MISMATCH, kiv::kErrAddressLengthMismatch),
      KIV_CODE(ADDRESS_LENGTH, kiv::kErrAddressLength),
      KIV_CODE(ITEM_COUNT, kiv::kErrItemCount),
      KIV_CODE(BLOCK_NAME_LENGTH, kiv::kErrBlockNameLength),
      KIV_CODE(DOWNLOAD_LENGTH, kiv::kErrDownloadLength),
      KIV_CODE(INVALID_ARGUMENT, kiv::kErrInvalidArgument),
      KIV_CODE(EXCEPTION, kiv::kErrException),
      KIV_CODE(CALL_WAITING, kiv::kErrCallWaiting),
      KIV_CODE(LINE_SETTING, kiv::kErrLineSetting),
      KIV_CODE(STATION_REFUSED, kiv::kErrStationRefused),
      KIV_CODE(NOT_RFC2217_SERVER, kiv::kErrNotRfc2217Server),
      KIV_CODE(TELNET_ON_RAW_PORT, kiv::kErrTelnetOnRawPort),
  };
#undef KIV_CODE
  // The code is shown in hexadecimal when a name differs.
  for (const Code& code : codes) {
    EXPECT_EQ(code.c, code.cpp);
    // Every name is its macro's: KIV_ERR_FCS is "FCS", KIV_ERR_CRC "CRC".
    EXPECT_STREQ(kiv_error_name(code.c), code.name) << std::hex << code.c;
    EXPECT_STREQ(kiv_error_text(code.c), kiv::KivErrorText(code.cpp));
  }
  // The same pairing for the result classes; each must also have a text other than the one for the
  // unknown class -1.
  const std::vector<std::pair<int32_t, int>> results = {
      {KIV_RESULT_OK, kiv::kResultOk},
      {KIV_RESULT_FAILED, kiv::kResultFailed},
      {KIV_RESULT_SYSTEM, kiv::kResultSystem},
      {KIV_RESULT_TIMEOUT, kiv::kResultTimeout},
      {KIV_RESULT_REFUSED, kiv::kResultRefused},
      {KIV_RESULT_BODY_TIMEOUT, kiv::kResultBodyTimeout},
      {KIV_RESULT_SHORT_ACK, kiv::kResultShortAck},
      {KIV_RESULT_NO_ANSWER, kiv::kResultNoAnswer},
      {KIV_RESULT_TERMINATED, kiv::kResultTerminated},
      {KIV_RESULT_MODEM_ABANDONED, kiv::kResultModemAbandoned},
  };
  for (const auto& [c, cpp] : results) {
    EXPECT_EQ(c, cpp);
    EXPECT_STRNE(kiv_result_text(c), kiv_result_text(-1)) << c;
  }
  // A code the library does not name gets the system's text.
  EXPECT_STREQ(kiv_error_text(2), kiv::platform::SystemErrorText(2).c_str());
  // The empty name is how a host can tell that a code is not one of the library's, although
  // kiv_error_text still gives a text for it.
  EXPECT_STREQ(kiv_error_name(2), "");

  EXPECT_STREQ(kiv_version(), KIV_VERSION_STRING);
  // Joins the three numbers with dots, so a new version has to change the numbers and the string
  // together.
  EXPECT_EQ(std::to_string(KIV_VERSION_MAJOR) + "." + std::to_string(KIV_VERSION_MINOR) + "." +
                std::to_string(KIV_VERSION_PATCH),
            KIV_VERSION_STRING);
}

TEST(CInterface, ConfigurationRecordsGoThroughWhole) {
  // The expected defaults come from the C++ configuration, so a changed default there needs no
  // change here.
  const ConfigData defaults;
  kiv_config_t c{};
  ASSERT_EQ(kiv_default_config(&c), 0);
  EXPECT_EQ(c.baud_rate_index, defaults.comConfig->baudRateIndex);
  EXPECT_EQ(c.parity_index, defaults.comConfig->parityIndex);
  EXPECT_EQ(c.timing.idle_sleep, defaults.timing->idleSleep.load());
  EXPECT_EQ(c.timing.modem_hangup_timeout, defaults.timing->modemHangupTimeout.load());
  EXPECT_STREQ(c.modem_config.dial_command, defaults.comConfig->modemConfig->dialCommand);

  // Distinct values in every field, modem texts too (also of a direct line).
  kiv_config_t set = c;
  // Treats the timing record as an array of 32-bit numbers, so every field must have that type.
  // The record has 76 bytes, which gives 19 fields with the values 1000 to 1018; since no two are
  // equal, two fields swapped on the way in or out would show.
  auto* timing = reinterpret_cast<int32_t*>(&set.timing);
  for (size_t i = 0; i < sizeof set.timing / sizeof(int32_t); ++i)
    timing[i] = static_cast<int32_t>(1000 + i);
  set.port_number = 5;
  set.baud_rate_index = 2;
  set.stop_bits_index = 1;
  set.byte_size_index = 0;
  set.parity_index = 1;
  set.modem = 0;
  set.modem_config.link_mode = 0;
  std::strcpy(set.modem_config.init_command, "ATZ");
  std::memset(set.modem_config.spare_text, 'x',
              sizeof set.modem_config.spare_text);  // unterminated

  kiv_manager_t* m = nullptr;
  // Stays unopened, because a configuration is refused while the line is open.
  ASSERT_EQ(kiv_create(&m), 0);
  ASSERT_EQ(kiv_set_config(m, &set), 0);
  kiv_config_t got{};
  ASSERT_EQ(kiv_get_config(m, &got), 0);
  // Comparing bytes is exact here, as a record made of 32-bit numbers alone has no padding.
  EXPECT_EQ(std::memcmp(&got.timing, &set.timing, sizeof got.timing), 0);
  EXPECT_EQ(got.port_number, 5);
  EXPECT_EQ(got.baud_rate_index, 2);
  EXPECT_EQ(got.stop_bits_index, 1);
  EXPECT_EQ(got.byte_size_index, 0);
  EXPECT_EQ(got.parity_index, 1);
  EXPECT_EQ(got.modem, 0);
  EXPECT_EQ(got.modem_config.link_mode, 0);
  EXPECT_STREQ(got.modem_config.init_command, "ATZ");
  // The text went in without a terminator and comes back with one after 99 characters; without it,
  // building this string would read past the field.
  EXPECT_EQ(std::string(got.modem_config.spare_text), std::string(99, 'x'));

  // kiv_set_timing takes a whole record, so the change starts from the one read back; a fresh
  // record would set all the other times to 0.
  kiv_timing_t live = got.timing;
  live.poll_interval = 7;
  EXPECT_EQ(kiv_set_timing(m, &live), 0);
  ASSERT_EQ(kiv_get_config(m, &got), 0);
  EXPECT_EQ(got.timing.poll_interval, 7);
  EXPECT_EQ(kiv_set_download_type(m, 2), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(m), static_cast<uint32_t>(KIV_ERR_DOWNLOAD_TYPE));
  kiv_destroy(m);
}

TEST(CInterface, OpenLineRefusesANewConfigurationButTakesTiming) {
  kivtest::SimLine line(Unopened());
  ASSERT_TRUE(line.Ready()) << line.Error();
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  // The code below shows that the open line is the reason for the refusal, not the null
  // configuration.
  EXPECT_EQ(kiv_open(h.get(), nullptr), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(h.get()), static_cast<uint32_t>(KIV_ERR_ALREADY_CONNECTED));
  EXPECT_EQ(kiv_set_config(h.get(), &h.config()), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(h.get()), static_cast<uint32_t>(KIV_ERR_ALREADY_CONNECTED));
  kiv_timing_t timing = h.config().timing;
  timing.poll_interval = 3;
  EXPECT_EQ(kiv_set_timing(h.get(), &timing), 0);
  // A ping that succeeds shows that neither the refusals nor the new timing disturbed the open
  // line.
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), 0u);
  EXPECT_EQ(kiv_close(h.get()), 0);
  // Closing twice is an error with a code of its own, not a silent success.
  EXPECT_EQ(kiv_close(h.get()), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(h.get()), static_cast<uint32_t>(KIV_ERR_NOT_CONNECTED));
  // The same code has to come in both ways: in the lower half of the packed word, and through
  // kiv_last_error on the next line.
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), (1u << 16) | KIV_ERR_NOT_CONNECTED);
  EXPECT_EQ(kiv_last_error(h.get()), static_cast<uint32_t>(KIV_ERR_NOT_CONNECTED));
  EXPECT_NO_VIOLATIONS(line);
}

// Every job call that returns sends KIV_EVENT_DONE exactly once with its
// result class, also when the C layer refuses it itself; a refusal leaves no
// station bytes of the call before it.
TEST(CInterface, EveryJobCallSendsDoneOnce) {
  kivtest::SimLine line(Unopened());
  ASSERT_TRUE(line.Ready()) << line.Error();
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  Events events;
  ASSERT_EQ(kiv_set_callback(h.get(), RecordEvent, &events), 0);
  // The same length of 299 characters as the C scenario's refused name.
  const std::string longName(299, 'N');
  const kiv_var_item_t item = Item(kKnownItem);
  kiv_var_value_t value{};
  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint8_t byte = 0;
  // The calls return either a plain result class or the packed word, so result holds what the
  // function itself returns and code what kiv_last_error gives afterwards.
  struct Row {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t result;  // the packed word for the kiv_hmi_* calls
    uint32_t code;
  };
  const std::vector<Row> rows = {
      {"upload, name too long",
       [&] { return kiv_upload(h.get(), 2, 0, longName.c_str(), &data, &length); }, 1,
       KIV_ERR_BLOCK_NAME_LENGTH},
      {"download, name too long",
       [&] { return kiv_download_master(h.get(), 2, 0, longName.c_str(), &byte, 1, nullptr, 0); },
       1, KIV_ERR_BLOCK_NAME_LENGTH},
      {"file upload, name too long",
       [&] { return kiv_file_upload(h.get(), 2, 0, longName.c_str(), "/tmp/x"); }, 1,
       KIV_ERR_BLOCK_NAME_LENGTH},
      {"file download, name too long",
       [&] { return kiv_file_download_target(h.get(), 2, 0, longName.c_str(), "/tmp/x", 0); }, 1,
       KIV_ERR_BLOCK_NAME_LENGTH},
      {"read, no items", [&] { return kiv_read_vars(h.get(), 2, 0, &item, 0, &value); }, 1,
       KIV_ERR_INVALID_ARGUMENT},
      {"upload, null length", [&] { return kiv_upload(h.get(), 2, 0, "B", &data, nullptr); }, 1,
       KIV_ERR_INVALID_ARGUMENT},
      {"hmi upload, null name",
       [&] { return kiv_hmi_buffer_upload(h.get(), 2, 0, nullptr, &data, &length); },
       (1u << 16) | KIV_ERR_INVALID_ARGUMENT, KIV_ERR_INVALID_ARGUMENT},
      {"ping, broadcast address", [&] { return kiv_hmi_ping(h.get(), 0xFF, 0); },
       (1u << 16) | KIV_ERR_INVALID_ARGUMENT, KIV_ERR_INVALID_ARGUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A station refusal first, so that its bytes would be there to stay.
    line.station().AddFault(Fault::Error(0x85, 0x03));
    // This must really be refused by the station: it fills the error bytes which the call under
    // test then has to clear.
    ASSERT_EQ(kiv_read_vars(h.get(), 2, 0, &item, 1, &value), KIV_RESULT_REFUSED);
    // Drops the DONE of the refused read, so that only the event of the call under test is
    // counted. The record is emptied in place because the callback holds its address.
    events = Events{};
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(kiv_last_error(h.get()), row.code);
    // Takes the class out of either form: 0x10000 with a code added is above 0xFFFF and gives 1
    // after the shift, while a plain 1 stays as it is.
    const uint32_t resultClass = row.result > 0xFFFFu ? row.result >> 16 : row.result;
    EXPECT_EQ(events.done, std::vector<int32_t>{static_cast<int32_t>(resultClass)});
    // The start value 0xEE makes sure that the zeros expected below were written by the call.
    uint8_t errorClass = 0xEE;
    uint8_t errorCode = 0xEE;
    kiv_station_error(h.get(), &errorClass, &errorCode);
    EXPECT_EQ(errorClass, 0);
    EXPECT_EQ(errorCode, 0);
  }
  EXPECT_NO_VIOLATIONS(line);
}

// A job call and kiv_destroy from inside the handle's own callback are refused
// with KIV_ERR_CALL_WAITING (the destroy hung for ever); the refused call sends
// no event, and the waiting call ends as it would have.
TEST(CInterface, CallsFromTheCallbackAreRefusedWithACode) {
  kivtest::SimLine line(Unopened(38400));
  ASSERT_TRUE(line.Ready()) << line.Error();
  // At the paced 38400 baud these 1500 bytes give more than one progress report, and the callback
  // acts on the second.
  line.station().SetBlock({'B', 'L', 'K'}, Bytes(1500, 0x5A));
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  struct Inside {
    kiv_manager_t* m = nullptr;
    int progress = 0;
    std::vector<int32_t> done;
    // -1 is no result class, so it would show that the nested call was never made.
    int32_t nested = -1;
    uint32_t nestedCode = 0;
    uint32_t destroyCode = 0;
  } inside;
  inside.m = h.get();
  // The lambda captures nothing, since only then does it convert to a plain function pointer; all
  // it needs comes through user.
  const kiv_callback_t callback = [](void* user, int32_t event, int32_t) -> int32_t {
    auto* in = static_cast<Inside*>(user);
    if (event == KIV_EVENT_DONE) {
      in->done.push_back(0);
      return 0;
    }
    // The counter equals 2 only once, so the nested calls are made a single time, while the
    // transfer is under way.
    if (++in->progress == 2) {
      uint8_t status = 0;
      in->nested = kiv_fdl_status(in->m, 2, 0, &status);
      // Fetched before kiv_destroy, whose own refusal stores a code as well. After that call the
      // handle can still be asked because the destroy was refused.
      in->nestedCode = kiv_last_error(in->m);
      kiv_destroy(in->m);
      in->destroyCode = kiv_last_error(in->m);
    }
    return 0;
  };
  ASSERT_EQ(kiv_set_callback(h.get(), callback, &inside), 0);
  uint8_t* data = nullptr;
  uint32_t length = 0;
  // The upload has to succeed with all its bytes although both nested calls failed inside it.
  EXPECT_EQ(kiv_upload(h.get(), 2, 0, "BLK", &data, &length), 0);
  kiv_free(data);
  EXPECT_EQ(length, 1500u);
  EXPECT_GE(inside.progress, 2);
  EXPECT_EQ(inside.nested, KIV_RESULT_FAILED);
  EXPECT_EQ(inside.nestedCode, static_cast<uint32_t>(KIV_ERR_CALL_WAITING));
  EXPECT_EQ(inside.destroyCode, static_cast<uint32_t>(KIV_ERR_CALL_WAITING));
  // The refused nested job call would add a second entry if it sent a DONE of its own.
  EXPECT_EQ(inside.done.size(), 1u);
  // The finished upload's code counts here; the refusals inside the callback must not remain.
  EXPECT_EQ(kiv_last_error(h.get()), 0u);
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), 0u);  // the handle lives on
  EXPECT_NO_VIOLATIONS(line);
}

// Another thread: its job call while one waits is refused with a code; its
// kiv_destroy lets the waiting call return first (under TSan this raced with
// the call's own exit in the C layer).
TEST(CInterface, OtherThreadsCallsWaitForOrRefuseTheWaitingCall) {
  kivtest::SimLine line(Unopened(19200));
  ASSERT_TRUE(line.Ready()) << line.Error();
  // Has to be long enough for the other thread's calls to fall into the transfer: at 19200 baud
  // and ten bits to a byte, 6000 bytes take about 3.1 seconds.
  line.station().SetBlock({'B', 'I', 'G'}, Bytes(6000, 0x33));
  kiv_manager_t* m = nullptr;
  ASSERT_EQ(kiv_create(&m), 0);
  kiv_config_t config{};
  kiv_default_config(&config);
  config.port_number = line.portNumber();
  config.timing.idle_sleep = 5;
  config.timing.poll_interval = 2;
  ASSERT_EQ(kiv_open(m, &config), 0);
  // The callback runs while the main thread waits for news of the transfer, so the counters are
  // guarded and every event wakes the waiting thread.
  struct Shared {
    std::mutex guard;
    std::condition_variable changed;
    int progress = 0;
    int done = 0;
  } shared;
  const kiv_callback_t callback = [](void* user, int32_t event, int32_t value) -> int32_t {
    auto* sh = static_cast<Shared*>(user);
    std::lock_guard<std::mutex> lock(sh->guard);
    if (event == KIV_EVENT_DONE) ++sh->done;
    // Reports of 0 are not counted, so the main thread goes on only when data has moved.
    if (event == KIV_EVENT_PROGRESS && value > 0) ++sh->progress;
    sh->changed.notify_all();
    return 0;
  };
  ASSERT_EQ(kiv_set_callback(m, callback, &shared), 0);
  // Written by the uploading thread and read by the main thread; -1 is no result class.
  std::atomic<int32_t> result{-1};
  std::thread waiting([&] {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    result = kiv_upload(m, 2, 0, "BIG", &data, &length);
    kiv_free(data);
  });
  {
    // The inner block gives the lock back before the calls below. The callback needs it to take
    // the DONE event, and kiv_destroy waits for the very call that sends this event, so holding
    // the lock would stop both.
    std::unique_lock<std::mutex> lock(shared.guard);
    ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return shared.progress > 0; }));
  }
  uint8_t status = 0;
  // The upload holds the handle, so this call is refused at once instead of waiting for its turn.
  EXPECT_EQ(kiv_fdl_status(m, 2, 0, &status), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(m), static_cast<uint32_t>(KIV_ERR_CALL_WAITING));
  // Ends the running upload, which therefore returns KIV_RESULT_TERMINATED, and comes back only
  // when that call has left the handle. The uploading thread uses m no more after its call and
  // only frees its own buffer.
  kiv_destroy(m);
  waiting.join();
  EXPECT_EQ(result.load(), KIV_RESULT_TERMINATED);
  // A terminated call also sends its DONE, and sends it once.
  EXPECT_EQ(shared.done, 1);
}

// A call refused because another waits changes nothing of the handle: the
// refused thread sees its own code, the waiting call keeps its own, also when
// the refusal comes after the waiting call has stored it (from its DONE
// event).
TEST(CInterface, ARefusedCallLeavesTheWaitingCallsCode) {
  // Never opened: an upload with too long a name is refused before any line is needed, yet still
  // sends the DONE event in which the callback does its work.
  kiv_manager_t* m = nullptr;
  ASSERT_EQ(kiv_create(&m), 0);
  struct Shared {
    kiv_manager_t* m;
    uint32_t refusedResult = 0;
    uint32_t refusedCode = 0;
    uint32_t seenInside = 0;
  } shared{m};
  const kiv_callback_t callback = [](void* user, int32_t event, int32_t) -> int32_t {
    auto* sh = static_cast<Shared*>(user);
    if (event != KIV_EVENT_DONE) return 0;
    // A thread of its own is needed because the codes of refused calls are kept per thread; from
    // the callback's thread this would be the nested case that the second half tests.
    std::thread other([sh] {
      sh->refusedResult = kiv_hmi_ping(sh->m, 2, 0);
      sh->refusedCode = kiv_last_error(sh->m);
    });
    // Waiting here keeps the upload inside its DONE event until the ping has been refused, so the
    // ping surely meets a waiting call.
    other.join();
    sh->seenInside = kiv_last_error(sh->m);
    return 0;
  };
  ASSERT_EQ(kiv_set_callback(m, callback, &shared), 0);
  const std::string longName(300, 'N');
  uint8_t* data = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(kiv_upload(m, 2, 0, longName.c_str(), &data, &length), KIV_RESULT_FAILED);
  EXPECT_EQ(shared.refusedResult, 0x10000u | KIV_ERR_CALL_WAITING);
  EXPECT_EQ(shared.refusedCode, static_cast<uint32_t>(KIV_ERR_CALL_WAITING));
  // The callback's thread asks after the refusal and must still see the upload's own code, not
  // that of the other thread's ping.
  EXPECT_EQ(shared.seenInside, static_cast<uint32_t>(KIV_ERR_BLOCK_NAME_LENGTH));
  EXPECT_EQ(kiv_last_error(m), static_cast<uint32_t>(KIV_ERR_BLOCK_NAME_LENGTH));
  // From inside its own call, a refused kiv_destroy is the callback thread's
  // code until that call returns.
  const kiv_callback_t destroying = [](void* user, int32_t event, int32_t) -> int32_t {
    auto* sh = static_cast<Shared*>(user);
    if (event != KIV_EVENT_DONE) return 0;
    // The handle stays valid because this destroy is refused, so the next line can still ask it
    // for the code.
    kiv_destroy(sh->m);
    sh->seenInside = kiv_last_error(sh->m);
    return 0;
  };
  ASSERT_EQ(kiv_set_callback(m, destroying, &shared), 0);
  EXPECT_EQ(kiv_upload(m, 2, 0, longName.c_str(), &data, &length), KIV_RESULT_FAILED);
  EXPECT_EQ(shared.seenInside, static_cast<uint32_t>(KIV_ERR_CALL_WAITING));
  // With the upload returned, its own code counts again and the refusal seen inside is gone.
  EXPECT_EQ(kiv_last_error(m), static_cast<uint32_t>(KIV_ERR_BLOCK_NAME_LENGTH));
  kiv_destroy(m);
}

// Line settings given as values: what the line takes, and a named code for
// what it cannot.
TEST(CInterface, LineSettingsAsValues) {
  kiv_manager_t* m = nullptr;
  ASSERT_EQ(kiv_create(&m), 0);
  kiv_config_t got{};
  // With the line closed the values are only stored, and the configuration read back shows them as
  // indices: 38400 baud becomes 2, odd parity 1, seven data bits 0 and two stop bits 1.
  ASSERT_EQ(kiv_set_line(m, 3, 38400, KIV_PARITY_ODD, 7, 2, 0), 0);
  ASSERT_EQ(kiv_get_config(m, &got), 0);
  EXPECT_EQ(got.port_number, 3);
  EXPECT_EQ(got.baud_rate_index, 2);
  EXPECT_EQ(got.parity_index, 1);
  EXPECT_EQ(got.byte_size_index, 0);
  EXPECT_EQ(got.stop_bits_index, 1);
  // A plain letter serves as parity too, also in lower case. These values give baud rate index 0,
  // parity 0, byte size 1 and stop bits 0.
  ASSERT_EQ(kiv_set_line(m, 0, 9600, 'n', 8, 1, 0), 0);
  ASSERT_EQ(kiv_get_config(m, &got), 0);
  EXPECT_EQ(got.baud_rate_index, 0);
  EXPECT_EQ(got.parity_index, 0);
  EXPECT_EQ(got.byte_size_index, 1);
  EXPECT_EQ(got.stop_bits_index, 0);

  struct Bad {
    int32_t port;
    uint32_t baud;
    int32_t parity;
    int32_t dataBits;
    int32_t stopBits;
  };
  // Each row has a single wrong value among valid ones, so the refusal can only come from that
  // value. The baud rate 115201 lies one above a rate the line takes, and a parity of 2 shows that
  // an index is not accepted in place of the letter.
  for (const Bad& bad :
       {Bad{0, 4800, 'E', 8, 1}, Bad{0, 115201, 'E', 8, 1}, Bad{0, 9600, 'X', 8, 1},
        Bad{0, 9600, 2, 8, 1}, Bad{0, 9600, 'E', 6, 1}, Bad{0, 9600, 'E', 8, 0},
        Bad{0, 9600, 'E', 8, 3}, Bad{-1, 9600, 'E', 8, 1}, Bad{99, 9600, 'E', 8, 1}}) {
    SCOPED_TRACE(::testing::Message() << bad.baud << " " << bad.parity << " " << bad.dataBits << " "
                                      << bad.stopBits << " port " << bad.port);
    EXPECT_EQ(kiv_set_line(m, bad.port, bad.baud, bad.parity, bad.dataBits, bad.stopBits, 0),
              KIV_RESULT_FAILED);
    // One code covers the port, the baud rate, the parity, the data bits and the stop bits alike.
    EXPECT_EQ(kiv_last_error(m), static_cast<uint32_t>(KIV_ERR_LINE_SETTING));
  }
  ASSERT_EQ(kiv_get_config(m, &got), 0);
  EXPECT_EQ(got.baud_rate_index, 0);  // nothing stored
  EXPECT_EQ(kiv_set_line(nullptr, 0, 9600, 'E', 8, 1, 0), KIV_RESULT_FAILED);
  kiv_destroy(m);
}

// kiv_hmi_ping packs its word like every HMI call, with the job's code.
TEST(CInterface, PingGivesThePackedWordWithTheCode) {
  kivtest::SimLine line(Unopened());
  ASSERT_TRUE(line.Ready()) << line.Error();
  Handle h(line);
  Events events;
  ASSERT_EQ(kiv_set_callback(h.get(), RecordEvent, &events), 0);
  // A ping on a closed line is refused, but still sends its DONE event, the first of the three
  // expected at the end.
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), (1u << 16) | KIV_ERR_NOT_CONNECTED);
  ASSERT_EQ(h.Open(), 0);
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), 0u);
  EXPECT_EQ(kiv_last_error(h.get()), 0u);
  // The exact code for a station that does not answer is left open: the test asks only that there
  // is one, that it has a name and that kiv_last_error gives the same.
  const uint32_t silent = kiv_hmi_ping(h.get(), 9, 0);  // no station there
  EXPECT_EQ(silent >> 16, static_cast<uint32_t>(KIV_RESULT_FAILED));
  EXPECT_NE(silent & 0xFFFFu, 0u);
  EXPECT_EQ(kiv_last_error(h.get()), silent & 0xFFFFu);
  EXPECT_STRNE(kiv_error_name(kiv_last_error(h.get())), "");
  // One event for each ping in order: not connected, answered, and no station at address 9.
  EXPECT_EQ(events.done, (std::vector<int32_t>{1, 0, 1}));
  // (The simulated station counts the polls of station 9 as broken rules.)
}

struct Traced {
  int written = 0;
  int read = 0;
  std::vector<std::string> notices;
};

// Counts frames by direction and keeps no pointer to the bytes; calls without any bytes are not
// counted.
void KIV_CALL TraceFrame(void* user, int32_t fromMaster, const uint8_t* bytes, uint32_t count) {
  auto* traced = static_cast<Traced*>(user);
  if (bytes == nullptr || count == 0) return;
  ++(fromMaster != 0 ? traced->written : traced->read);
}

void KIV_CALL TakeNotice(void* user, const char* caption, const char* text) {
  // Copies both texts into one string, so nothing depends on the library's pointers after the
  // handler has returned.
  static_cast<Traced*>(user)->notices.push_back(std::string(caption) + ": " + text);
}

// The C host's frame trace and notice handler.
TEST(CInterface, FrameTraceAndNoticeHandlerReachTheHost) {
  kivtest::SimLine line(Unopened());
  ASSERT_TRUE(line.Ready()) << line.Error();
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  Traced traced;
  // The trace is set without a handle, so it is not bound to this manager and has to be switched
  // off again before traced goes out of scope.
  kiv_set_frame_trace(TraceFrame, &traced);
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), 0u);
  kiv_set_frame_trace(nullptr, nullptr);
  EXPECT_GE(traced.written, 1);
  EXPECT_GE(traced.read, 1);
  // A copy of the counts, to compare with after a second ping that must not be traced.
  const Traced before = traced;
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), 0u);
  EXPECT_EQ(traced.written, before.written);  // off again

  kiv_set_notice_handler(TakeNotice, &traced);
  // The first handle's line is already open, so a second manager is needed for an open that fails.
  kiv_manager_t* other = nullptr;
  ASSERT_EQ(kiv_create(&other), 0);
  kiv_config_t config{};
  kiv_default_config(&config);
  config.port_number = 41;
  // The port number now leads to a path that does not exist, which makes the open fail on every
  // machine alike.
  ASSERT_EQ(kiv_map_com_port(41, "/nonexistent/kiv-device"), 0);
  EXPECT_EQ(kiv_open(other, &config), KIV_RESULT_FAILED);
  // Handler, mapping and manager are cleared before the checks, because a failing ASSERT_EQ leaves
  // the test at once and would pass the settings on to later tests.
  kiv_set_notice_handler(nullptr, nullptr);
  kiv_map_com_port(41, nullptr);
  kiv_destroy(other);
  ASSERT_EQ(traced.notices.size(), 1u);
  // rfind with position 0 tests only whether the notice begins with this text; what follows is
  // left open and is shown if the check fails.
  EXPECT_EQ(traced.notices[0].rfind("Error COM-Port: Create(): ", 0), 0u) << traced.notices[0];
  EXPECT_NO_VIOLATIONS(line);
}

}  // namespace
