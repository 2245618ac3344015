// Fuzz target: what a station sends, through every read path of the master.
// The input (FuzzFormat.h) picks a service, the telegram exchange alone or
// the modem dialogue, and plays the station's side of the line. Beside the
// sanitizers, each run checks what the master reported against an
// independent reading of the bytes it took from the line: a failure carries a
// code, and a success rests on answers that are whole, correct frames whose
// contents are the job's results.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "FuzzFormat.h"
#include "FuzzJobs.h"
#include "JobData.h"
#include "KivErrors.h"
#include "KivManager.h"
#include "MemoryLine.h"
#include "ResTelegram.h"
#include "SimFrames.h"
#include "Telegram.h"

// The modem dialogue is a private part of the manager.
struct KivManagerPrivate {
  static void UsePort(CKivManager& m, kiv::platform::SerialPort* port) { m.comPort_ = port; }
  static int Dial(CKivManager& m) { return m.InitModemConnection(); }
  static int HangUp(CKivManager& m) { return m.CloseModemConnection(); }
};

namespace kivfuzz {

namespace {

using kiv::platform::SerialPort;

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "kiv fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The message is built only when the check fails: the checks run on every
// input.
#define EXPECT(holds, what)    \
  do {                         \
    if (!(holds)) Fault(what); \
  } while (0)

// KIV_FUZZ_TRACE=1 prints each run's outcome and its line, for triage.
bool Tracing() {
  static const bool on = std::getenv("KIV_FUZZ_TRACE") != nullptr;
  return on;
}

void TraceRun(const char* what, int result, uint32_t code) {
  if (!Tracing()) return;
  std::fprintf(stderr, "%s: result %d, code %u\n", what, result, code);
  for (const LineIo& io : TheLine().Log())
    std::fprintf(stderr, "  %s %3u %s\n", io.write ? "->" : "<-", io.asked,
                 kivsim::Hex(io.bytes).c_str());
}

std::string Hex(const Bytes& bytes) {
  return kivsim::Hex(bytes);
}

uint32_t Word(const Bytes& b, size_t at) {
  return at + 1 < b.size() ? static_cast<uint32_t>(b[at] << 8 | b[at + 1]) : 0;
}

// --- What the master took from the line, read independently ---------------

struct Frame {
  Bytes bytes;         // 68 LE LE 68 ... 16, without a CRC trailer
  Bytes trailer;       // CRC mode: the two bytes read behind it
  size_t request = 0;  // index into Transcript::requests of the SD2 frame before it
  bool afterRequest = false;
};

struct Transcript {
  std::vector<Bytes> writes;         // every write of the master
  std::vector<Bytes> requests;       // its SD2 frames, repeated transmissions once
  std::vector<Frame> frames;         // SD2 frames it read whole
  std::vector<Bytes> statusReplies;  // SD1 replies to the link-status request read whole
};

// A read that brought some of its bytes is continued for the rest (the wait
// counts from the last byte received): such a chain counts as the one read.
std::vector<LineIo> JoinContinuedReads(const std::vector<LineIo>& log) {
  std::vector<LineIo> joined;
  for (const LineIo& io : log) {
    if (!io.write && !joined.empty()) {
      LineIo& last = joined.back();
      if (!last.write && !last.bytes.empty() && last.bytes.size() < last.asked &&
          io.asked == last.asked - last.bytes.size()) {
        last.bytes.insert(last.bytes.end(), io.bytes.begin(), io.bytes.end());
        continue;
      }
    }
    joined.push_back(io);
  }
  return joined;
}

Transcript ReadTranscript(const std::vector<LineIo>& lineLog, bool crc) {
  Transcript t;
  const std::vector<LineIo> log = JoinContinuedReads(lineLog);
  bool lastWasRequest = false;
  for (size_t i = 0; i < log.size(); ++i) {
    const LineIo& io = log[i];
    if (io.write) {
      // A transmission repeated at once (no poll between) is the same request.
      const bool request = !io.bytes.empty() && io.bytes[0] == kivsim::kSd2;
      if (request && !(lastWasRequest && !t.writes.empty() && t.writes.back() == io.bytes)) {
        Bytes frame = io.bytes;  // without its CRC trailer
        if (crc && frame.size() > 2 && frame.size() == size_t{frame[1]} + 8)
          frame.resize(frame.size() - 2);
        t.requests.push_back(std::move(frame));
      }
      lastWasRequest = request;
      t.writes.push_back(io.bytes);
      continue;
    }
    if (io.asked != 1 || io.bytes.size() != 1 || i + 1 >= log.size()) continue;
    const LineIo& next = log[i + 1];
    if (io.bytes[0] == kivsim::kSd1 && !next.write && next.asked == 5 && next.bytes.size() == 5) {
      Bytes reply{kivsim::kSd1};
      reply.insert(reply.end(), next.bytes.begin(), next.bytes.end());
      t.statusReplies.push_back(reply);
      continue;
    }
    if (io.bytes[0] != kivsim::kSd2 || next.write || next.asked != 3 || next.bytes.size() != 3 ||
        i + 2 >= log.size())
      continue;
    // The body (LE + 2 bytes), in CRC mode with its trailer in the same read.
    const LineIo& body = log[i + 2];
    const uint32_t trailer = crc ? 2 : 0;
    if (body.write || body.asked != uint32_t{next.bytes[0]} + 2 + trailer ||
        body.bytes.size() != body.asked)
      continue;  // the body or the trailer did not come whole: no frame was taken
    Frame f;
    f.bytes.push_back(kivsim::kSd2);
    f.bytes.insert(f.bytes.end(), next.bytes.begin(), next.bytes.end());
    f.bytes.insert(f.bytes.end(), body.bytes.begin(), body.bytes.end() - trailer);
    f.afterRequest = !t.requests.empty();
    f.request = t.requests.empty() ? 0 : t.requests.size() - 1;
    if (crc) f.trailer.assign(body.bytes.end() - trailer, body.bytes.end());
    t.frames.push_back(std::move(f));
  }
  return t;
}

// Why a frame the master took whole from the station is not a correct frame
// from the station to the master; empty when it is one.
std::string FramingFault(const Frame& f, bool crc) {
  const Bytes& b = f.bytes;
  if (b.size() < 4 || b[3] != kivsim::kSd2 || b[1] != b[2]) return "start";
  if (b[1] < 13 || b[1] > kivsim::kMaxLe) return "LE outside 13..249";
  if (b.size() != size_t{b[1]} + 6) return "length";
  if (b.back() != kivsim::kEnd) return "end delimiter";
  if (kivsim::Fcs(b.data(), 4, b.size() - 2) != b[b.size() - 2]) return "FCS";
  if (b[4] != kMaster || b[5] != kStation) return "addresses";
  if (crc) {
    Bytes expected = b;
    kivsim::AppendCrc(expected);
    if (f.trailer.size() != 2 ||
        !std::equal(f.trailer.begin(), f.trailer.end(), expected.end() - 2))
      return "CRC trailer";
  }
  return "";
}

// The data section of a frame: the data-length bytes ending before the FCS,
// when they lie behind the first `from` bytes.
bool DataSection(const Bytes& frame, size_t from, Bytes* out) {
  if (frame.size() < from + 2) return false;
  const size_t length = Word(frame, kOffsetDataLength);
  const size_t end = frame.size() - 2;
  if (length > end - from) return false;
  out->assign(frame.begin() + static_cast<long>(end - length),
              frame.begin() + static_cast<long>(end));
  return true;
}

// The block bytes a download frame carries: its data section without the
// length and the data marker in front.
Bytes Slice(const Bytes& frame, size_t from) {
  Bytes data;
  if (!DataSection(frame, from, &data) || data.size() < 4)
    Fault("a slice the master sent: " + Hex(frame));
  return Bytes(data.begin() + 4, data.end());
}

// --- What an answer must hold to be taken ---------------------------------
// Read from the bytes alone, beside the library's own table: the PDU type, the
// reserved redundancy id, the two lengths against the frame, and what the
// parameter and data sections of each function hold.

// What a frame is, for its layout.
enum class Role {
  kRead,
  kWrite,
  kUploadBegin,
  kUploadSegment,
  kUploadEnd,
  kDownloadBegin,
  kStationSegment,
  kStationEnd,
  kMsDownload,
  kProgram,
  kUniversal,
  kAssociation,
  kDe2,
  kUnknown,
};

// The role of frame i of a run's frames.
Role RoleOf(const Bytes& f, size_t i, Target target) {
  const uint8_t p0 = f.size() > 19 ? f[19] : 0;
  switch (target) {
    case kReadVar: return Role::kRead;
    case kWriteVar: return Role::kWrite;
    case kUpload:
      return p0 == 0x1D   ? Role::kUploadBegin
             : p0 == 0x1E ? Role::kUploadSegment
             : p0 == 0x1F ? Role::kUploadEnd
                          : Role::kUnknown;
    case kTargetDrivenDownload: {
      if (i == 0) return Role::kDownloadBegin;
      const uint8_t code = f.size() > 17 ? f[17] : 0;
      return code == 0x1C ? Role::kStationEnd : Role::kStationSegment;
    }
    case kMasterDrivenDownload: return Role::kMsDownload;
    case kProgramStart:
    case kProgramStop: return Role::kProgram;
    case kUniversal: return Role::kUniversal;
    case kAssociation: return Role::kAssociation;
    case kDe2: return Role::kDe2;
    default: return Role::kUnknown;
  }
}

// Why the header of frame f does not fit the frame for its role; empty when
// it does.
std::string FrameLayoutFault(const Bytes& f, Role role) {
  if (f.size() < 19) return "no PDU header";
  const bool stationRequest = role == Role::kStationSegment || role == Role::kStationEnd;
  const uint8_t type = role == Role::kDe2 ? 7 : stationRequest ? 1 : 3;
  const size_t head = role == Role::kDe2 || stationRequest ? 17 : 19;
  if (f[kOffsetPduType] != type) return "PDU type";
  if (Word(f, 9) != 0) return "redundancy id";
  const long room = static_cast<long>(f.size()) - 2 - static_cast<long>(head);
  if (static_cast<long>(Word(f, kOffsetParameterLength) + Word(f, kOffsetDataLength)) != room)
    return "parameter and data lengths against the frame";
  return "";
}

// Why the sections of an accepted answer (frame layout right) do not hold what
// its role says; empty when they do. items: the request's item count.
std::string SectionFault(const Bytes& f, Role role, uint32_t items) {
  const bool noErrorBytes =
      role == Role::kDe2 || role == Role::kStationSegment || role == Role::kStationEnd;
  const size_t head = noErrorBytes ? 17 : 19;
  const size_t p = Word(f, kOffsetParameterLength);
  const size_t d = Word(f, kOffsetDataLength);
  const uint8_t* par = f.data() + head;
  const uint8_t* data = par + p;
  switch (role) {
    case Role::kRead: {
      if (p != 2 || par[1] != items) return "read parameters";
      size_t at = 0;
      for (uint32_t i = 0; i < items; ++i) {
        if (d - at < 4) return "a read item cut short";
        const uint8_t ts = data[at + 1];
        const size_t length = static_cast<size_t>(data[at + 2] << 8 | data[at + 3]);
        size_t bytes = length;
        if (ts == 4) bytes = (length + 7) / 8;
        if (ts == 0 && length != 0) return "a value without transport size";
        if (ts != 0 && ts != 3 && ts != 4 && ts != 5 && ts != 6 && ts != 7 && ts != 9)
          return "transport size " + std::to_string(ts);
        at += 4;
        if (bytes > d - at) return "a read value past the data";
        at += bytes;
      }
      return at == d ? "" : "bytes behind the last read item";
    }
    case Role::kWrite: return p == 2 && par[1] == items ? "" : "write parameters";
    case Role::kUploadBegin:
      if (p == 8) return d == 0 ? "" : "upload begin data";
      if (p < 8 || par[2] == 0 || p != 9u + par[8]) return "upload begin parameters";
      return d == 0 ? "" : "upload begin data";
    case Role::kUploadSegment:
      if (p != 2 || d < 4) return "upload segment layout";
      if (Word(Bytes(data, data + 4), 2) != 0x00FB) return "";  // the marker's own code
      return Word(Bytes(data, data + 4), 0) + 4u == d ? "" : "upload segment length";
    case Role::kUploadEnd:
    case Role::kDownloadBegin:
    case Role::kMsDownload: return p == 1 && d == 0 ? "" : "one parameter, no data";
    case Role::kStationSegment: return p >= 1 ? "" : "station request without parameters";
    case Role::kStationEnd: return p >= 4 ? "" : "station end request without its status";
    case Role::kProgram: return p >= 1 && p <= 2 && d == 0 ? "" : "program answer layout";
    case Role::kAssociation: return p == 8 && d == 0 ? "" : "setup block layout";
    case Role::kDe2: return p >= 1 ? "" : "DE2 answer without its leading byte";
    case Role::kUniversal:
    case Role::kUnknown: return "";
  }
  return "";
}

bool LayoutCode(uint32_t code) {
  return code == kiv::kErrAnswerType || code == kiv::kErrParameterLength ||
         code == kiv::kErrDataLength || code == kiv::kErrItemLength;
}

// --- One run ---------------------------------------------------------------

struct Run {
  Target target = kReadVar;
  LineMode mode = kDirect;
  uint8_t variant = 0;
  bool crc = false;
  ConfigData config;
  SerialPort* port = nullptr;

