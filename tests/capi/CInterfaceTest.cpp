// The C interface against the simulated station on a pseudo-terminal, and its
// boundary: null arguments, codes, configuration records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CHostScenario.h"
#include "ConfigData.h"
#include "KivErrors.h"
#include "SimLine.h"
#include "SystemError.h"
#include "kiv_c.h"

namespace {

using kivsim::Fault;
using kivsim::FaultKind;
using kivtest::Bytes;

// The item specification, the address length 8 and the eight address bytes of the variable that
// the C scenario calls kKnownItem.
const Bytes kKnownItem = {0x12, 0x08, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00, 0x84, 0x00};

// The port stays closed on the line's side because these tests open it through the C interface.
// Tests that must see a transfer partway also pass a baud rate to pace the station.
kivtest::LineOptions Unopened(uint32_t paceBaud = 0) {
  kivtest::LineOptions options;
  options.openPort = false;
  options.station.paceBaud = paceBaud;
  return options;
}

// A handle with the line's fast timing, opened on the simulated station.
class Handle {
 public:
  // Creates the manager and fills its configuration but does not open it, so a test can act before
  // Open. The checks are EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit Handle(kivtest::SimLine& line) {
    EXPECT_EQ(kiv_create(&m_), 0);
    kiv_default_config(&config_);
    config_.port_number = line.portNumber();
    // Copied field by field, since the library's timing and the C record are separate types; a
    // timing field added to both needs a line here too.
    const TimingData& fast = *line.config()->timing;
    config_.timing.idle_sleep = fast.idleSleep;
    config_.timing.ack_timeout = fast.ackTimeout;
    config_.timing.response_timeout = fast.responseTimeout;
    config_.timing.poll_interval = fast.pollInterval;
    config_.timing.body_timeout = fast.bodyTimeout;
    config_.timing.send_timeout = fast.sendTimeout;
    config_.timing.status_timeout = fast.statusTimeout;
  }
  // A test declares its Handle after the SimLine, so the manager is destroyed while the simulated
  // station still exists.
  ~Handle() { kiv_destroy(m_); }
  // A copy would destroy the same manager a second time.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  int32_t Open() { return kiv_open(m_, &config_); }
  kiv_manager_t* get() const { return m_; }
  kiv_config_t& config() { return config_; }

 private:
  kiv_manager_t* m_ = nullptr;
  kiv_config_t config_{};
};

// Splits the raw bytes into the record: for kKnownItem, 10 - 2 = 8 address bytes are copied, which
// agrees with its length byte, and the rest of the address stays zero. The input needs at least
// two bytes, or the subtraction wraps.
kiv_var_item_t Item(const Bytes& bytes) {
  kiv_var_item_t item{};
  item.item_spec = bytes[0];
  item.address_length = bytes[1];
  std::memcpy(item.address, bytes.data() + 2, bytes.size() - 2);
  return item;
}

// Runs the C scenario against a paced station and then checks from the station's side what the C
// code cannot see. The pacing keeps the big download of step 11 under way long enough for the
// callback to stop it.
TEST(CInterface, HostSessionWrittenInC) {
  kivtest::SimLine line(Unopened(19200));
  ASSERT_TRUE(line.Ready()) << line.Error();
  // Step 4 of the scenario compares the first and last of these bytes, 0x12 and 0x78.
  line.station().SetVar(kKnownItem, {0x12, 0x34, 0x56, 0x78});
  char message[256];
  EXPECT_EQ(kiv_chost_scenario(line.portNumber(), message), 0) << message;
  // The 40 bytes are the target-driven download of step 9. A block that never arrived counts as
  // empty, so the test reports a wrong size instead of throwing.
  EXPECT_EQ(line.station().GetBlock({'C', 'H', 'O', 'S', 'T', '2'}).value_or(Bytes{}).size(), 40u);
  // The termination in step 11 has to reach the station as an abort, not just end the call on the
  // host.
  EXPECT_GE(line.station().Transfers().msAborts, 1u);
  EXPECT_NO_VIOLATIONS(line);
}

