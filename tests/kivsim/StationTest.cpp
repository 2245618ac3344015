// The simulated station, driven by a raw pseudo-terminal client that writes
// hand-made frames: no library code takes part.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimFrames.h"
#include "Station.h"

namespace {

using kivsim::Bytes;
using kivsim::Fault;
using kivsim::FaultKind;
using kivsim::Station;

Bytes H(const std::string& hex) {
  Bytes b;
  EXPECT_TRUE(kivsim::ParseHex(hex, b)) << hex;
  return b;
}

// An SD2 request from "DA SA FC ..." onward: adds delimiters, LE, FCS and end.
Bytes Sd2(const std::string& fromDa, bool crc = false) {
  const Bytes body = H(fromDa);
  const auto le = static_cast<uint8_t>(body.size());
  Bytes f(body.size() + 6);
  f[0] = f[3] = 0x68;
  f[1] = f[2] = le;
  std::copy(body.begin(), body.end(), f.begin() + 4);
  f[f.size() - 2] = kivsim::Fcs(f.data(), 4, f.size() - 2);
  f.back() = 0x16;
  if (crc) kivsim::AppendCrc(f);
  return f;
}

// The master's side of the line: the slave of the station's pseudo-terminal.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Write(const Bytes& b) {
    ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void Write(const std::string& text) { Write(Bytes(text.begin(), text.end())); }
  // Reads until n bytes came or timeoutMs passed.
  Bytes Read(size_t n, int timeoutMs = 1000) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      uint8_t buf[512];
      const ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  // Asserts that nothing arrives within ms.
  Bytes Quiet(int ms = 60) { return Read(1, ms); }

 private:
  int fd_ = -1;
};

class StationTest : public ::testing::Test {
 protected:
  void Open(Station::Options options = {}) {
    station_ = std::make_unique<Station>(options);
    const std::string path = station_->OpenPty();
    ASSERT_FALSE(path.empty());
    client_ = std::make_unique<Client>(path);
    ASSERT_TRUE(client_->ok());
    station_->Start();
  }
  std::string Rules() const {
    std::string s;
    for (const auto& v : station_->Violations()) s += v.rule + " (" + v.detail + "); ";
    return s;
  }
  Station& st() { return *station_; }
  Client& cl() { return *client_; }

  std::unique_ptr<Station> station_;
  std::unique_ptr<Client> client_;
};

// A universal request 31 01 from master 0 to station 2 (ref 12 34), as in the
// first request after loading.
const char* kUniversal = "02 00 6C 32 01 00 00 12 34 00 02 00 00 31 01";