  Run(const uint8_t* data, size_t size) {
    target = static_cast<Target>(size > 0 ? data[0] % kTargetCount : 0);
    mode = static_cast<LineMode>(size > 1 ? data[1] & 3 : 0);
    variant = static_cast<uint8_t>(size > 1 ? data[1] >> 2 : 0);
    crc = mode == kModemCrc;
    TimingData& t = *config.timing;
    // Limits small enough that every one of them is reached by short inputs.
    t.maxPolls = 16;
    t.maxPollTimeouts = 2;
    t.maxRequestRepeats = 2;
    t.maxResponseRepeats = 2;
    t.maxStatusTimeouts = 1;
    t.modemConnectTimeout = 0;
    t.modemHangupTimeout = 0;
    config.comConfig->modem = mode == kModemPlain || mode == kModemCrc;
    config.comConfig->modemConfig->linkMode = crc ? 0 : 1;
    LineSetup setup;
    setup.crcMode = crc;
    setup.master = kMaster;
    setup.station = kStation;
    setup.config = &config;
    setup.sendsUnasked = crc && (target == kTelegram || target == kLinkStatus);
    const size_t head = size < 2 ? size : 2;
    TheLine().Start(data + head, size - head, setup);
    // The port is opened afresh for every run: its frame counts start as after loading.
  }
  ~Run() { delete port; }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  SerialPort* Port() {
    if (port == nullptr) port = SerialPort::Open("COM1", nullptr);
    if (port == nullptr) Fault("no memory for the port");
    return port;
  }