// A failed job: its result class, its code and the texts for both.
struct FailedJob {
  const char* name;
  Fault fault;
  int32_t result;
  // 0 when the station refused the job, because the reason is then in the two error bytes below.
  uint32_t code;
  // Both bytes are 0 when the failure was found on the host's side.
  uint8_t errorClass;
  uint8_t errorCode;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the
// record's raw bytes.
std::ostream& operator<<(std::ostream& out, const FailedJob& c) {
  return out << c.name;
}

class CFailedJob : public ::testing::TestWithParam<FailedJob> {};

// One fault is set for one read. The test follows the failure through every place where a host can
// look it up, then repeats the read to show that neither the line nor the last error stays
// affected.
TEST_P(CFailedJob, GivesItsCodeAndText) {
  const FailedJob& c = GetParam();
  kivtest::SimLine line(Unopened());
  ASSERT_TRUE(line.Ready()) << line.Error();
  line.station().SetVar(kKnownItem, {1, 2, 3, 4});
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  // Added after Open so that the read, and not the opening of the line, meets the fault.
  line.station().AddFault(c.fault);

  const kiv_var_item_t item = Item(kKnownItem);
  kiv_var_value_t value{};
  value.byte_count = 77;  // stale: a failed read leaves no value behind
  EXPECT_EQ(kiv_read_vars(h.get(), 2, 0, &item, 1, &value), c.result);
  EXPECT_EQ(value.byte_count, 0u);
  EXPECT_EQ(kiv_last_error(h.get()), c.code);
  // Start values that no case expects, so the comparison fails if the call leaves the bytes
  // unwritten.
  uint8_t errorClass = 0xEE;
  uint8_t errorCode = 0xEE;
  EXPECT_EQ(kiv_station_error(h.get(), &errorClass, &errorCode), 0);
  EXPECT_EQ(errorClass, c.errorClass);
  EXPECT_EQ(errorCode, c.errorCode);

  // -1 is no result class, so its text is the one for unknown values; a different text shows that
  // the class is known.
  EXPECT_STRNE(kiv_result_text(c.result), kiv_result_text(-1));
  // A refused job has code 0 and therefore no error text to compare.
  if (c.code != 0) {
    EXPECT_STREQ(kiv_error_text(c.code), kiv::KivErrorText(c.code));
    EXPECT_STREQ(kiv_error_name(c.code), kiv::KivErrorName(c.code));
  }
  // The line is usable again.
  EXPECT_EQ(kiv_read_vars(h.get(), 2, 0, &item, 1, &value), 0);
  // A job that succeeds clears the code of the one before.
  EXPECT_EQ(kiv_last_error(h.get()), 0u);
  EXPECT_NO_VIOLATIONS(line);
}

// The two cases cover the two sources of failure: an answer the host rejects, which gives a code,
// and a refusal by the station, which gives class 0x85 and code 0x03. The lambda turns the name
// into part of the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Jobs, CFailedJob,
    ::testing::Values(FailedJob{"protocol_id", Fault::Of(FaultKind::kBadProtocolId),
                                KIV_RESULT_FAILED, KIV_ERR_PROTOCOL_ID, 0, 0},
                      FailedJob{"refused", Fault::Error(0x85, 0x03), KIV_RESULT_REFUSED, 0, 0x85,
                                0x03}),
    [](const ::testing::TestParamInfo<FailedJob>& p) { return std::string(p.param.name); });

struct Events {
  std::vector<int32_t> progress;
  std::vector<int32_t> done;
  int messages = 0;
  // 101 is above any percent, so by default a transfer is never stopped.
  int32_t stopAt = 101;  // terminate once the percent reaches this
};

// Keeps results and percents in separate lists, so a done value of 0 cannot be taken for progress.
// Returning 1 asks the library to terminate the transfer.
int32_t KIV_CALL RecordEvent(void* user, int32_t event, int32_t value) {
  auto* events = static_cast<Events*>(user);
  if (event == KIV_EVENT_DONE) {
    events->done.push_back(value);
    return 0;
  }
  events->progress.push_back(value);
  return value >= events->stopAt ? 1 : 0;
}

// A null message is not counted, so the count shows that real records arrived.
void KIV_CALL CountMessage(void* user, const kiv_host_message_t* message) {
  auto* events = static_cast<Events*>(user);
  if (message != nullptr) ++events->messages;
}

