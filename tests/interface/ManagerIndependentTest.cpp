// Independent managers: N lines of one process, each with its own manager and
// station, run their jobs at the same time and every call returns its own
// data; shared managers beside them keep the one-wait-per-process rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Deadline.h"
#include "ManagerFixture.h"
#include "SimLine.h"
#include "Station.h"
#include "Thread.h"

namespace {

using kivtest::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kFirstPort = 40;  // COM41 on
// Master frames of one line less than this apart belong to one busy stretch.
constexpr double kBusyGapMs = 50.0;

JobData Addressed(uint8_t type) {
  JobData job(type);
  job.masterAddress = 0;
  job.stationAddress = 2;
  return job;
}

// One line: a station on a pty, an independent manager on it, and the times
// at which the station saw each master frame.
struct Line {
  explicit Line(int lineIndex) : index(lineIndex) {
    kivtest::LineOptions options;
    options.openPort = false;
    options.portNumber = kFirstPort + index;
    sim = std::make_unique<kivtest::SimLine>(options);
    sim->station().SetFrameHandler([this](const kivsim::LoggedFrame& f) {
      if (!f.fromMaster) return;
      std::lock_guard<std::mutex> lock(guard);
      frameTimes.push_back(Clock::now());
    });
    EXPECT_TRUE(manager.SetIndependent(true));
    ConfigData* config = nullptr;
    manager.GetPointerToConfigData(&config);
    kivtest::UseFastTiming(*config);
    config->comConfig->portNumber = options.portNumber;
    config->comConfig->parityIndex = 0;  // a pseudo-terminal has none
  }
  ~Line() { manager.EndConnection(); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Writes a value, reads it back, uploads a block and downloads another;
  // an empty text when every call returned 0 with the line's own data.
  std::string RunJobs(int rounds) {
    const auto fail = [this](const std::string& what, const JobData& job) {
      return "line " + std::to_string(index) + ": " + what + " status " +
             std::to_string(job.status);
    };
    KivVarAdrBlock address{};
    address.itemSpec = 0x12;
    address.addressLength = 10;
    for (uint8_t& b : address.address) b = 0;
    address.address[9] = static_cast<uint8_t>(index);
    const Bytes upName{'U', static_cast<uint8_t>('A' + index)};
    const Bytes downName{'D', static_cast<uint8_t>('A' + index)};
    for (int round = 0; round < rounds; ++round) {
      Bytes value{static_cast<uint8_t>(index), static_cast<uint8_t>(round)};
      KivVarValueBlock written;
      written.transportSize = 4;
      written.length = 16;
      written.byteCount = 2;
      written.data = value.data();
      JobData write = Addressed(kJobWriteVar);
      write.data.writeVar.varAddresses = &address;
      write.data.writeVar.varValues = &written;
      write.data.writeVar.varCount = 1;
      if (manager.WriteVar(&write) != 0) return fail("write", write);

      JobData read = Addressed(kJobReadVar);
      read.data.readVar.varAddresses = &address;
      read.data.readVar.varCount = 1;
      if (manager.ReadVar(&read) != 0) return fail("read", read);
      const KivVarValueBlock* got = read.data.readVar.varValues;
      if (got == nullptr || Bytes(got->data, got->data + got->byteCount) != value)
        return fail("read value", read);

      JobData upload = Addressed(kJobUpload);
      upload.data.transfer.blockName = const_cast<uint8_t*>(upName.data());
      upload.data.transfer.blockNameLength = static_cast<uint8_t>(upName.size());
      if (manager.Upload(&upload) != 0) return fail("upload", upload);
      const uint8_t* data = upload.data.transfer.blockData;
      const uint32_t length = upload.data.transfer.blockDataLength;
      if (data == nullptr || Bytes(data, data + length) != upBlock) return fail("upload", upload);

      Bytes down(300 + round, static_cast<uint8_t>(0x80 + index));
      uint8_t noText[1] = {0};
      JobData download = Addressed(kJobMSDownload);
      download.data.transfer.blockName = const_cast<uint8_t*>(downName.data());
      download.data.transfer.blockNameLength = static_cast<uint8_t>(downName.size());
      download.data.transfer.blockData = down.data();
      download.data.transfer.blockDataLength = static_cast<uint32_t>(down.size());
      download.data.transfer.lengthText = noText;
      download.data.transfer.lengthTextLength = 0;
      if (manager.MS_Download(&download) != 0) return fail("download", download);
      if (sim->station().GetBlock(downName) != down) return fail("downloaded block", download);
    }
    return "";
  }

  // The stretches in which the line carried frames, in ms from origin.
  std::vector<std::pair<double, double>> BusyStretches(Clock::time_point origin) {
    std::lock_guard<std::mutex> lock(guard);
    std::vector<std::pair<double, double>> out;
    for (Clock::time_point t : frameTimes) {
      const double ms = std::chrono::duration<double, std::milli>(t - origin).count();
      if (!out.empty() && ms - out.back().second <= kBusyGapMs) {
        out.back().second = ms;
      } else {
        out.emplace_back(ms, ms);
      }
    }
    return out;
  }

  int index;
  std::unique_ptr<kivtest::SimLine> sim;
  CKivManager manager;
  Bytes upBlock;
  std::mutex guard;
  std::vector<Clock::time_point> frameTimes;
};

class IndependentLines : public ::testing::TestWithParam<int> {};

// Every line's calls return its own data, and every line was busy while at
// least one other line was: the lines ran side by side, not one after another.
TEST_P(IndependentLines, RunTheirJobsAtTheSameTimeWithTheirOwnData) {
  const int count = GetParam();
  kivtest::NoticeRecorder notices;
  std::vector<std::unique_ptr<Line>> lines;
  for (int i = 0; i < count; ++i) {
    lines.push_back(std::make_unique<Line>(i));
    Line& line = *lines.back();
    ASSERT_TRUE(line.sim->Ready()) << line.sim->Error();
    line.upBlock = Bytes(700, static_cast<uint8_t>(i));
    line.upBlock[0] = 0xC0;
    line.sim->station().SetBlock(Bytes{'U', static_cast<uint8_t>('A' + i)}, line.upBlock);
    ASSERT_TRUE(line.manager.IsIndependent());
    ASSERT_EQ(line.manager.EstablishConnection(), 0) << line.manager.GetLastKivError();
  }
  const Clock::time_point origin = Clock::now();
  std::vector<std::future<std::string>> runs;
  for (auto& line : lines)
    runs.push_back(std::async(std::launch::async, [&line] { return line->RunJobs(3); }));
  for (auto& run : runs) EXPECT_EQ(run.get(), "");
  EXPECT_TRUE(notices.Notices().empty());

  std::vector<std::vector<std::pair<double, double>>> busy;
  for (auto& line : lines) busy.push_back(line->BusyStretches(origin));
  for (int i = 0; i < count; ++i) {
    bool overlapped = false;
    for (int j = 0; j < count && !overlapped; ++j) {
      if (j == i) continue;
      for (const auto& a : busy[i])
        for (const auto& b : busy[j])
          overlapped = overlapped || (a.first < b.second && b.first < a.second);
    }
    EXPECT_TRUE(overlapped) << "line " << i << " was never busy beside another line";
  }
  // The frame-count byte is still one for the process, so another line's
  // frames change the FC a line sends next: the station records that, and
  // only that, as long as the frame-count state is not kept per line.
  for (auto& line : lines) {
    for (const kivsim::Violation& v : line->sim->station().Violations())
      if (v.rule != "fc-sequence") ADD_FAILURE() << v.rule << ": " << v.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, IndependentLines, ::testing::Values(2, 16));

// A manager that opens a pty of its own and runs jobs through an executor.
struct ExecutorManager {
  explicit ExecutorManager(int portNumber, bool independent) : port(portNumber) {
    EXPECT_TRUE(pty.Ok());
    EXPECT_TRUE(manager.SetIndependent(independent));
    kivtest::UseFastTiming(manager);
    kivtest::UsePty(manager, portNumber, pty);
  }
  ~ExecutorManager() {
    manager.EndConnection();
    KivMapComPort(port, nullptr);
  }
  ExecutorManager(const ExecutorManager&) = delete;
  ExecutorManager& operator=(const ExecutorManager&) = delete;

  int port;
  kivtest::Pty pty;
  CKivManager manager;
};

bool WaitFor(const std::function<bool()>& pred) {
  const kiv::platform::Deadline deadline(10000);
  while (!pred()) {
    if (deadline.Expired()) return false;
    kiv::platform::SleepMs(1);
  }
  return true;
}

// While a shared manager's call waits: a second shared manager is refused as
// before (1290 and the notice, nothing queued), an independent one is not, and
// neither the independent wait nor the refusal disturbs the waiting call.
TEST(IndependentBesideShared, OnlySharedManagersExcludeEachOther) {
  kivtest::NoticeRecorder notices;
  ExecutorManager held(60, false);
  ExecutorManager shared(61, false);
  ExecutorManager independent(62, true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false};
  KivManagerPrivate::Runner(held.manager)->SetExecutor([&](JobData*, uint32_t*) {
    running = true;
    released.wait();
    return 0;
  });
  std::atomic<int> sharedRuns{0};
  KivManagerPrivate::Runner(shared.manager)->SetExecutor([&](JobData*, uint32_t*) {
    ++sharedRuns;
    return 0;
  });
  KivManagerPrivate::Runner(independent.manager)->SetExecutor([](JobData*, uint32_t*) {
    return 0;
  });
  for (ExecutorManager* m : {&held, &shared, &independent})
    ASSERT_EQ(m->manager.EstablishConnection(), 0);
  EXPECT_FALSE(independent.manager.SetIndependent(false)) << "changed while connected";
  EXPECT_TRUE(independent.manager.IsIndependent());
  EXPECT_FALSE(held.manager.IsIndependent());

  JobData waitingJob = Addressed(kJobPiStart);
  std::future<int> waiting =
      std::async(std::launch::async, [&] { return held.manager.PiStart(&waitingJob); });
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));