  Transcript Read() const { return ReadTranscript(TheLine().Log(), crc); }
};

// The checks every job's outcome passes: a result class of the catalogue,
// a code with every failure and none with success, the station's bytes with
// a refusal; a success rests on whole, correct answers, one to each request,
// each to the request before it.
void CheckOutcome(const char* what, int result, uint32_t code, const JobData& job,
                  const Transcript& t, bool crc, Target target) {
  // The target-driven download reads the station's own requests, and the
  // association keeps a refusal's error bytes in the job it runs inside.
  const bool stationRequests = target == kTargetDrivenDownload;
  const bool refusalInJob = target != kAssociation;
  const std::string where =
      std::string(what) + ": result " + std::to_string(result) + ", code " + std::to_string(code);
  // A frame with the valid bit (0x10) never carries the FC of the frame before
  // it to the station, which would take it for a repetition; only a frame
  // sent again byte for byte (a request without acknowledgement, a poll after
  // silence) does. A frame without the valid bit (0x6C) is never one.
  const Bytes* previous = nullptr;
  for (const Bytes& w : t.writes) {
    const bool sd2 = w.size() > kOffsetFc && w[0] == kivsim::kSd2;
    const bool poll = w.size() == 6 && w[0] == kivsim::kSd1 && w[3] != kivsim::kFcFdlStatus;
    if (!sd2 && !poll) continue;
    if (previous != nullptr) {
      const uint8_t fc = sd2 ? w[kOffsetFc] : w[3];
      const Bytes& p = *previous;
      const uint8_t before = p[0] == kivsim::kSd2 ? p[kOffsetFc] : p[3];
      EXPECT((fc & kivsim::kFcValidBit) == 0 || fc != before || w == p,
             where + ": FC " + Hex(Bytes{fc}) + " twice in a row, the second time in " + Hex(w));
    }
    previous = &w;
  }
  switch (result) {
    case kiv::kResultOk: EXPECT(code == 0, where + ": success with a code"); break;
    case kiv::kResultFailed:
    case kiv::kResultSystem:
    case kiv::kResultTimeout:
    case kiv::kResultBodyTimeout: EXPECT(code != 0, where + ": failure without a code"); break;
    case kiv::kResultRefused:
      EXPECT(!refusalInJob || job.errorClass != 0 || job.errorCode != 0,
             where + ": refusal without error bytes");
      break;
    case kiv::kResultTerminated: EXPECT(code == kiv::kErrTerminated, where); break;
    default: Fault(where + ": not a result class of a job");
  }
  if (result == kiv::kResultFailed && LayoutCode(code)) {
    // Refused for its layout: the last frame taken must be at fault.
    EXPECT(!t.frames.empty(), where + ": a layout refusal without an answer");
    const Frame& f = t.frames.back();
    const Role role = RoleOf(f.bytes, t.frames.size() - 1, target);
    std::string fault = FrameLayoutFault(f.bytes, role);
    if (fault.empty() && f.afterRequest && role != Role::kUnknown) {
      const Bytes& request = t.requests[f.request];
      const uint32_t items = request.size() > 18 ? request[18] : 0;
      fault = SectionFault(f.bytes, role, items);
    }
    EXPECT(!fault.empty() || role == Role::kUnknown,
           where + ": refused an answer whose layout is right: " + Hex(f.bytes));
  }
  if (result != kiv::kResultOk) return;
  for (size_t i = 0; i < t.frames.size(); ++i) {
    const Bytes& b = t.frames[i].bytes;
    const std::string fault = b.size() >= 19 ? FrameLayoutFault(b, RoleOf(b, i, target)) : "";
    EXPECT(fault.empty(), where + ": success on an answer with wrong " + fault + ": " + Hex(b));
  }
  for (const Frame& f : t.frames) {
    std::string fault = FramingFault(f, crc);
    if (fault.empty() && f.bytes[7] != kivsim::kProtocolId) fault = "protocol id";
    if (fault.empty() && f.bytes[kOffsetFc] != kivsim::kFcResponse) fault = "FC";
    EXPECT(fault.empty(),
           where + ": success on an answer with a wrong " + fault + ": " + Hex(f.bytes));
  }
  if (stationRequests) return;  // checked by the download's own rules
  for (const Frame& f : t.frames) {
    EXPECT(f.afterRequest, where + ": an answer before any request");
    const Bytes& request = t.requests[f.request];
    EXPECT(Word(f.bytes, kOffsetPduRef) == Word(request, kOffsetPduRef),
           where + ": success on an answer to another PDU reference: " + Hex(f.bytes));
  }
  EXPECT(t.frames.size() == t.requests.size(), where + ": " + std::to_string(t.requests.size()) +
                                                   " requests, " + std::to_string(t.frames.size()) +
                                                   " answers taken");
}

// --- The services ------------------------------------------------------------
// Each judges a successful job by what the station sent (t.frames, the
// answers in order, one to each request) and what the master sent.

void CheckRead(const JobInputs& in, const Transcript& t) {
  const KivVarValueBlock* values = in.job.data.readVar.varValues;
  EXPECT(values != nullptr, "read: success without values");
  // Each answer holds the items of its request, one after the other, in its
  // data section: return code, transport size, length (bits for transport
  // size 4, else bytes), the value.
  uint32_t item = 0;
  for (const Frame& f : t.frames) {
    Bytes data;
    EXPECT(DataSection(f.bytes, 21, &data),
           "read: success on an answer without data: " + Hex(f.bytes));
    const uint32_t items = std::min<uint32_t>(10, in.varCount - item);
    EXPECT(f.bytes[20] == items, "read: success on an answer with another item count");
    size_t at = 0;
    for (uint32_t i = 0; i < items; ++i, ++item) {
      EXPECT(data.size() - at >= 4, "read: success on an item cut short");
      const KivVarValueBlock& v = values[item];
      const uint32_t length = Word(data, at + 2);
      const size_t bytes = data[at + 1] == 4 ? (length + 7) / 8 : length;
      EXPECT(v.returnCode == data[at] && v.transportSize == data[at + 1] && v.length == length,
             "read: item " + std::to_string(item) + " is not the one the station sent");
      at += 4;
      EXPECT(bytes <= data.size() - at, "read: success on a value that runs past the data");
      EXPECT(
          v.byteCount == bytes && (bytes == 0 || std::memcmp(v.data, data.data() + at, bytes) == 0),
          "read: value " + std::to_string(item) + " differs from the station's");
      at += bytes;
    }
  }
  EXPECT(item == in.varCount, "read: success with variables that no answer held");
}

void CheckWrite(const JobInputs& in, const Transcript& t) {
  // The results are the answers' data sections, one after the other.
  Bytes expected;
  for (const Frame& f : t.frames) {
    Bytes data;
    EXPECT(DataSection(f.bytes, 21, &data), "write: success on an answer without data");
    expected.insert(expected.end(), data.begin(), data.end());
  }
  const JobData::WriteVar& w = in.job.data.writeVar;
  EXPECT(
      w.writeResultCount == expected.size() &&
          (expected.empty() || std::memcmp(w.writeResults, expected.data(), expected.size()) == 0),
      "write: the results are not the station's answer bytes");
}

// The block length a begin answer of an upload announces: P[2] set and the
// parameters beyond P[7], P[8] the length k of a text from P[9] on (inside
// the parameters and the frame): blanks, a sign, digits. False when it holds
// no digits; a negative length other than 0 is none a block can have
// (UINT64_MAX).
bool AnnouncedLength(const Bytes& begin, uint64_t* length) {
  const size_t parameters = Word(begin, kOffsetParameterLength);
  if (parameters <= 8 || begin.size() < 30 || begin[21] == 0) return false;
  const size_t k = begin[27];
  if (9 + k > parameters || 28 + k > begin.size() - 2) return false;
  const std::string text(begin.begin() + 28, begin.begin() + 28 + static_cast<long>(k));
  size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string::npos) i = text.size();
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || negative)) ++i;
  bool digits = false;
  *length = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    *length = std::min<uint64_t>(*length * 10 + static_cast<uint64_t>(text[i] - '0'), 1ull << 40);
  }
  if (negative && *length != 0) *length = UINT64_MAX;
  return digits;
}