// Uploads a block with both callbacks set, then runs a job that is no transfer with the same
// callbacks, to show that the progress of the first does not leak into the second.
TEST(CInterface, CallbackSeesProgressAndCompletionAndMessagesReachTheHandler) {
  kivtest::SimLine line(Unopened(38400));
  ASSERT_TRUE(line.Ready()) << line.Error();
  // At ten bits a byte, 3000 bytes take about 3000 * 10 / 38400 = 0.78 seconds, long enough for
  // reports between 0 and 100.
  Bytes block(3000);
  // The cast wraps, so byte 255 is 255 and byte 256 is 0 again.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  line.station().SetBlock({'B', 'L', 'K'}, block);
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  Events events;
  ASSERT_EQ(kiv_set_callback(h.get(), RecordEvent, &events), 0);
  ASSERT_EQ(kiv_set_message_handler(h.get(), CountMessage, &events), 0);

  uint8_t* data = nullptr;
  uint32_t length = 0;
  // ASSERT, because the checks that follow read through the pointer this call fills in.
  ASSERT_EQ(kiv_upload(h.get(), 2, 0, "BLK", &data, &length), 0) << kiv_last_error(h.get());
  ASSERT_NE(data, nullptr);
  // Copies the bytes into a vector, so the comparison covers length and contents together.
  EXPECT_EQ(Bytes(data, data + length), block);
  kiv_free(data);
  // Exactly one completion with result 0 is expected; a second event would make the list longer
  // and fail.
  EXPECT_EQ(events.done, std::vector<int32_t>{0});
  ASSERT_FALSE(events.progress.empty());
  EXPECT_EQ(events.progress.back(), 100);
  bool partial = false;
  // Looks for at least one report strictly between the ends, since 0 and 100 alone would not show
  // that progress is followed during the transfer.
  for (int32_t p : events.progress) partial = partial || (p > 0 && p < 100);
  EXPECT_TRUE(partial);
  // On POSIX every pass of the wait hands the handler one message.
  EXPECT_GT(events.messages, 0);

  // A job that is not a transfer reports no progress of the one before.
  events = Events{};
  // The reset above assigns into the same object, so the address given to both callbacks stays
  // valid.
  uint8_t status = 0;
  EXPECT_EQ(kiv_fdl_status(h.get(), 2, 0, &status), 0);
  // Passes for an empty list too; a leftover 100 from the upload would fail.
  for (int32_t p : events.progress) EXPECT_EQ(p, 0);
  EXPECT_EQ(events.done, std::vector<int32_t>{0});
  EXPECT_NO_VIOLATIONS(line);
}