  JobData refused = Addressed(kJobPiStart);
  EXPECT_EQ(shared.manager.PiStart(&refused), 1);
  EXPECT_EQ(shared.manager.GetLastKivError(), kiv::kErrCallWaiting);
  EXPECT_EQ(sharedRuns.load(), 0);
  EXPECT_EQ(KivManagerPrivate::Todo(shared.manager)->CountJobs(), 0);
  ASSERT_EQ(notices.Notices().size(), 1u);
  EXPECT_EQ(notices.Notices()[0].second, "internal error: KivMessageHandler()2x called");

  for (int i = 0; i < 20; ++i) {
    JobData job = Addressed(kJobPiStop);
    ASSERT_EQ(independent.manager.PiStop(&job), 0);
  }
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(waiting.get(), 0);
  JobData after = Addressed(kJobPiStart);
  EXPECT_EQ(shared.manager.PiStart(&after), 0);
  EXPECT_EQ(notices.Notices().size(), 1u);
}

class FunctionSink : public CKivMessageSink {
 public:
  explicit FunctionSink(std::function<void()> onMessage) : onMessage_(std::move(onMessage)) {}
  void HandleMessage(const KivHostMessage&) override { onMessage_(); }

 private:
  std::function<void()> onMessage_;
};

// A second call of a manager whose call waits, from another thread or from
// the host's message sink inside the wait, is refused with 1290 in either
// mode: nothing is queued and the waiting call gets its own job's result.
TEST(ASecondCallOfTheSameManager, IsRefusedWithItsCodeAndQueuesNothing) {
  for (bool independent : {true, false}) {
    for (bool fromSink : {false, true}) {
      SCOPED_TRACE(std::string(independent ? "independent" : "shared") +
                   (fromSink ? ", from the sink" : ", from another thread"));
      kivtest::NoticeRecorder notices;
      ExecutorManager m(63, independent);
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<int> runs{0};
      KivManagerPrivate::Runner(m.manager)->SetExecutor([&](JobData*, uint32_t*) {
        ++runs;
        released.wait();
        return 0;
      });
      int refused = -1;
      uint32_t code = 0;
      int queued = -1;
      auto secondCall = [&] {
        JobData second = Addressed(kJobPiStop);
        refused = m.manager.PiStop(&second);
        code = m.manager.GetLastKivError();
        queued = KivManagerPrivate::Todo(m.manager)->CountJobs();
      };
      std::atomic<bool> called{false};
      FunctionSink sink([&] {
        if (runs == 1 && !called.exchange(true)) {
          secondCall();
          release.set_value();
        }
      });
      if (fromSink) m.manager.SetMessageSink(&sink);
      ASSERT_EQ(m.manager.EstablishConnection(), 0);
      JobData first = Addressed(kJobPiStart);
      std::future<int> waiting =
          std::async(std::launch::async, [&] { return m.manager.PiStart(&first); });
      ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
      // The sink is handed a message on every pass of the wait.
      if (!fromSink && !called.exchange(true)) {
        secondCall();
        release.set_value();
      }
      EXPECT_EQ(waiting.get(), 0);
      m.manager.SetMessageSink(nullptr);
      EXPECT_EQ(refused, 1);
      EXPECT_EQ(code, kiv::kErrCallWaiting);
      EXPECT_EQ(queued, 0);
      EXPECT_EQ(runs.load(), 1);
      EXPECT_EQ(first.status, 0u);
    }
  }
}

}  // namespace