void CheckUpload(const JobInputs& in, const Transcript& t) {
  // Begin answer, segment answers, end answer. A segment answer carries P[1]
  // (more data) at frame byte 20, then its length, the marker 00 FB and the
  // bytes from byte 25.
  EXPECT(t.frames.size() >= 3, "upload: success without begin, segment and end answers");
  Bytes block;
  for (size_t i = 1; i + 1 < t.frames.size(); ++i) {
    const Bytes& f = t.frames[i].bytes;
    const size_t length = Word(f, 21);
    EXPECT(f.size() >= 27 + length && Word(f, 23) == 0x00FB,
           "upload: a segment taken that holds no segment: " + Hex(f));
    EXPECT((f[20] == 0) == (i + 2 == t.frames.size()),
           "upload: more data and the last segment disagree");
    block.insert(block.end(), f.begin() + 25, f.begin() + 25 + static_cast<long>(length));
  }
  const JobData::Transfer& got = in.job.data.transfer;
  // A length the begin answer announces is the length that came.
  uint64_t announced = 0;
  if (AnnouncedLength(t.frames[0].bytes, &announced))
    EXPECT(announced == block.size(), "upload: " + std::to_string(announced) +
                                          " bytes announced, " + std::to_string(block.size()) +
                                          " received, success");
  EXPECT(got.blockData != nullptr && got.blockDataLength == block.size() &&
             (block.empty() || std::memcmp(got.blockData, block.data(), block.size()) == 0),
         "upload: the block is not the bytes of the segments (" + std::to_string(block.size()) +
             " sent, " + std::to_string(got.blockDataLength) + " handed over)");
}