// Every function with a null handle, and with a handle but a null pointer
// where one is needed: result class 1 (or the packed word), no crash.
TEST(CInterface, NullHandleOrPointerGivesAResultCode) {
  using Call = std::function<uint32_t(kiv_manager_t*)>;
  // Valid arguments shared by the rows, so that in a null-handle call the handle is reason enough
  // for the failure.
  uint8_t byte = 0;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  kiv_config_t config{};
  kiv_timing_t timing{};
  kiv_var_item_t item{};
  kiv_var_value_t value{};
  kiv_association_t setup{};
  // Most functions return a signed result and the hmi ones an unsigned packed word; the cast gives
  // them one type.
  const auto u = [](int32_t r) { return static_cast<uint32_t>(r); };
  struct Row {
    const char* name;
    Call nullHandle;
    Call nullPointer;  // empty: the function takes no pointer of its own
  };
  // A new function of the interface needs its own row, as nothing here finds it by itself. The
  // name matters: the prefix hmi_ selects the packed form of the expected result.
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
         // The null stands for the items, while the answer buffer and its count are null in both
         // calls of this row.
         return u(kiv_write_vars(m, 2, 0, nullptr, &value, 1, nullptr, nullptr));
       }},
      {"upload", [&](kiv_manager_t* m) { return u(kiv_upload(m, 2, 0, "B", &buffer, &length)); },
       [&](kiv_manager_t* m) { return u(kiv_upload(m, 2, 0, "B", nullptr, &length)); }},
      {"download_target",
       [&](kiv_manager_t* m) { return u(kiv_download_target(m, 2, 0, "B", &byte, 1, nullptr, 0)); },
       [&](kiv_manager_t* m) {
         // The data is null although its length is 1. The master-driven row below leaves out the
         // block name instead, so the pair covers both arguments.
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
         // Here the block name is null, and in the next row the file path.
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
         // The first buffer is null although its length is 1.
         return u(kiv_universal(m, 2, 0, nullptr, 1, nullptr, 0, nullptr, 0, nullptr));
       }},
      {"de2",
       [&](kiv_manager_t* m) {
         return u(kiv_de2(m, 2, 0, &byte, 1, nullptr, 0, nullptr, 0, nullptr));
       },
       [&](kiv_manager_t* m) {
         // The first buffer is valid; the second is null with a length of 3. The call above passes
         // the same null with length 0, so the length is what makes this pointer necessary.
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
  // The result class goes into the upper 16 bits and the code into the lower: (1 << 16) | 61186 =
  // 126722.
  const uint32_t packedInvalid = (failed << 16) | KIV_ERR_INVALID_ARGUMENT;
  // This handle is never opened. The expected code therefore also shows that arguments are checked
  // before the connection, since a closed line would give KIV_ERR_NOT_CONNECTED.
  kiv_manager_t* m = nullptr;
  ASSERT_EQ(kiv_create(&m), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares just the first four characters, the prefix of the functions that return a packed
    // word.
    const bool hmi = std::strncmp(row.name, "hmi_", 4) == 0;
    EXPECT_EQ(row.nullHandle(nullptr), hmi ? packedInvalid : failed);
    // An empty function converts to false, and the row is then tested with the null handle only.
    if (row.nullPointer) {
      EXPECT_EQ(row.nullPointer(m), hmi ? packedInvalid : failed);
      // Checked after each row, so the refusal must be stored in the handle as well as returned.
      EXPECT_EQ(kiv_last_error(m), static_cast<uint32_t>(KIV_ERR_INVALID_ARGUMENT));
    }
  }
  // There is no handle to hold a code here, so the query itself answers with the invalid-argument
  // code.
  EXPECT_EQ(kiv_last_error(nullptr), static_cast<uint32_t>(KIV_ERR_INVALID_ARGUMENT));
  EXPECT_EQ(kiv_file_progress(nullptr), 0);
  EXPECT_EQ(kiv_create(nullptr), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_default_config(nullptr), KIV_RESULT_FAILED);
  // Neither call returns anything to compare; the test passes when null is simply accepted.
  kiv_destroy(nullptr);
  kiv_free(nullptr);
  kiv_destroy(m);
}

// The C header and the C++ library define their numbers separately, so each pair here ties one to
// the other. A code added to both has to be entered by hand.
TEST(CInterface, CodesAreTheLibrarys) {
  const std::vector<std::pair<uint32_t, uint32_t>> codes = {
      {KIV_ERR_TERMINATED, kiv::kErrTerminated},
      {KIV_ERR_READ_EXCEPTION, kiv::kErrReadException},
      {KIV_ERR_LINK_STATUS_FAILED, kiv::kErrLinkStatusFailed},
      {KIV_ERR_FCS, kiv::kErrFcs},
      {KIV_ERR_END_DELIMITER, kiv::kErrEndDelimiter},
      {KIV_ERR_PDU_REFERENCE, kiv::kErrPduReference},
      {KIV_ERR_MAX_POLLS, kiv::kErrMaxPolls},
      {KIV_ERR_MAX_POLL_TIMEOUTS, kiv::kErrMaxPollTimeouts},
      {KIV_ERR_FUNCTION_CODE, kiv::kErrFunctionCode},
      {KIV_ERR_BUILD_EXCEPTION, kiv::kErrBuildException},
      {KIV_ERR_SEND_EXCEPTION, kiv::kErrSendException},
      {KIV_ERR_ITEM_EXCEPTION, kiv::kErrItemException},
      {KIV_ERR_NO_SHORT_ACK, kiv::kErrNoShortAck},
      {KIV_ERR_ERROR_BYTES_EXCEPTION, kiv::kErrErrorBytesException},
      {KIV_ERR_PROTOCOL_ID, kiv::kErrProtocolId},
      {KIV_ERR_ANSWER_FC, kiv::kErrAnswerFc},
      {KIV_ERR_ACK_EXCEPTION, kiv::kErrAckException},
      {KIV_ERR_ADDRESS, kiv::kErrAddress},
      {KIV_ERR_BODY_TIMEOUT, kiv::kErrBodyTimeout},
      {KIV_ERR_POLL_EXCEPTION, kiv::kErrPollException},
      {KIV_ERR_SEGMENT_PDU_TYPE, kiv::kErrSegmentPduType},
      {KIV_ERR_REQUEST_REPEATS, kiv::kErrRequestRepeats},
      {KIV_ERR_DATA_MARKER, kiv::kErrDataMarker},
      {KIV_ERR_UPLOAD_LENGTH, kiv::kErrUploadLength},
      {KIV_ERR_WRITE_WAIT, kiv::kErrWriteWait},
      {KIV_ERR_WRITE_TIMEOUT, kiv::kErrWriteTimeout},
      {KIV_ERR_READ_WAIT, kiv::kErrReadWait},
      {KIV_ERR_READ_TIMEOUT, kiv::kErrReadTimeout},
      {KIV_ERR_CRC, kiv::kErrCrc},
      {KIV_ERR_ALLOCATION, kiv::kErrAllocation},
      {KIV_ERR_NOT_CONNECTED, kiv::kErrNotConnected},
      {KIV_ERR_ALREADY_CONNECTED, kiv::kErrAlreadyConnected},
      {KIV_ERR_DOWNLOAD_TYPE, kiv::kErrDownloadType},
      {KIV_ERR_NO_BLOCK, kiv::kErrNoBlock},
      {KIV_ERR_WORKER_THREAD, kiv::kErrWorkerThread},
      {KIV_ERR_NO_SERVICE, kiv::kErrNoService},
      {KIV_ERR_CREATE_JOB_EXCEPTION, kiv::kErrCreateJobException},
      {KIV_ERR_DONE_LIST_LOCK, kiv::kErrDoneListLock},
      {KIV_ERR_BAD_JOB_POSITION, kiv::kErrBadJobPosition},
      {KIV_ERR_LIST_LOCK, kiv::kErrListLock},
      {KIV_ERR_NO_SUCH_JOB, kiv::kErrNoSuchJob},
      {KIV_ERR_LIST_EMPTY, kiv::kErrListEmpty},
      {KIV_ERR_ADDRESS_LENGTH_MISMATCH, kiv::kErrAddressLengthMismatch},
      {KIV_ERR_ADDRESS_LENGTH, kiv::kErrAddressLength},
      {KIV_ERR_ITEM_COUNT, kiv::kErrItemCount},
      {KIV_ERR_BLOCK_NAME_LENGTH, kiv::kErrBlockNameLength},
      {KIV_ERR_DOWNLOAD_LENGTH, kiv::kErrDownloadLength},
      {KIV_ERR_INVALID_ARGUMENT, kiv::kErrInvalidArgument},
      {KIV_ERR_EXCEPTION, kiv::kErrException},
  };
  // Compares the number and then the name looked up through the C function, so a pair that agrees
  // in value but has lost its name fails as well.
  for (const auto& [c, cpp] : codes) {
    EXPECT_EQ(c, cpp);
    EXPECT_STREQ(kiv_error_name(c), kiv::KivErrorName(cpp)) << std::hex << c;
  }
  const std::vector<std::pair<int32_t, int>> results = {
      {KIV_RESULT_OK, kiv::kResultOk},
      {KIV_RESULT_FAILED, kiv::kResultFailed},
      {KIV_RESULT_SYSTEM, kiv::kResultSystem},
      {KIV_RESULT_TIMEOUT, kiv::kResultTimeout},
      {KIV_RESULT_REFUSED, kiv::kResultRefused},
      {KIV_RESULT_BODY_TIMEOUT, kiv::kResultBodyTimeout},
      {KIV_RESULT_TERMINATED, kiv::kResultTerminated},
      {KIV_RESULT_MODEM_ABANDONED, kiv::kResultModemAbandoned},
  };
  // The text must differ from the one for -1, which shows that the class is known to
  // kiv_result_text.
  for (const auto& [c, cpp] : results) {
    EXPECT_EQ(c, cpp);
    EXPECT_STRNE(kiv_result_text(c), kiv_result_text(-1)) << c;
  }
  // A code the library does not name gets the system's text.
  EXPECT_STREQ(kiv_error_text(2), kiv::platform::SystemErrorText(2).c_str());
  // The system's text has no counterpart among the library's names, so the name is empty and not
  // null.
  EXPECT_STREQ(kiv_error_name(2), "");

  EXPECT_STREQ(kiv_version(), KIV_VERSION_STRING);
  // Builds the string from the three numbers, so that a version change made in only one of the two
  // places fails.
  EXPECT_EQ(std::to_string(KIV_VERSION_MAJOR) + "." + std::to_string(KIV_VERSION_MINOR) + "." +
                std::to_string(KIV_VERSION_PATCH),
            KIV_VERSION_STRING);
}

// Sends a configuration in through kiv_set_config, reads it back with kiv_get_config and compares
// it. The line stays closed throughout, because an open one refuses a new configuration.
TEST(CInterface, ConfigurationRecordsGoThroughWhole) {
  // The library's own defaults are the reference, so this part needs no edit when a default value
  // changes.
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
  // Treats the 76-byte timing record as 19 values of 4 bytes and sets them to 1000 up to 1018. Two
  // fields swapped on the way in or out would then differ from what was set.
  auto* timing = reinterpret_cast<int32_t*>(&set.timing);
  for (size_t i = 0; i < sizeof set.timing / sizeof(int32_t); ++i)
    timing[i] = static_cast<int32_t>(1000 + i);
  set.port_number = 5;
  set.baud_rate_index = 2;
  set.stop_bits_index = 1;
  set.byte_size_index = 0;
  set.parity_index = 1;
  // The line is set as direct, yet the modem texts below must still come back.
  set.modem = 0;
  set.modem_config.link_mode = 0;
  std::strcpy(set.modem_config.init_command, "ATZ");
  // Fills the text to its last byte without a terminator, the longest input the field can hold.
  std::memset(set.modem_config.spare_text, 'x',
              sizeof set.modem_config.spare_text);  // unterminated

  kiv_manager_t* m = nullptr;
  ASSERT_EQ(kiv_create(&m), 0);
  ASSERT_EQ(kiv_set_config(m, &set), 0);
  kiv_config_t got{};
  ASSERT_EQ(kiv_get_config(m, &got), 0);
  // One comparison covers every timing field, including any the lines above do not name.
  EXPECT_EQ(std::memcmp(&got.timing, &set.timing, sizeof got.timing), 0);
  EXPECT_EQ(got.port_number, 5);
  EXPECT_EQ(got.baud_rate_index, 2);
  EXPECT_EQ(got.stop_bits_index, 1);
  EXPECT_EQ(got.byte_size_index, 0);
  EXPECT_EQ(got.parity_index, 1);
  EXPECT_EQ(got.modem, 0);
  EXPECT_EQ(got.modem_config.link_mode, 0);
  EXPECT_STREQ(got.modem_config.init_command, "ATZ");
  // One character gives way to the terminator, so 99 of them come back.
  EXPECT_EQ(std::string(got.modem_config.spare_text), std::string(99, 'x'));

  // Starts from the values just read and changes one, so the second read shows that timing can be
  // set apart from the rest of the configuration.
  kiv_timing_t live = got.timing;
  live.poll_interval = 7;
  EXPECT_EQ(kiv_set_timing(m, &live), 0);
  ASSERT_EQ(kiv_get_config(m, &got), 0);
  EXPECT_EQ(got.timing.poll_interval, 7);
  // 2 is no valid download type, and it is refused with a code of its own instead of the general
  // invalid-argument one.
  EXPECT_EQ(kiv_set_download_type(m, 2), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(m), static_cast<uint32_t>(KIV_ERR_DOWNLOAD_TYPE));
  kiv_destroy(m);
}

// Walks one handle through open, refused changes, a timing change, close and a second close. The
// order matters, because each expected code depends on the state the calls before it left.
TEST(CInterface, OpenLineRefusesANewConfigurationButTakesTiming) {
  kivtest::SimLine line(Unopened());
  ASSERT_TRUE(line.Ready()) << line.Error();
  Handle h(line);
  ASSERT_EQ(h.Open(), 0);
  // The null configuration plays no part in the outcome: the line is already open, and that
  // decides the code.
  EXPECT_EQ(kiv_open(h.get(), nullptr), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(h.get()), static_cast<uint32_t>(KIV_ERR_ALREADY_CONNECTED));
  // Refused even though it is the very configuration the line was opened with.
  EXPECT_EQ(kiv_set_config(h.get(), &h.config()), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(h.get()), static_cast<uint32_t>(KIV_ERR_ALREADY_CONNECTED));
  kiv_timing_t timing = h.config().timing;
  timing.poll_interval = 3;
  EXPECT_EQ(kiv_set_timing(h.get(), &timing), 0);
  // Succeeds only if the two refusals left the line open and the new timing works.
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), 0u);
  EXPECT_EQ(kiv_close(h.get()), 0);
  // The second close finds no connection and reports that, instead of passing as a harmless
  // repeat.
  EXPECT_EQ(kiv_close(h.get()), KIV_RESULT_FAILED);
  EXPECT_EQ(kiv_last_error(h.get()), static_cast<uint32_t>(KIV_ERR_NOT_CONNECTED));
  // The packed word carries class 1 above the code, and the last error must hold the same code.
  EXPECT_EQ(kiv_hmi_ping(h.get(), 2, 0), (1u << 16) | KIV_ERR_NOT_CONNECTED);
  EXPECT_EQ(kiv_last_error(h.get()), static_cast<uint32_t>(KIV_ERR_NOT_CONNECTED));
  EXPECT_NO_VIOLATIONS(line);
}

}  // namespace
