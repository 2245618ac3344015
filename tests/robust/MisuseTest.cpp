// A host that misuses the public interface: null pointers and unset values on
// every operation are refused with their code and nothing goes on the line; a
// record submitted twice releases its results once; two managers in one
// process, each on its own line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FrameTrace.h"
#include "JobList.h"
#include "KivErrors.h"
#include "Notice.h"
#include "RobustJobs.h"
#include "RobustRig.h"
#include "Telegram.h"

namespace {

using robust::Service;

// The same marker a fresh upload record holds in blockDataLength.
constexpr uint32_t kUnset32 = 0xFFFFFFFFu;

// A valid record of a service with one member unset (or null).
struct UnsetRow {
  const char* name;
  Service service;
  // Applied to a record that is otherwise complete, so a refusal can only come from this member.
  std::function<void(JobData&)> unset;
};

// Builds one row for each pair of service and member. Names repeat across services, such as
// varCount for reading and writing, so a row is identified only by service and name together.
std::vector<UnsetRow> UnsetRows() {
  std::vector<UnsetRow> rows;
  // Both addresses sit in the part of the record common to all job types, so they are tried with
  // every service.
  for (Service s : robust::kAllServices) {
    rows.push_back({"stationAddress", s, [](JobData& j) { j.stationAddress = 0xFF; }});
    rows.push_back({"masterAddress", s, [](JobData& j) { j.masterAddress = 0xFF; }});
  }
  // Repeats one member for several services that share a union variant; each row keeps its own
  // copy of the function.
  auto add = [&rows](const char* name, std::vector<Service> services,
                     std::function<void(JobData&)> unset) {
    for (Service s : services) rows.push_back({name, s, unset});
  };
  const std::vector<Service> downloads{Service::kTdDownload, Service::kMsDownload};
  const std::vector<Service> bytes{Service::kDE2, Service::kUniversal};
  // An upload needs only the block's name from the host. Its blockData is a result, so a null
  // there is normal and has no row.
  add("blockNameLength", {Service::kUpload},
      [](JobData& j) { j.data.transfer.blockNameLength = 0xFF; });
  add("blockName", {Service::kUpload}, [](JobData& j) { j.data.transfer.blockName = nullptr; });
  add("blockDataLength", downloads, [](JobData& j) { j.data.transfer.blockDataLength = kUnset32; });
  add("blockData", downloads, [](JobData& j) { j.data.transfer.blockData = nullptr; });
  add("lengthTextLength", downloads, [](JobData& j) { j.data.transfer.lengthTextLength = 0xFF; });
  add("lengthText", downloads, [](JobData& j) { j.data.transfer.lengthText = nullptr; });
  add("varCount", {Service::kReadVar}, [](JobData& j) { j.data.readVar.varCount = 0xFFFF; });
  add("varAddresses", {Service::kReadVar},
      [](JobData& j) { j.data.readVar.varAddresses = nullptr; });
  add("varCount", {Service::kWriteVar}, [](JobData& j) { j.data.writeVar.varCount = 0xFFFF; });
  add("varAddresses", {Service::kWriteVar},
      [](JobData& j) { j.data.writeVar.varAddresses = nullptr; });
  // Only the write has this row: in a read the values are what the job brings back.
  add("varValues", {Service::kWriteVar}, [](JobData& j) { j.data.writeVar.varValues = nullptr; });
  add("requestByteCount", bytes, [](JobData& j) { j.data.bytes.requestByteCount = 0xFF; });
  add("requestBytes", bytes, [](JobData& j) { j.data.bytes.requestBytes = nullptr; });
  // The marker here is 0x00FF, unlike the 0xFFFF of the variable counts above.
  add("dataLength", bytes, [](JobData& j) { j.data.bytes.dataLength = 0x00FF; });
  add("parameterLength", bytes, [](JobData& j) { j.data.bytes.parameterLength = 0x00FF; });
  return rows;
}

// Every call that takes a record, given a null one.
struct NullRow {
  const char* name;
  std::function<int(CKivManager&)> call;
};

// The manager is a parameter of each call, not a capture, so the same row can run on an open and
// on a closed one. The table is built on the first call and lives until the program ends, which
// keeps the returned reference valid.
const std::vector<NullRow>& NullRecordRows() {
  static const std::vector<NullRow> rows{
      {"Upload", [](CKivManager& m) { return m.Upload(nullptr); }},
      {"MM_Download", [](CKivManager& m) { return m.MM_Download(nullptr); }},
      {"MS_Download", [](CKivManager& m) { return m.MS_Download(nullptr); }},
      {"ReadVar", [](CKivManager& m) { return m.ReadVar(nullptr); }},
      {"WriteVar", [](CKivManager& m) { return m.WriteVar(nullptr); }},
      {"PiStart", [](CKivManager& m) { return m.PiStart(nullptr); }},
      {"PiStop", [](CKivManager& m) { return m.PiStop(nullptr); }},
      {"DE2Function", [](CKivManager& m) { return m.DE2Function(nullptr); }},
      {"EstablishAssociation", [](CKivManager& m) { return m.EstablishAssociation(nullptr); }},
      {"UniversalService", [](CKivManager& m) { return m.UniversalService(nullptr); }},
      {"FdlStatus", [](CKivManager& m) { return m.FdlStatus(nullptr); }},
      {"File_Upload", [](CKivManager& m) { return m.File_Upload(nullptr); }},
      {"File_MM_Download", [](CKivManager& m) { return m.File_MM_Download(nullptr); }},
      {"File_MS_Download", [](CKivManager& m) { return m.File_MS_Download(nullptr); }},
      {"SetConfigData", [](CKivManager& m) { return m.SetConfigData(nullptr); }},
      {"GetConfigData", [](CKivManager& m) { return m.GetConfigData(nullptr); }},
      {"GetPointerToConfigData", [](CKivManager& m) { return m.GetPointerToConfigData(nullptr); }},
  };
  return rows;
}

// A file call's record, valid but for the member unset.
struct FileRow {
  const char* name;
  std::function<void(JobData&)> unset;
};

// Nothing went on the line.
::testing::AssertionResult LineUntouched(kivsim::Station& station) {
  // The log holds frames of both directions, so an answer from the station would fail this as well
  // as a request from the master.
  if (station.Log().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << station.Log().size() << " frame(s) on the line";
}

class HostMisuse : public ::testing::Test {
 protected:
  // Each test gets a fixture of its own and so a fresh line with an empty log. If opening fails,
  // the test body is not run.
  void SetUp() override { ASSERT_TRUE(rig_.Open()); }
  robust::Rig rig_;
};

// Runs every row on a connected manager and on one that was never connected, and expects the same
// code from both. On the closed manager, a check of the line made first would report the missing
// connection instead.
TEST_F(HostMisuse, UnsetMembersAreRefusedBeforeAnythingIsQueued) {
  CKivManager closed;  // argument checks come before the line's
  for (const UnsetRow& row : UnsetRows()) {
    SCOPED_TRACE(std::string(robust::ServiceName(row.service)) + " " + row.name);
    for (CKivManager* m : {&rig_.manager(), &closed}) {
      // A new record for each manager, so that nothing from the first refusal carries over into
      // the second.
      robust::HostJob job(row.service);
      row.unset(job.record());
      EXPECT_EQ(job.Run(*m), kiv::kResultFailed);
      EXPECT_EQ(m->GetLastKivError(), kiv::kErrInvalidArgument);
    }
  }
  // One look after the loop covers all rows, and it must come before the job below, which does put
  // frames on the line.
  EXPECT_TRUE(LineUntouched(rig_.station()));
  // The refusals left the line as it was: a job runs.
  robust::HostJob job(Service::kReadVar);
  EXPECT_EQ(job.Run(rig_.manager()), 0);
}

TEST_F(HostMisuse, NullPointersAreRefusedWithInvalidArgument) {
  CKivManager closed;
  for (const NullRow& row : NullRecordRows()) {
    SCOPED_TRACE(row.name);
    for (CKivManager* m : {&rig_.manager(), &closed}) {
      EXPECT_EQ(row.call(*m), kiv::kResultFailed);
      EXPECT_EQ(m->GetLastKivError(), kiv::kErrInvalidArgument);
    }
  }
  // A configuration tree with a record missing is refused too, and the
  // manager's own configuration is left as it was.
  ConfigData partial;
  // Kept so that the tree can be made whole again before it is destroyed.
  ComConfigData* com = partial.comConfig;
  partial.comConfig = nullptr;
  // The incomplete tree is tried in both directions, first as the source of a configuration and
  // then as its destination.
  EXPECT_EQ(closed.SetConfigData(&partial), kiv::kResultFailed);
  EXPECT_EQ(closed.GetConfigData(&partial), kiv::kResultFailed);
  EXPECT_EQ(closed.GetLastKivError(), kiv::kErrInvalidArgument);
  partial.comConfig = com;
  ConfigData* own = nullptr;
  ASSERT_EQ(closed.GetPointerToConfigData(&own), 0);
  // Had the refused call copied anything from the partial tree, this pointer could have become
  // null.
  EXPECT_NE(own->comConfig, nullptr);

  // Five members by three job types give fifteen refused calls.
  const FileRow fileRows[] = {
      {"fileName", [](JobData& j) { j.data.file.fileName = nullptr; }},
      {"blockName", [](JobData& j) { j.data.file.blockName = nullptr; }},
      {"blockNameLength", [](JobData& j) { j.data.file.blockNameLength = 0xFF; }},
      {"stationAddress", [](JobData& j) { j.stationAddress = 0xFF; }},
      {"masterAddress", [](JobData& j) { j.masterAddress = 0xFF; }},
  };
  char path[] = "/tmp/kiv-misuse-unused";
  // Two characters without a terminating zero; the length set below has to match.
  uint8_t name[] = {'U', 'P'};
  for (const FileRow& row : fileRows) {
    for (const unsigned type : {kJobFileUpload, kJobFileMSDownload, kJobFileMMDownload}) {
      SCOPED_TRACE(std::string(row.name) + " type " + std::to_string(type));
      JobData job(type);
      job.masterAddress = robust::kMaster;
      job.stationAddress = robust::kStation;
      job.data.file.fileName = path;
      job.data.file.blockName = name;
      job.data.file.blockNameLength = 2;
      // Must come after all the assignments above, which would otherwise fill the member in again.
      row.unset(job);
      CKivManager& m = rig_.manager();
      // The method is chosen by the record's own type, so a mismatch between the two cannot be
      // what causes the refusal.
      const int result = type == kJobFileUpload       ? m.File_Upload(&job)
                         : type == kJobFileMSDownload ? m.File_MS_Download(&job)
                                                      : m.File_MM_Download(&job);
      EXPECT_EQ(result, kiv::kResultFailed);
      EXPECT_EQ(m.GetLastKivError(), kiv::kErrInvalidArgument);
    }
  }
  EXPECT_TRUE(LineUntouched(rig_.station()));
}

TEST_F(HostMisuse, HmiCallsRefuseNullAndUnsetArguments) {
  CKivManager& m = rig_.manager();
  // These calls return a single number, with the result class in the upper 16 bits and the error
  // code in the lower 16. Class 1 with the invalid-argument code is therefore the expected value
  // for every row.
  const uint32_t refused = (1u << 16) | kiv::kErrInvalidArgument;
  // The variable's own address serves as a recognisable non-null value, so both a new buffer and a
  // reset to null would be noticed at the end.
  uint8_t* buffer = reinterpret_cast<uint8_t*>(&buffer);  // must stay untouched
  uint32_t length = 77;
  const uint8_t data[1] = {0};
  struct Row {
    const char* name;
    std::function<uint32_t()> call;
  };
  // Each row spoils exactly one argument. The functions capture the locals by reference, so they
  // see, and could change, the same buffer and length that are compared after the loop.
  const Row rows[] = {
      {"upload station", [&] { return m.HMI_Buffer_Upload(0xFF, 0, &buffer, &length, "UP"); }},
      {"upload master", [&] { return m.HMI_Buffer_Upload(2, 0xFF, &buffer, &length, "UP"); }},
      {"upload buffer", [&] { return m.HMI_Buffer_Upload(2, 0, nullptr, &length, "UP"); }},
      {"upload length", [&] { return m.HMI_Buffer_Upload(2, 0, &buffer, nullptr, "UP"); }},
      {"upload name", [&] { return m.HMI_Buffer_Upload(2, 0, &buffer, &length, nullptr); }},
      {"download station", [&] { return m.HMI_Buffer_Download(0xFF, 0, data, 1, "MD"); }},
      {"download master", [&] { return m.HMI_Buffer_Download(2, 0xFF, data, 1, "MD"); }},
      {"download buffer", [&] { return m.HMI_Buffer_Download(2, 0, nullptr, 1, "MD"); }},
      {"download name", [&] { return m.HMI_Buffer_Download(2, 0, data, 1, nullptr); }},
      {"file upload path", [&] { return m.HMI_File_Upload(2, 0, nullptr, "UP"); }},
      {"file upload name", [&] { return m.HMI_File_Upload(2, 0, "/tmp/kiv-unused", nullptr); }},
      {"file download path", [&] { return m.HMI_File_Download(2, 0, nullptr, "MD"); }},
      {"file download name", [&] { return m.HMI_File_Download(2, 0, "/tmp/kiv-unused", nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), refused);
  }
  EXPECT_EQ(buffer, reinterpret_cast<uint8_t*>(&buffer));
  EXPECT_EQ(length, 77u);
  EXPECT_TRUE(LineUntouched(rig_.station()));
}

TEST(HostMisuseHelpers, NullPointersAndUnknownValuesDoNoHarm) {
  // The setters return nothing, so for these calls passing means simply coming back.
  SetFirstByte(nullptr, 0x12);
  SetSecondByte(nullptr, 0x34);
  KivFreeBuffer(nullptr);
  // A null pointer with a non-zero length must not be read; the call answers 0xFFFF.
  EXPECT_EQ(kiv::CalcCrc16(nullptr, 9), 0xFFFF);
  // Unknown codes give null rather than a placeholder text, so a caller has to check before
  // printing.
  EXPECT_EQ(kiv::KivErrorName(0x7777), nullptr);
  EXPECT_EQ(kiv::KivErrorText(0x7777), nullptr);
  KivMapComPort(-1, "/dev/null");
  KivMapComPort(3, nullptr);
  KivSetFrameTrace(nullptr, nullptr);
  KivSetNoticeHandler(nullptr, nullptr);

  CJobList list;
  // The list reports a null job as a bad position, not as an invalid argument as the manager does.
  EXPECT_EQ(list.InsertJob(nullptr, 0), 1);
  EXPECT_EQ(list.GetLastKivError(), kiv::kErrBadJobPosition);
  EXPECT_EQ(list.AppendJob(nullptr), 1);
  EXPECT_EQ(list.GetLastKivError(), kiv::kErrBadJobPosition);
  // Starts as true so that the check below proves the call wrote false.
  bool created = true;
  list.CreateJob(nullptr, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(list.CountJobs(), 0);
}

// Covers services whose records receive result buffers. The second run finds the first run's
// results still in the record, and must neither leak them nor free them twice; the sanitizers
// would report either.
TEST_F(HostMisuse, RecordSubmittedTwiceReleasesItsResultsOnce) {
  for (Service s : {Service::kReadVar, Service::kWriteVar, Service::kUpload, Service::kDE2,
                    Service::kUniversal}) {
    SCOPED_TRACE(robust::ServiceName(s));
    robust::HostJob job(s);
    // The record is deliberately not reset between rounds.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(job.Run(rig_.manager()), 0) << "round " << round;
      EXPECT_EQ(job.CheckDone(rig_.station()), "");
    }
    // A copy owns copies of the results: both records release their own.
    JobData copy(job.record());
    // Starts as a variable read, so for most of the services the assignment changes the job type
    // as well as the buffers.
    JobData assigned(kJobReadVar);
    assigned = job.record();
  }
}

// Alternates jobs between two managers, then makes one fail. Jobs run one after another, so this
// shows that the managers share no state that mixes up their lines, not that they can run at the
// same time.
TEST(TwoManagers, EachRunsItsJobsOnItsOwnLine) {
  robust::Rig a(false, 6);
  robust::Rig b(false, 7);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    robust::HostJob upload(Service::kUpload, static_cast<uint32_t>(round));
    // The offset of 10 keeps the numbers apart: uploads use 0 to 2, writes 10 to 12.
    robust::HostJob write(Service::kWriteVar, static_cast<uint32_t>(round + 10));
    EXPECT_EQ(upload.Run(a.manager()), 0);
    EXPECT_EQ(upload.CheckDone(a.station()), "");
    EXPECT_EQ(write.Run(b.manager()), 0);
    EXPECT_EQ(write.CheckDone(b.station()), "");
    EXPECT_FALSE(a.station().GetVar(robust::WriteItem()));  // B's write stayed on B's line
  }
  // A failure on one line resets that line only.
  a.station().AddFault(kivsim::Fault::Of(kivsim::FaultKind::kBadFcs));
  robust::HostJob failing(Service::kReadVar);
  EXPECT_EQ(failing.Run(a.manager()), kiv::kResultFailed);
  robust::HostJob onB(Service::kReadVar);
  // Runs right after the failure on A and before A is used again, so a reset that touched B's line
  // would show here.
  EXPECT_EQ(onB.Run(b.manager()), 0);
  EXPECT_EQ(onB.CheckDone(b.station()), "");
  robust::HostJob onA(Service::kReadVar);
  // A is not connected again by the test: the manager has to be usable by itself after a failed
  // job.
  EXPECT_EQ(onA.Run(a.manager()), 0);
  EXPECT_NO_VIOLATIONS(a.line());
  EXPECT_NO_VIOLATIONS(b.line());
}

}  // namespace