void CheckMasterDrivenDownload(const JobInputs& in, const Transcript& t) {
  // The segment requests (P[0] 0xFB) carry the block, each slice once; one
  // end request (0xFC) follows.
  Bytes sent;
  size_t segments = 0, ends = 0;
  for (const Bytes& r : t.requests) {
    if (r.size() < 20) continue;
    if (r[17] == 0xFB) {
      const Bytes slice = Slice(r, 19);
      sent.insert(sent.end(), slice.begin(), slice.end());
      ++segments;
    }
    if (r[17] == 0xFC) ++ends;
  }
  EXPECT(segments >= 1 && ends == 1, "master-driven download: success without segments and end");
  EXPECT(sent == in.block, "master-driven download: success, but the station got another block");
}

void CheckTargetDrivenDownload(const JobInputs& in, const Transcript& t) {
  // The begin answer (to the begin request's PDU reference), the station's
  // segment requests (PDU type 1, P[0] 0x1B) and its end request (0x1C, status
  // bytes 00 00 at frame bytes 19 and 20).
  EXPECT(t.frames.size() >= 3 && !t.requests.empty(),
         "target-driven download: success without its exchanges");
  EXPECT(Word(t.frames[0].bytes, kOffsetPduRef) == Word(t.requests[0], kOffsetPduRef),
         "target-driven download: success on a begin answer to another PDU reference");
  for (size_t i = 1; i < t.frames.size(); ++i) {
    const Bytes& f = t.frames[i].bytes;
    const uint8_t expected = i + 1 == t.frames.size() ? 0x1C : 0x1B;
    EXPECT(f.size() > 22 && f[kOffsetPduType] == 1 && f[17] == expected,
           "target-driven download: success on a station request of another kind: " + Hex(f));
  }
  const Bytes& end = t.frames.back().bytes;
  EXPECT(end[19] == 0 && end[20] == 0,
         "target-driven download: success on an end request with a status");
  // The master's segment answers (PDU type 3, P[0] 0x1B behind the error
  // bytes) carry the block, without error bytes.
  Bytes sent;
  for (const Bytes& r : t.requests) {
    if (r.size() < 22 || r[kOffsetPduType] != 3 || r[19] != 0x1B) continue;
    EXPECT(r[17] == 0 && r[18] == 0,
           "target-driven download: success after a segment answer with error bytes");
    const Bytes slice = Slice(r, 21);
    sent.insert(sent.end(), slice.begin(), slice.end());
  }
  EXPECT(sent == in.block, "target-driven download: success, but the station got another block");
}