TEST_F(StationTest, AcknowledgesThenAnswersPollsAfterBusyOnes) {
  Station::Options o;
  o.busyPolls = 2;
  Open(o);
  cl().Write(Sd2(kUniversal));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 7C 7E 16"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  // Echo: DA 0, SA 2, FC 08, PDU type 3, ref 12 34, P 2, D 0, error 00 00, 31 01.
  EXPECT_EQ(cl().Read(23),
            H("68 11 11 68 00 02 08 32 03 00 00 12 34 00 02 00 00 00 00 31 01 B9 16"));
  // The next request carries 0x6C again.
  cl().Write(Sd2("02 00 6C 32 01 00 00 12 35 00 02 00 00 31 01"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  EXPECT_TRUE(st().WaitForRequests(2, 1000));
  EXPECT_EQ(Rules(), "");
  EXPECT_EQ(st().MastersSeen(), std::set<uint8_t>{0});
}

TEST_F(StationTest, SilentPollIsRepeatedWithTheSameFc) {
  Open();
  st().AddFault(Fault::Polls("BS"));
  cl().Write(Sd2(kUniversal));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 7C 7E 16"));
  EXPECT_TRUE(cl().Quiet().empty());
  cl().Write(H("10 02 00 7C 7E 16"));  // repeated after silence: same FC
  EXPECT_EQ(cl().Read(23).size(), 23u);
  EXPECT_EQ(Rules(), "");
}

TEST_F(StationTest, UnacknowledgedRequestMayBeSentAgainUnchanged) {
  Open();
  st().AddFault(Fault::NoAck(1));
  cl().Write(Sd2(kUniversal));
  EXPECT_TRUE(cl().Quiet().empty());
  cl().Write(Sd2(kUniversal));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(23).size(), 23u);
  EXPECT_EQ(st().RequestCount(), 1u);
  EXPECT_EQ(Rules(), "");
}

// The frame-count bit counts only with the valid bit (0x10): a request with
// FC 0x5C or 0x7C sent again before any poll is taken for a repetition (the
// master cannot know that an acknowledgement was lost on the line), is
// acknowledged again and answered once, from the answer kept. A request with
// 0x6C is new each time, as a station takes it; and after a poll the same bytes
// are a new request whatever their FC.
TEST_F(StationTest, OnlyRequestsWithTheValidBitAreRepetitions) {
  struct Case {
    const char* name;
    const char* first;  // written before the repeated frame, without a poll
    const char* again;  // written three times
    const char* poll;   // the poll after them
    int executions;
  };
  const std::vector<Case> cases = {
      {"0x6C again is new", nullptr, kUniversal, "10 02 00 5C 5E 16", 3},
      {"0x5C again is a repetition", kUniversal, "02 00 5C 32 01 00 00 12 35 00 02 00 00 31 01",
       "10 02 00 7C 7E 16", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    auto executed = std::make_shared<std::atomic<int>>(0);
    st().SetAppHook([executed](const kivsim::Request&) {
      ++*executed;
      return std::optional<kivsim::Answer>();
    });
    if (c.first != nullptr) {
      cl().Write(Sd2(c.first));
      EXPECT_EQ(cl().Read(1), H("E5"));
    }
    for (int send = 0; send < 3; ++send) {
      cl().Write(Sd2(c.again));
      EXPECT_EQ(cl().Read(1), H("E5")) << "send " << send;
    }
    cl().Write(H(c.poll));
    EXPECT_EQ(cl().Read(23).size(), 23u);
    EXPECT_EQ(executed->load(), c.executions);
    EXPECT_EQ(st().RequestCount(), static_cast<uint32_t>(c.executions));
    EXPECT_EQ(Rules(), "");

    // After the poll the same bytes are a new request.
    cl().Write(Sd2(kUniversal));
    EXPECT_EQ(cl().Read(1), H("E5"));
    EXPECT_TRUE(st().WaitForRequests(static_cast<uint32_t>(c.executions) + 1, 1000));
    EXPECT_EQ(executed->load(), c.executions + 1);
    EXPECT_EQ(Rules(), "");
  }
}

// One station serving addresses 2 and 3 of a multi-drop line: each answers
// as itself, frames for address 9 pass unnoticed, and the frame count is kept
// per station: after station 9's request (0x6C, never acknowledged) the next
// request to station 2 must carry 0x6C again, since station 2 last saw a poll.
TEST_F(StationTest, ServesSeveralAddressesWithFrameCountsOfTheirOwn) {
  Station::Options o;
  o.addresses = {3};
  Open(o);
  cl().Write(Sd2(kUniversal));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(23),
            H("68 11 11 68 00 02 08 32 03 00 00 12 34 00 02 00 00 00 00 31 01 B9 16"));
  // Station 3: its own first request 0x6C and first poll 0x5C; the answer comes from 3.
  cl().Write(Sd2("03 00 6C 32 01 00 00 12 36 00 02 00 00 31 01"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 03 00 5C 5F 16"));
  const Bytes answer = cl().Read(23);
  ASSERT_EQ(answer.size(), 23u);
  EXPECT_EQ(answer[4], 0x00);
  EXPECT_EQ(answer[5], 0x03);
  // Station 9 is not served: nothing answers, nothing is recorded.
  cl().Write(Sd2("09 00 6C 32 01 00 00 12 37 00 02 00 00 31 01"));
  EXPECT_TRUE(cl().Quiet().empty());
  EXPECT_EQ(Rules(), "");
  // Station 2 again: 0x5C would be a repetition of its last poll.
  cl().Write(Sd2("02 00 5C 32 01 00 00 12 38 00 02 00 00 31 01"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  ASSERT_TRUE(st().WaitUntil([&] { return !st().Violations().empty(); }, 1000));
  EXPECT_EQ(st().Violations().front().rule, "fc-sequence") << Rules();
}

// One broken rule per row: what the master writes, and the rule recorded.
struct BadCase {
  const char* name;
  std::vector<Bytes> frames;
  const char* rule;
  std::vector<Fault> faults = {};
  int expectedMaster = -1;
  bool crcMode = false;
};

TEST_F(StationTest, RecordsEachBrokenRule) {
  Bytes badFcs = Sd2(kUniversal);
  badFcs[badFcs.size() - 2] ^= 0x01;
  Bytes badEnd = Sd2(kUniversal);
  badEnd.back() = 0x17;
  Bytes leMismatch = Sd2(kUniversal);
  leMismatch[2] = 0x10;
  const std::vector<BadCase> cases = {
      {"fcs", {badFcs}, "fcs"},
      {"end", {badEnd}, "end"},
      {"le", {leMismatch}, "le-mismatch"},
      {"first request 0x5C", {Sd2("02 00 5C 32 01 00 00 12 34 00 02 00 00 31 01")}, "fc-sequence"},
      {"poll first", {H("10 02 00 5C 5E 16")}, "poll-before-request"},
      {"poll FC not alternating", {Sd2(kUniversal), H("10 02 00 7C 7E 16")}, "fc-sequence"},
      {"garbage", {H("00 FF")}, "garbage"},
      {"lengths", {Sd2("02 00 6C 32 01 00 00 12 34 00 03 00 00 31 01")}, "length"},
      {"protocol id", {Sd2("02 00 6C 33 01 00 00 12 34 00 02 00 00 31 01")}, "protocol-id"},
      {"SD1 FC", {H("10 02 00 4D 4F 16")}, "sd1-fc"},
      {"truncated", {H("68 0F 0F 68 02 00 6C")}, "truncated"},
      {"read layout", {Sd2("02 00 6C 32 01 00 00 12 34 00 03 00 00 04 01 10")}, "request"},
      {"other master", {Sd2("02 01 6C 32 01 00 00 12 34 00 02 00 00 31 01")}, "sa", {}, 0},
      {"poll after silence with a new FC",
       {Sd2(kUniversal), H("10 02 00 5C 5E 16"), H("10 02 00 7C 7E 16")},
       "fc-sequence",
       {Fault::Silent(1)}},
      {"request repeated with the same FC but other bytes",
       {Sd2(kUniversal), Sd2("02 00 5C 32 01 00 00 12 35 00 02 00 00 31 01"),
        Sd2("02 00 5C 32 01 00 00 12 36 00 02 00 00 31 01")},
       "repeat"},
      {"no CRC trailer in CRC mode", {Sd2(kUniversal)}, "crc-missing", {}, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Station::Options o;
    o.frameTimeoutMs = 30;
    o.strictRequests = true;
    o.expectedMaster = c.expectedMaster;
    o.crcMode = c.crcMode;
    Open(o);
    for (const auto& fault : c.faults) st().AddFault(fault);
    for (const auto& f : c.frames) {
      cl().Write(f);
      cl().Quiet(20);
    }
    ASSERT_TRUE(st().WaitUntil([&] { return !st().Violations().empty(); }, 1000));
    const auto v = st().Violations();
    EXPECT_EQ(v.front().rule, c.rule) << Rules();
  }
}

TEST_F(StationTest, HostComposedBytesThatFitNoServiceAreEchoed) {
  Open();
  // 04 01: a read function code with no items, as a host may compose it.
  cl().Write(Sd2("02 00 6C 32 01 00 00 12 34 00 02 00 00 04 01"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(23),
            H("68 11 11 68 00 02 08 32 03 00 00 12 34 00 02 00 00 00 00 04 01 8C 16"));
  EXPECT_EQ(Rules(), "");
}

TEST_F(StationTest, ServesReadAndWriteVariables) {
  Open();
  const Bytes known = H("10 08 01 02 03 04 05 06 07 08");
  st().SetVar(known, H("12 34"));
  // Read two items of address length 8: the known one and an unknown one.
  cl().Write(
      Sd2("02 00 6C 32 01 00 00 00 07 00 16 00 00 04 02 "
          "10 08 01 02 03 04 05 06 07 08 10 08 09 09 09 09 09 09 09 09"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  const Bytes a = cl().Read(33);
  ASSERT_EQ(a.size(), 33u);
  // Params 04 02; items FF 04 00 10 12 34 (16 bits) and 0A 00 00 00.
  EXPECT_EQ(Bytes(a.begin() + 13, a.begin() + 31),
            H("00 02 00 0A 00 00 04 02 FF 04 00 10 12 34 0A 00 00 00"));
  // Write one byte-sized value (transport size 9, length 3) into a new item.
  cl().Write(
      Sd2("02 00 6C 32 01 00 00 00 08 00 0C 00 07 05 01 "
          "10 08 0A 0A 0A 0A 0A 0A 0A 0A 00 09 00 03 AA BB CC"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  const Bytes w = cl().Read(24);
  ASSERT_EQ(w.size(), 24u);
  EXPECT_EQ(Bytes(w.begin() + 19, w.begin() + 22), H("05 01 FF"));
  const auto stored = st().GetVar(H("10 08 0A 0A 0A 0A 0A 0A 0A 0A"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->value, H("AA BB CC"));
  EXPECT_EQ(stored->transportSize, 9);
  EXPECT_EQ(Rules(), "");
}

// Request bytes from the PDU type on, and the answer's PDU type and bytes from 17.
TEST_F(StationTest, AnswersProgramSetupAndDe2Requests) {
  struct Row {
    const char* name;
    const char* request;  // PDU type, redundancy id, ref, lengths, parameters, data
    const char* answer;   // from frame byte 8 (PDU type) to the FCS, lengths included
  };
  const Row rows[] = {
      {"start",
       "01 00 00 00 01 00 14 00 00 28 00 00 00 00 00 00 FD 00 00 09 50 5F 50 52 4F 47 52 41 4D",
       "03 00 00 00 01 00 02 00 00 00 00 28 00"},
      {"stop", "01 00 00 00 02 00 10 00 00 29 00 00 00 00 00 09 50 5F 50 52 4F 47 52 41 4D",
       "03 00 00 00 02 00 02 00 00 00 00 29 00"},
      {"setup answered with value1 0x1234", "01 00 00 00 03 00 08 00 00 F0 FF 00 FF 00 FF 00 FF",
       "03 00 00 00 03 00 08 00 00 00 00 F0 FF 12 34 00 FF 00 FF"},
      {"DE2 echoed, no error bytes", "07 00 00 00 04 00 03 00 00 00 AA BB",
       "07 00 00 00 04 00 03 00 00 00 AA BB"},
  };
  Station::Options o;
  o.association.value1 = 0x1234;
  o.strictRequests = true;
  Open(o);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cl().Write(Sd2(std::string("02 00 6C 32 ") + r.request));
    EXPECT_EQ(cl().Read(1), H("E5"));
    cl().Write(H("10 02 00 5C 5E 16"));
    const Bytes expected = H(r.answer);
    const Bytes a = cl().Read(expected.size() + 10);
    ASSERT_EQ(a.size(), expected.size() + 10);
    EXPECT_EQ(Bytes(a.begin() + 8, a.end() - 2), expected);
  }
  EXPECT_FALSE(st().ProgramRunning());  // started, then stopped
  EXPECT_EQ(Rules(), "");
}

TEST_F(StationTest, UploadAcceptsTheTransferFrameCounts) {
  Open();
  st().SetBlock(H("41 42"), Bytes(300, 0x5A));
  // Begin (NextRequestFc 0x6C), poll 5C; segments take 7C after 5C, else 5C.
  cl().Write(Sd2("02 00 6C 32 01 00 00 00 09 00 0B 00 00 1D 00 00 00 00 00 00 00 02 41 42"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  const Bytes begin = cl().Read(33);
  ASSERT_EQ(begin.size(), 33u);  // 1D 00 01 00 id(4) 03 "300"
  EXPECT_EQ(Bytes(begin.begin() + 19, begin.begin() + 31),
            H("1D 00 01 00 00 00 00 01 03 33 30 30"));
  const std::string id = "00 00 00 01";
  cl().Write(Sd2("02 00 7C 32 01 00 00 00 09 00 08 00 00 1E 00 00 00 " + id));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(255).size(), 255u);  // 228 bytes of block, more-data flag 1
  cl().Write(Sd2("02 00 7C 32 01 00 00 00 09 00 08 00 00 1E 00 00 00 " + id));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  const Bytes last = cl().Read(27 + 72);
  ASSERT_EQ(last.size(), 99u);
  EXPECT_EQ(Bytes(last.begin() + 19, last.begin() + 25), H("1E 00 00 48 00 FB"));
  cl().Write(Sd2("02 00 7C 32 01 00 00 00 09 00 08 00 00 1F 00 00 00 " + id));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(22).size(), 22u);
  EXPECT_EQ(st().Transfers().uploads, 1u);
  EXPECT_EQ(Rules(), "");
}

TEST_F(StationTest, TargetDrivenDownloadStoresTheBlock) {
  Open();
  // Begin 1A with name "B", then the station asks for segments on its own.
  cl().Write(Sd2("02 00 6C 32 01 00 00 00 05 00 0A 00 00 1A 00 00 00 00 00 00 00 01 42"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(22).size(), 22u);  // begin answer 1A
  cl().Write(H("10 02 00 7C 7E 16"));
  const Bytes segReq = cl().Read(29);
  ASSERT_EQ(segReq.size(), 29u);
  EXPECT_EQ(segReq[8], 1);      // PDU type 1
  EXPECT_EQ(segReq[17], 0x1B);  // parameters from byte 17
  const std::string ref = kivsim::Hex(segReq.data() + 11, 2);
  // The master's answer: PDU type 3, FC by the transfer rule (5C after 7C).
  cl().Write(Sd2("02 00 5C 32 03 00 00 " + ref + " 00 02 00 06 00 00 1B 00 00 02 00 FB 11 22"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 7C 7E 16"));
  const Bytes endReq = cl().Read(29);
  ASSERT_EQ(endReq.size(), 29u);
  EXPECT_EQ(Bytes(endReq.begin() + 17, endReq.begin() + 21), H("1C 00 00 00"));
  const std::string endRef = kivsim::Hex(endReq.data() + 11, 2);
  cl().Write(Sd2("02 00 5C 32 03 00 00 " + endRef + " 00 01 00 00 00 00 1C"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  ASSERT_TRUE(st().WaitUntil([&] { return st().Transfers().tdDownloads == 1; }, 1000));
  EXPECT_EQ(st().GetBlock(H("42")), H("11 22"));
  EXPECT_EQ(Rules(), "");
}

TEST_F(StationTest, PacesItsReactionAndOutputAtTheBaudRate) {
  Station::Options o;
  o.paceBaud = 9600;  // 11 bits per character: 1.15 ms each
  Open(o);
  cl().Write(Sd2(kUniversal));
  EXPECT_EQ(cl().Read(1), H("E5"));
  const auto start = std::chrono::steady_clock::now();
  auto usSinceStart = [&start] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  cl().Write(H("10 02 00 5C 5E 16"));
  // A byte arrives when its stop bit would end on a real line: the answer's
  // first after 6 characters in and 1 out, its last after 6 in and 23 out.
  EXPECT_EQ(cl().Read(1).size(), 1u);
  EXPECT_GE(usSinceStart(), 7 * 11000000 / 9600);
  EXPECT_EQ(cl().Read(22).size(), 22u);
  EXPECT_GE(usSinceStart(), 29 * 11000000 / 9600);
  EXPECT_EQ(Rules(), "");
}

// A full frame takes longer on a slow line than the frame timeout allows an
// unpaced one: the timeout grows with the frame's line time.
TEST_F(StationTest, FullFramesPassAPacedSlowLine) {
  Station::Options o;
  o.paceBaud = 9600;  // 255 characters: 292 ms
  o.frameTimeoutMs = 50;
  Open(o);
  // A universal request of 2 parameter and 234 data bytes: LE 249, 255 bytes.
  std::string request = "02 00 6C 32 01 00 00 12 34 00 02 00 EA 31 01";
  for (int i = 0; i < 234; ++i) request += " 5A";
  const Bytes frame = Sd2(request);
  ASSERT_EQ(frame.size(), 255u);
  cl().Write(frame);
  EXPECT_EQ(cl().Read(1, 1000), H("E5")) << Rules();
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(255, 1500).size(), 255u) << Rules();
  EXPECT_EQ(Rules(), "");
}

TEST(CrcTest, CheckValueAndTrailerOrder) {
  const std::string digits = "123456789";
  EXPECT_EQ(kivsim::Crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x6F91);
  Bytes f(digits.begin(), digits.end());
  kivsim::AppendCrc(f);
  EXPECT_EQ(Bytes(f.end() - 2, f.end()), H("91 6F"));
}

TEST_F(StationTest, CrcModeAnswersByItselfAndRefusesPolls) {
  Station::Options o;
  o.crcMode = true;
  Open(o);
  cl().Write(Sd2(kUniversal, true));
  Bytes expected = H("68 11 11 68 00 02 08 32 03 00 00 12 34 00 02 00 00 00 00 31 01 B9 16");
  kivsim::AppendCrc(expected);
  EXPECT_EQ(cl().Read(25), expected);  // no 0xE5 in front
  // Requests alternate 6C, 5C in CRC mode; a trailer must be right.
  Bytes bad = Sd2("02 00 5C 32 01 00 00 12 35 00 02 00 00 31 01", true);
  bad.back() ^= 0x01;
  cl().Write(bad);
  EXPECT_TRUE(cl().Quiet().empty());
  cl().Write(H("10 02 00 5C 5E 16"));
  ASSERT_TRUE(st().WaitUntil([&] { return st().Violations().size() >= 2; }, 1000));
  const auto v = st().Violations();
  EXPECT_EQ(v[0].rule, "crc");
  EXPECT_EQ(v[1].rule, "poll-in-crc-mode");
}

TEST_F(StationTest, AnswersFdlStatusRequest) {
  Station::Options o;
  o.fdlStatus = 0x20;
  Open(o);
  cl().Write(H("10 02 00 49 4B 16"));
  EXPECT_EQ(cl().Read(6), H("10 00 02 20 22 16"));
  EXPECT_EQ(st().StatusRequestCount(), 1u);
  EXPECT_EQ(Rules(), "");
}

TEST_F(StationTest, AnswerFaultsCorruptOnlyTheirRequest) {
  Open();
  st().AddFault(Fault::Of(FaultKind::kBadFcs, 1));
  st().AddFault(Fault::Of(FaultKind::kNoise, 2, 2));
  cl().Write(Sd2(kUniversal));
  cl().Read(1);
  cl().Write(H("10 02 00 5C 5E 16"));
  const Bytes first = cl().Read(23);
  ASSERT_EQ(first.size(), 23u);
  EXPECT_EQ(first[21], 0xBA);  // 0xB9 + 1
  cl().Write(Sd2("02 00 6C 32 01 00 00 12 35 00 02 00 00 31 01"));
  cl().Read(1);
  cl().Write(H("10 02 00 5C 5E 16"));
  const Bytes second = cl().Read(25);
  ASSERT_EQ(second.size(), 25u);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 3), H("00 FF 68"));
  EXPECT_EQ(Rules(), "");
}

TEST_F(StationTest, StationRequestFaultSparesTheAnswers) {
  Open();
  Fault f = Fault::Of(FaultKind::kBadFcs, 1);
  f.stationRequestsOnly = true;
  st().AddFault(f);
  cl().Write(Sd2("02 00 6C 32 01 00 00 00 05 00 0A 00 00 1A 00 00 00 00 00 00 00 01 42"));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  Bytes begin = cl().Read(22);
  ASSERT_EQ(begin.size(), 22u);
  EXPECT_EQ(begin[20], kivsim::Fcs(begin.data(), 4, 20));  // the begin answer is intact
  cl().Write(H("10 02 00 7C 7E 16"));
  const Bytes segReq = cl().Read(29);
  ASSERT_EQ(segReq.size(), 29u);
  EXPECT_EQ(segReq[27], static_cast<uint8_t>(kivsim::Fcs(segReq.data(), 4, 27) + 1));
}

TEST_F(StationTest, ModemDialsPassesFramesAndHangsUp) {
  Station::Options o;
  o.modem = true;
  Open(o);
  cl().Write(std::string("AT&FE0X3\r"));
  EXPECT_EQ(cl().Read(4), H("4F 4B 0D 0A"));  // "OK\r\n"
  cl().Write(std::string("ATD5551234\r"));
  const std::string connect = "CONNECT 9600\r\n";
  EXPECT_EQ(cl().Read(connect.size()), Bytes(connect.begin(), connect.end()));
  cl().Write(Sd2(kUniversal));
  EXPECT_EQ(cl().Read(1), H("E5"));
  cl().Write(H("10 02 00 5C 5E 16"));
  EXPECT_EQ(cl().Read(23).size(), 23u);
  cl().Write(std::string("+++\rATH0\r"));
  EXPECT_TRUE(st().WaitUntil([&] { return st().Modem().hangups == 1; }, 1000));
  const auto m = st().Modem();
  EXPECT_FALSE(m.connected);
  EXPECT_EQ(m.dials, 1u);
  EXPECT_EQ(m.escapes, 1u);
  EXPECT_EQ(Rules(), "");
}

TEST(FaultTextTest, ParsesTheProgramForm) {
  struct Row {
    const char* text;
    FaultKind kind;
    uint32_t at, requests, amount;
    uint8_t v1, v2;
    const char* script;
    bool stationOnly;
  };
  const Row rows[] = {
      {"noack=2", FaultKind::kNoAck, 0, 1, 2, 0, 0, "", false},
      {"busy=3@2", FaultKind::kPollScript, 2, 1, 0, 0, 0, "BBB", false},
      {"polls=SBS*0", FaultKind::kPollScript, 0, 0, 0, 0, 0, "SBS", false},
      {"error=81:04@3*2", FaultKind::kErrorBytes, 3, 2, 0, 0x81, 0x04, "", false},
      {"badpid=33", FaultKind::kBadProtocolId, 0, 1, 0, 0x33, 0, "", false},
      {"badfcs@1/station", FaultKind::kBadFcs, 1, 1, 0, 0, 0, "", true},
      {"pdutype=07", FaultKind::kPduType, 0, 1, 0, 0x07, 0, "", false},
      {"plen=32@2", FaultKind::kParamLength, 2, 1, 32, 0, 0, "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    Fault f;
    std::string why;
    ASSERT_TRUE(kivsim::ParseFault(r.text, f, why)) << why;
    EXPECT_EQ(f.kind, r.kind);
    EXPECT_EQ(f.atRequest, r.at);
    EXPECT_EQ(f.requests, r.requests);
    EXPECT_EQ(f.amount, r.amount);
    EXPECT_EQ(f.value1, r.v1);
    EXPECT_EQ(f.value2, r.v2);
    EXPECT_EQ(f.script, r.script);
    EXPECT_EQ(f.stationRequestsOnly, r.stationOnly);
  }
  Fault f;
  std::string why;
  for (const char* bad : {"nosuch", "error=81", "polls=X", "/station", "busy@0", "noack=x",
                          "busy=4000000000", "oversize=256", "plen=0", "plen=65536",
                          "pdutype=1FF"}) {
    EXPECT_FALSE(kivsim::ParseFault(bad, f, why)) << bad;
  }
}

}  // namespace