// The answer bytes of the jobs whose PDU the host composes: parameter length
// plus data length bytes from `from` on.
void CheckAnswerBytes(const char* what, const JobData& job, const Transcript& t, size_t from) {
  EXPECT(t.frames.size() == 1, std::string(what) + ": success without one answer");
  const Bytes& f = t.frames[0].bytes;
  const size_t count = Word(f, kOffsetParameterLength) + Word(f, kOffsetDataLength);
  EXPECT(from + count + 2 <= f.size(), std::string(what) + ": success on lengths beyond the frame");
  const JobData::Bytes& b = job.data.bytes;
  EXPECT(b.answerBytes != nullptr && b.answerByteCount == count &&
             (count == 0 || std::memcmp(b.answerBytes, f.data() + from, count) == 0),
         std::string(what) + ": the answer bytes are not the station's");
}

void CheckAssociation(const JobInputs& in, const Transcript& t) {
  // The setup block of the answer: function code, setup byte, three values.
  EXPECT(t.frames.size() == 1 && t.frames[0].bytes.size() >= 29,
         "association: success on an answer without the setup block");
  const Bytes& f = t.frames[0].bytes;
  const JobData::Association& a = in.job.data.association;
  EXPECT(a.setupByte == f[20] && a.setupValue1 == Word(f, 21) && a.setupValue2 == Word(f, 23) &&
             a.setupValue3 == Word(f, 25),
         "association: the values are not the station's");
}

void CheckLinkStatus(const JobInputs& in, const Transcript& t) {
  // A reply is 10 DA SA FC FCS 16; its FC byte is the status (the addresses
  // are not examined).
  EXPECT(!t.statusReplies.empty(), "link status: success without a reply");
  const Bytes& reply = t.statusReplies.back();
  EXPECT(reply[5] == kivsim::kEnd, "link status: success on a reply without end delimiter");
  EXPECT(reply[4] == static_cast<uint8_t>(reply[1] + reply[2] + reply[3]),
         "link status: success on a reply with a wrong frame check");
  EXPECT(in.job.data.fdl.fdlStatus == reply[3], "link status: the status is not the reply's");
}

void Service(Run& run) {
  static const char* const kNames[] = {"read",
                                       "write",
                                       "upload",
                                       "target-driven download",
                                       "master-driven download",
                                       "universal",
                                       "DE2",
                                       "start",
                                       "stop",
                                       "association",
                                       "link status"};
  JobInputs in(run.target, run.variant);
  uint32_t code = 0;
  const int result = ExecuteJob(in, run.Port(), &run.config, &code);
  const Transcript t = run.Read();
  const JobData& job = in.job;
  TraceRun(kNames[run.target], result, code);
  CheckOutcome(kNames[run.target], result, code, job, t, run.crc, run.target);
  if (result != 0) {
    if (run.target == kUpload)
      EXPECT(job.data.transfer.blockData == nullptr, "upload: a failed upload handed a block over");
    if (run.target == kLinkStatus)
      EXPECT(job.data.fdl.fdlStatus == 0xFF, "link status: a failure changed the status");
    return;
  }
  // Every answer taken holds what its function lays out.
  uint32_t item = 0;
  for (size_t i = 0; i < t.frames.size(); ++i) {
    const Bytes& f = t.frames[i].bytes;
    const Role role = RoleOf(f, i, run.target);
    uint32_t items = 0;
    if (role == Role::kRead || role == Role::kWrite) {
      items = std::min<uint32_t>(10, in.varCount - item);
      item += items;
    }
    const std::string fault = SectionFault(f, role, items);
    EXPECT(fault.empty(), std::string(kNames[run.target]) + ": success on an answer with " + fault +
                              ": " + Hex(f));
  }
  switch (run.target) {
    case kReadVar: CheckRead(in, t); break;
    case kWriteVar: CheckWrite(in, t); break;
    case kUpload: CheckUpload(in, t); break;
    case kTargetDrivenDownload: CheckTargetDrivenDownload(in, t); break;
    case kMasterDrivenDownload: CheckMasterDrivenDownload(in, t); break;
    case kUniversal: CheckAnswerBytes("universal", job, t, 19); break;
    case kDe2:
      CheckAnswerBytes("DE2", job, t, 17);
      // Frame byte 17 is the leading 0x00, which the lengths count.
      EXPECT(t.frames[0].bytes[17] == 0, "DE2: success on an answer without its leading 0x00");
      break;
    case kProgramStart:
    case kProgramStop:
      EXPECT(job.data.program.piResult == 0xFF, "program: success without the confirmed result");
      break;
    case kAssociation: CheckAssociation(in, t); break;
    case kLinkStatus: CheckLinkStatus(in, t); break;
    default: break;
  }
}

// Poll and ReadResponse of one response telegram, and its accessors on what
// was received.
void Telegram(Run& run) {
  CResTelegram answer(run.Port(), &run.config, "FuzzRes_ReadEvent", "FuzzRes_WriteEvent");
  answer.destinationAddress = kStation;
  answer.sourceAddress = kMaster;
  bool repeat = (run.variant & 1) != 0;
  for (int polls = 0; polls < 8; ++polls) {
    uint8_t header[4] = {};
    const int polled = answer.Poll(header, repeat);
    EXPECT(polled == 0 || polled == 1 || polled == 2 || polled == 3 || polled == 6 || polled == 7 ||
               polled == kiv::kResultTerminated,
           "Poll: result " + std::to_string(polled));
    if (polled == kiv::kResultTerminated) {
      // A chunk asked for termination while the hunt waited.
      EXPECT(answer.GetLastKivError() == kiv::kErrTerminated, "Poll: terminated without its code");
      return;
    }
    if (polled == kiv::kResultShortAck || polled == kiv::kResultNoAnswer) {
      repeat = polled == kiv::kResultNoAnswer;
      continue;
    }
    if (polled != 0) return;
    const int read = answer.ReadResponse(header);
    EXPECT(read == 0 || read == 1 || read == 2 || read == 5,
           "ReadResponse: result " + std::to_string(read));
    if (read != 0) {
      EXPECT(answer.GetLastKivError() != 0, "ReadResponse: failure without a code");
      return;
    }
    const Transcript t = run.Read();
    EXPECT(!t.frames.empty(), "ReadResponse: success, but no frame was read whole");
    const std::string fault = FramingFault(t.frames.back(), run.crc);
    EXPECT(fault.empty(), "ReadResponse: success on a wrong " + fault);
    const Bytes& got = t.frames.back().bytes;
    EXPECT(answer.FrameSize() == got.size() && answer.Frame() != nullptr &&
               std::memcmp(answer.Frame(), got.data(), got.size()) == 0,
           "ReadResponse: the frame kept is not the one read");
    EXPECT(answer.fc == got[kOffsetFc] && answer.pduReference == Word(got, kOffsetPduRef) &&
               answer.parameterLength == Word(got, kOffsetParameterLength) &&
               answer.dataLength == Word(got, kOffsetDataLength) && answer.length == got.size(),
           "ReadResponse: the header members are not the frame's");
    // The accessors must keep inside the payload, whatever the lengths claim.
    const uint8_t* begin = answer.Frame();
    const uint8_t* payloadEnd = begin + got.size() - 2;
    for (uint32_t from : {17u, 19u, 21u}) {
      const uint8_t* data = answer.DataSection(from);
      if (data != nullptr)
        EXPECT(data >= begin + from && data + answer.dataLength == payloadEnd,
               "DataSection outside the payload");
      answer.LengthsFit(from);
    }
    for (uint32_t i = 0; i < 260; ++i) {
      uint8_t value = 0;
      if (answer.Parameter(i, &value))
        EXPECT(19 + i < got.size() - 2 && value == got[19 + i], "Parameter");
    }
    answer.ReadErrorBytes();
    return;
  }
}

// The modem dialogue: init command and its OK, dial command and its CONNECT,
// then the hang-up, on a manager whose port is the memory line.
void ModemDialogue(Run& run) {
  CKivManager manager;
  ConfigData* config = nullptr;
  manager.GetPointerToConfigData(&config);
  config->timing->modemConnectTimeout = 0;
  config->timing->modemHangupTimeout = 0;
  config->comConfig->modem = true;
  KivManagerPrivate::UsePort(manager, run.Port());
  run.port = nullptr;  // the manager closes it
  const int result = KivManagerPrivate::Dial(manager);
  const uint32_t code = manager.GetLastKivError();
  TraceRun("dial", result, code);
  EXPECT(result == 0 || result == 1 || result == 2 || result == 5 || result == 16,
         "dial: result " + std::to_string(result));
  if (result != 0) EXPECT(code != 0, "dial: failure without a code");
  if (result == 0) {
    // The answer to each command is in what the modem sent after the command
    // went out (the dialogue reads one character at a time, so each read's
    // origin is exact).
    const ModemConfigData& modem = *config->comConfig->modemConfig;
    std::string afterInit, afterDial;
    uint32_t writes = 0;
    for (const LineIo& io : TheLine().Log()) {
      if (io.write) {
        ++writes;
        continue;
      }
      std::string& text = io.writeNo >= 2 ? afterDial : afterInit;
      text.append(io.bytes.begin(), io.bytes.end());
    }
    EXPECT(writes >= 2 && afterInit.find(modem.okResponse) != std::string::npos,
           "dial: connected without the modem's OK");
    EXPECT(afterDial.find(modem.connectResponse) != std::string::npos,
           "dial: connected on a CONNECT the modem sent before the dial command");
  }
  KivManagerPrivate::HangUp(manager);
}

}  // namespace

int RunMaster(const uint8_t* data, size_t size) {
  Run run(data, size);
  if (run.target == kTelegram) {
    Telegram(run);
  } else if (run.target == kModemDialogue) {
    ModemDialogue(run);
  } else {
    Service(run);
  }
  return 0;
}

}  // namespace kivfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kivfuzz::RunMaster(data, size);
}
