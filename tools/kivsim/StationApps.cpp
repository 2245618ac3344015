// The station's applications: what it answers to each request.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "StationImpl.h"

namespace kivsim {

namespace {

// Answers each request the station has accepted, acting as a small controller. Dispatch asks the
// application hook first, then sorts by PDU type and, for type 1, by the first parameter byte, and
// hands the request to one handler, with an echo as the fallback. Uploads and downloads run over
// several requests, so their begin handler fills a state (upload, ms or td) that the segment and
// end handlers then need. Handlers record a broken rule and mostly still answer, so that an
// exchange can go on. All of them share the variables, blocks, counters and options under the
// station's lock, which the public setters and getters at the end take too.
constexpr uint8_t kReadVar = 0x04;
constexpr uint8_t kWriteVar = 0x05;
constexpr uint8_t kTdBegin = 0x1A;
constexpr uint8_t kTdSegment = 0x1B;
constexpr uint8_t kTdEnd = 0x1C;
constexpr uint8_t kUploadBegin = 0x1D;
constexpr uint8_t kUploadSegment = 0x1E;
constexpr uint8_t kUploadEnd = 0x1F;
constexpr uint8_t kProgramStart = 0x28;
constexpr uint8_t kProgramStop = 0x29;
constexpr uint8_t kSetup = 0xF0;
constexpr uint8_t kMsBegin = 0xFA;
constexpr uint8_t kMsSegment = 0xFB;
constexpr uint8_t kMsEnd = 0xFC;

constexpr uint8_t kItemOk = 0xFF;
constexpr uint8_t kItemUnknown = 0x0A;
// Given by WriteVars for an item whose header or value runs past the end of the request's data.
constexpr uint8_t kItemInconsistent = 0x07;

constexpr size_t kMaxSlice = 212;  // bytes of block per download segment

// Part of the exact parameter bytes that a program start or stop must carry, see ProgramParams.
const Bytes kProgramName{'P', '_', 'P', 'R', 'O', 'G', 'R', 'A', 'M'};

std::string H8(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The function code always becomes the first parameter byte and moreParams follow it. All other
// fields keep the defaults of Answer: PDU type 3, error bytes 0 and the request's PDU reference.
Answer Ack(uint8_t functionCode, Bytes moreParams = {}, Bytes data = {}) {
  Answer a;
  a.params.push_back(functionCode);
  a.params.insert(a.params.end(), moreParams.begin(), moreParams.end());
  a.data = std::move(data);
  return a;
}

// Differs from Ack only in the error bytes; the PDU type stays 3, so the master has to look at the
// error bytes to tell a refusal.
Answer Refuse(uint8_t functionCode, uint8_t errorClass, uint8_t errorCode, Bytes moreParams = {}) {
  Answer a = Ack(functionCode, std::move(moreParams));
  a.errorClass = errorClass;
  a.errorCode = errorCode;
  return a;
}

// Tests the half-open range from..to. Bytes beyond the end of b count as zero, so a caller that
// needs them present must check the length itself.
bool AllZero(const Bytes& b, size_t from, size_t to) {
  for (size_t i = from; i < to && i < b.size(); ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// High byte first: 00 E4 gives 228. The caller must make sure that b holds at least at + 2 bytes.
uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// Item lists of read and write requests: N items of itemSpec, addressLength
// (8 or 10, the same for all) and address.
bool ParseItems(const Bytes& p, std::vector<Bytes>& items, std::string& why) {
  // Each entry put into items keeps its itemSpec and address length bytes, because that whole run
  // is the key of the variable store. Two items with address length 8 need 2 + 2 * (2 + 8) = 22
  // parameter bytes, no more and no fewer. On failure items may already hold the entries parsed
  // before the bad one.
  if (p.size() < 2) {
    why = "no item count";
    return false;
  }
  const size_t n = p[1];
  if (n < 1 || n > 10) {
    why = "item count " + std::to_string(n) + " outside 1 to 10";
    return false;
  }
  size_t at = 2;
  // -1 until the first item has set the address length that all later items must share.
  int common = -1;
  for (size_t i = 0; i < n; ++i) {
    if (at + 2 > p.size()) {
      why = "item " + std::to_string(i) + " missing";
      return false;
    }
    const size_t len = p[at + 1];
    if ((len != 8 && len != 10) || (common >= 0 && static_cast<int>(len) != common)) {
      why = "item " + std::to_string(i) + " with address length " + std::to_string(len);
      return false;
    }
    common = static_cast<int>(len);
    if (at + 2 + len > p.size()) {
      why = "item " + std::to_string(i) + " cut short";
      return false;
    }
    items.emplace_back(p.begin() + static_cast<long>(at),
                       p.begin() + static_cast<long>(at + 2 + len));
    at += 2 + len;
  }
  if (at != p.size()) {
    why = std::to_string(p.size() - at) + " parameter byte(s) behind the items";
    return false;
  }
  return true;
}

// Begin request of both downloads: P[0] code, P[1] 0, P[2] flag f, P[3..7] 0,
// P[8] n, name, then (f = 1) m and the length text.
bool ParseDownloadBegin(const Bytes& p, Bytes& name, std::string& why) {
  if (p.size() < 9) {
    why = "parameter length " + std::to_string(p.size());
    return false;
  }
  const size_t n = p[8];
  const uint8_t f = p[2];
  if (p[1] != 0 || !AllZero(p, 3, 8) || f > 1) {
    why = "reserved bytes or length-text flag " + Hex(p.data(), 9);
    return false;
  }
  if (p.size() < 9 + n) {
    why = "name of " + std::to_string(n) + " bytes cut short";
    return false;
  }
  name.assign(p.begin() + 9, p.begin() + static_cast<long>(9 + n));
  // With a length text the total is 9 + n, one byte for m, and m bytes: a name of 7 and a text of
  // 3 give 20. If the byte m itself is absent, expected becomes 0, which no request of this size
  // can match. The size test comes first in the next condition, so p[9 + n] is only read when it
  // exists.
  const size_t expected = f ? (p.size() > 9 + n ? 10 + n + p[9 + n] : 0) : 9 + n;
  if (p.size() != expected || (f && p[9 + n] == 0)) {
    why = "parameter length " + std::to_string(p.size()) + " does not fit name and length text";
    return false;
  }
  return true;
}

// Builds the one accepted form of each request, which LayoutProblem compares byte for byte: 6 + 4
// + 1 + 9 = 20 bytes for a start and 16 for a stop, which lacks the four bytes in the middle.
Bytes ProgramParams(bool start) {
  Bytes p{start ? kProgramStart : kProgramStop, 0, 0, 0, 0, 0};
  if (start) p.insert(p.end(), {0x00, 0xFD, 0x00, 0x00});
  p.push_back(static_cast<uint8_t>(kProgramName.size()));
  p.insert(p.end(), kProgramName.begin(), kProgramName.end());
  return p;
}

// Requests that open an exchange can also be composed by a host through the
// universal service; one whose layout does not fit its function code is
// answered as a universal request. Empty when the layout fits.
std::string LayoutProblem(const Request& req) {
  // The parameters must not be empty, since p[0] is read without a test; Dispatch sends empty ones
  // to Universal beforehand. The handlers rely on an empty result here and parse again without
  // looking at errors.
  const Bytes& p = req.params;
  std::string why;
  std::vector<Bytes> items;
  Bytes name;
  switch (p[0]) {
    case kReadVar:
      if (!ParseItems(p, items, why)) return "read request: " + why;
      if (!req.data.empty()) return "read request with data bytes";
      return {};
    case kWriteVar:
      if (!ParseItems(p, items, why)) return "write request: " + why;
      return {};
    case kUploadBegin:
      // The first test keeps p[8] from being read in a request too short to have it.
      if (p.size() < 9 || p.size() != 9u + p[8]) {
        return "upload begin: parameter length " + std::to_string(p.size());
      }
      if (!AllZero(p, 1, 8)) return "upload begin: reserved bytes P[1..7] not zero";
      if (!req.data.empty()) return "upload begin with data bytes";
      return {};
    case kTdBegin:
    case kMsBegin:
      if (!ParseDownloadBegin(p, name, why)) return "download begin: " + why;
      if (!req.data.empty()) return "download begin with data bytes";
      return {};
    case kProgramStart:
    case kProgramStop:
      if (p != ProgramParams(p[0] == kProgramStart) || !req.data.empty()) {
        return std::string(p[0] == kProgramStart ? "program start" : "program stop") +
               " with parameters " + Hex(p);
      }
      return {};
    case kSetup:
      if (p.size() != 8 || !req.data.empty()) {
        return "setup request with " + std::to_string(p.size()) + " parameter bytes";
      }
      return {};
    // Transfer follow-ups end up here as well. Their layout can only be judged against the state
    // of the running transfer, so their handlers check it.
    default: return {};
  }
}

}  // namespace

// Called with lk held and returns with it held, though it is released while the hook runs. An
// empty result means that there is nothing to answer, as after the master's own answers in a
// target-driven download.
std::optional<Answer> Station::Impl::Dispatch(std::unique_lock<std::mutex>& lk,
                                              const Request& req) {
  if (hook) {
    // The hook is copied because SetAppHook may replace it while the lock is released. The release
    // itself is needed so that the hook can call the station's members: they lock the same mutex,
    // which is not recursive.
    AppHook h = hook;
    lk.unlock();
    std::optional<Answer> a;
    try {
      a = h(req);
    } catch (...) {
      // A hook that throws counts as one that gave no answer, so the built-in applications take
      // over and the exception does not leave the station's thread.
      a.reset();
    }
    lk.lock();
    if (a) return a;
  }
  if (req.pduType == 7) return De2(req);
  // PDU types with error bytes are answers, not requests: here the master replies to a segment or
  // end request of the station.
  if (PduTypeHasErrorBytes(req.pduType)) return TdResponse(req);
  if (req.pduType != 1) {
    RequestRule("request with PDU type " + std::to_string(req.pduType));
    return Universal(req);
  }
  if (req.params.empty()) return Universal(req);
  const std::string problem = LayoutProblem(req);
  if (!problem.empty()) {
    if (opts.strictRequests) RequestRule(problem);
    return Universal(req);
  }
  switch (req.params[0]) {
    case kReadVar: return ReadVars(req);
    case kWriteVar: return WriteVars(req);
    case kUploadBegin: return UploadBegin(req);
    case kUploadSegment:
      // Without an upload begun before, the same function code is treated as a universal request
      // and echoed. The other follow-ups below work the same way.
      if (upload.active) return UploadSegment(req);
      break;
    case kUploadEnd:
      if (upload.active) return UploadEnd(req);
      break;
    case kTdBegin: return TdBegin(req);
    case kMsBegin: return MsBegin(req);
    case kMsSegment:
      if (ms.active) return MsSegment(req);
      break;
    case kMsEnd:
      if (ms.active) return MsEnd(req);
      break;
    case kProgramStart: return Program(req, true);
    case kProgramStop: return Program(req, false);
    case kSetup: return Association(req);
    default: break;
  }
  return Universal(req);
}

// --- variables ---------------------------------------------------------------

Answer Station::Impl::ReadVars(const Request& req) {
  std::vector<Bytes> items;
  std::string why;
  ParseItems(req.params, items, why);  // the layout was checked by Dispatch
  Bytes data;
  // Every item of one request is read at the same instant.
  const auto now = Clock::now();
  for (const auto& item : items) {
    const auto rc = itemReturnCodes.find(item);
    const auto it = vars.find(item);
    // A scripted return code goes before the store, so it also hides a variable that exists.
    // Either way the item gets four bytes and no value.
    if (rc != itemReturnCodes.end() || it == vars.end()) {
      data.insert(data.end(),
                  {rc != itemReturnCodes.end() ? rc->second : kItemUnknown, 0x00, 0x00, 0x00});
      continue;
    }
    VarEntry& e = it->second;
    CurrentValue(e, now);
    // A value of 2 bytes is announced as 16 (00 10) with transport size 4 and as 2 (00 02) with
    // any other.
    const size_t length = e.transportSize == 4 ? e.value.size() * 8 : e.value.size();
    data.insert(data.end(), {kItemOk, e.transportSize, static_cast<uint8_t>((length >> 8) & 0xFF),
                             static_cast<uint8_t>(length & 0xFF)});
    data.insert(data.end(), e.value.begin(), e.value.end());
  }
  // The delta changes only the announced count, not the items sent. The sum is cut to one byte: 1
  // item with a delta of -2 is announced as 255.
  const int count = static_cast<int>(items.size()) + itemCountDelta;
  return Ack(kReadVar, {static_cast<uint8_t>(count & 0xFF)}, std::move(data));
}

Answer Station::Impl::WriteVars(const Request& req) {
  std::vector<Bytes> items;
  std::string why;
  ParseItems(req.params, items, why);
  Bytes results;
  size_t at = 0;
  const Bytes& d = req.data;
  for (const auto& item : items) {
    // The value's length counts bits for transport size 4, else bytes; a host
    // may send a length that does not fit its bytes, which is its own affair.
    if (at + 4 > d.size()) {
      results.push_back(kItemInconsistent);
      // Once a length cannot be trusted, the start of the next item is unknown. Moving to the end
      // of the data makes every remaining item fail the same test, so the answer still has one
      // byte per item.
      at = d.size();
      continue;
    }
    const uint8_t ts = d[at + 1];
    const size_t length = Get16(d, at + 2);
    // Bits are rounded up to whole bytes: a length of 12 takes 2 bytes.
    const size_t count = ts == 4 ? (length + 7) / 8 : length;
    if (at + 4 + count > d.size()) {
      results.push_back(kItemInconsistent);
      at = d.size();
      continue;
    }
    Bytes value(d.begin() + static_cast<long>(at + 4),
                d.begin() + static_cast<long>(at + 4 + count));
    // Moves on before the return code is looked up, so that a refused item is skipped with its
    // value and the next one is read from the right place.
    at += 4 + count;
    const auto rc = itemReturnCodes.find(item);
    if (rc != itemReturnCodes.end()) {
      results.push_back(rc->second);
      continue;
    }
    vars[item] = VarEntry{std::move(value), ts, std::nullopt};
    results.push_back(kItemOk);
  }
  const int count = static_cast<int>(items.size()) + itemCountDelta;
  return Ack(kWriteVar, {static_cast<uint8_t>(count & 0xFF)}, std::move(results));
}

// --- upload ------------------------------------------------------------------

Answer Station::Impl::UploadBegin(const Request& req) {
  const Bytes& p = req.params;
  // Any earlier upload is dropped first, even if this begin is then refused for a missing block.
  // Segment requests after such a refusal find no active upload.
  upload = UploadState{};
  if (p.size() >= 9)
    upload.name.assign(p.begin() + 9,
                       p.begin() + static_cast<long>(std::min<size_t>(p.size(), 9u + p[8])));
  const auto it = blocks.find(upload.name);
  const auto& uo = opts.upload;
  if (it == blocks.end()) {
    return Refuse(kUploadBegin, uo.unknownBlockError[0], uo.unknownBlockError[1]);
  }
  upload.active = true;
  upload.pduRef = req.pduRef;
  upload.block = it->second;
  const uint32_t id = nextUploadId++;
  // High byte first, so identifier 1 goes out as 00 00 00 01. The master must repeat these four
  // bytes in every segment and end request, where CheckFollowUp compares them.
  upload.id = {{static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}};
  Bytes more{0x00, static_cast<uint8_t>(uo.lengthText ? 1 : 0), 0x00};
  more.insert(more.end(), upload.id.begin(), upload.id.end());
  if (uo.lengthText) {
    const std::string text =
        uo.announcedLength ? *uo.announcedLength : std::to_string(upload.block.size());
    // The text is decimal digits behind its own length byte: a block of 500 bytes gives 03 and
    // then "500".
    more.push_back(static_cast<uint8_t>(text.size()));
    more.insert(more.end(), text.begin(), text.end());
  }
  return Ack(kUploadBegin, std::move(more));
}

namespace {
// Records problems but does not stop the caller, which answers all the same. Of the three layout
// tests only the first that fails is recorded, and the size test has to lead because the others
// read up to P[7]. The PDU reference is judged separately, so one request can add two violations.
void CheckFollowUp(Station::Impl& s, const Request& req, const char* what, uint16_t ref,
                   const std::array<uint8_t, 4>& id) {
  const Bytes& p = req.params;
  if (p.size() != 8 || !req.data.empty()) {
    s.RequestRule(std::string(what) + ": " + std::to_string(p.size()) + " parameter and " +
                  std::to_string(req.data.size()) + " data bytes, expected 8 and 0");
  } else if (!AllZero(p, 1, 4)) {
    s.RequestRule(std::string(what) + ": reserved bytes P[1..3] not zero");
  } else if (!std::equal(id.begin(), id.end(), p.begin() + 4)) {
    s.RequestRule(std::string(what) + ": upload identifier " + Hex(p.data() + 4, 4) +
                  ", expected " + Hex(id.data(), 4));
  }
  if (req.pduRef != ref) {
    s.RequestRule(std::string(what) + ": PDU reference " + std::to_string(req.pduRef) +
                  " differs from the begin request's " + std::to_string(ref));
  }
}
}  // namespace

Answer Station::Impl::UploadSegment(const Request& req) {
  CheckFollowUp(*this, req, "upload segment", upload.pduRef, upload.id);
  const auto& uo = opts.upload;
  // Counts requests, not segments delivered, and starts at 1. The fault options below compare with
  // this number.
  const uint32_t number = ++upload.segments;
  // With a value of 2, segments 1 and 2 are answered and the third request closes the line. The
  // close goes through the output queue, and the silent answer keeps polls from getting any data.
  if (uo.closeAfterSegments && number > uo.closeAfterSegments) {
    OutItem item;
    item.close = true;
    out.push_back(item);
    Answer silent;
    silent.silent = true;
    return silent;
  }
  // The offset is not moved, so if the master asks again it gets the slice that was held back
  // here.
  if (uo.errorSegment == number) {
    return Refuse(kUploadSegment, uo.errorClass, uo.errorCode, {0x00});
  }
  const size_t maxSeg = kMaxFrame - 27;
  // The size is kept to at least 1, because a size of 0 would never advance the offset and the
  // upload would never end.
  const size_t size = std::max<size_t>(1, std::min(uo.segmentSize, maxSeg));
  const size_t left = upload.block.size() - upload.offset;
  const size_t len = std::min(size, left);
  // For a block of 500 bytes and segments of 228 the slices are 228, 228 and 44, with the flag 1,
  // 1 and 0. An empty block gives one slice of length 0 with the flag 0.
  const bool more = upload.offset + len < upload.block.size();
  Bytes data{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF), 0x00, 0xFB};
  if (uo.badMarkerSegment == number) {
    data[2] = 0xFB;
    data[3] = 0x00;
  }
  data.insert(data.end(), upload.block.begin() + static_cast<long>(upload.offset),
              upload.block.begin() + static_cast<long>(upload.offset + len));
  upload.offset += len;
  ++transfers.segmentsSent;
  return Ack(kUploadSegment, {static_cast<uint8_t>(more ? 1 : 0)}, std::move(data));
}

Answer Station::Impl::UploadEnd(const Request& req) {
  CheckFollowUp(*this, req, "upload end", upload.pduRef, upload.id);
  upload.active = false;
  ++transfers.uploads;
  return Ack(kUploadEnd);
}

// --- downloads -----------------------------------------------------------------

Answer Station::Impl::MsBegin(const Request& req) {
  Bytes name;
  std::string why;
  ParseDownloadBegin(req.params, name, why);
  // Starts from an empty state, so bytes of a download that was never ended do not get into this
  // block.
  ms = MsDownloadState{};
  ms.active = true;
  ms.pduRef = req.pduRef;
  ms.name = name;
  return Ack(kMsBegin);
}

Answer Station::Impl::MsSegment(const Request& req) {
  const Bytes& p = req.params;
  const Bytes& d = req.data;
  const size_t n = ms.name.size();
  // The size is compared first, which makes the reads of p[8] and of the name behind it valid. The
  // branch after it relies on the same size when it prints P[1..7].
  if (p.size() != 9 + n || p[8] != n ||
      !std::equal(ms.name.begin(), ms.name.end(), p.begin() + 9)) {
    RequestRule("download segment: name differs from the begin request's");
  } else if (p[1] > 1 || !AllZero(p, 2, 8)) {
    RequestRule("download segment: P[1..7] " + Hex(p.data() + 1, 7));
  }
  if (req.pduRef != ms.pduRef) {
    RequestRule("download segment: PDU reference " + std::to_string(req.pduRef) +
                " differs from the begin request's " + std::to_string(ms.pduRef));
  }
  if (ms.lastSeen) RequestRule("download segment after the last one");
  // Only a flag of exactly 1 announces more; any other value, or none, makes this the last
  // segment.
  const bool more = p.size() > 1 && p[1] == 1;
  if (d.size() < 4 || Get16(d, 0) != d.size() - 4 || d[2] != 0x00 || d[3] != 0xFB) {
    RequestRule("download segment: data header " + Hex(d.data(), std::min<size_t>(d.size(), 4)) +
                " for " + std::to_string(d.size()) + " data bytes");
  } else {
    const size_t len = d.size() - 4;
    // The name travels in each segment and takes its room from the slice. A name of 7 bytes leaves
    // 205, so a block of 450 bytes comes as 205, 205 and 40: all but the last must be full, the
    // last may be shorter.
    const size_t slice = n < kMaxSlice ? kMaxSlice - n : 0;
    if (more ? len != slice : len > slice) {
      RequestRule("download segment of " + std::to_string(len) + " bytes, slices are " +
                  std::to_string(slice));
    }
    // A slice of the wrong size is recorded above but still added. Only data whose header does not
    // fit is left out.
    ms.received.insert(ms.received.end(), d.begin() + 4, d.end());
    ++transfers.segmentsReceived;
  }
  if (!more) ms.lastSeen = true;
  return Ack(kMsSegment);
}

Answer Station::Impl::MsEnd(const Request& req) {
  const Bytes& p = req.params;
  const size_t n = ms.name.size();
  if (p.size() != 9 + n || p[8] != n ||
      !std::equal(ms.name.begin(), ms.name.end(), p.begin() + 9) || !req.data.empty()) {
    RequestRule("download end: layout or name differs from the begin request's");
  }
  if (req.pduRef != ms.pduRef)
    RequestRule("download end: PDU reference differs from the begin request's");
  // An abort ends the download without touching the stored block. Other non-zero values are
  // recorded as a violation and then handled like a normal end.
  const bool abort = p.size() > 3 && p[2] == 0x80 && p[3] == 0x03;
  if (p.size() > 3 && !abort && (p[2] != 0 || p[3] != 0)) {
    RequestRule("download end with P[2..3] " + Hex(p.data() + 2, 2));
  }
  if (p.size() > 7 && (p[1] != 0 || !AllZero(p, 4, 8)))
    RequestRule("download end: reserved bytes not zero");
  if (abort) {
    ++transfers.msAborts;
  } else {
    if (!ms.lastSeen) RequestRule("download end before the last segment");
    blocks[ms.name] = ms.received;
    ++transfers.msDownloads;
  }
  ms.active = false;
  return Ack(kMsEnd);
}

Answer Station::Impl::TdBegin(const Request& req) {
  Bytes name;
  std::string why;
  ParseDownloadBegin(req.params, name, why);
  // The counter for the station's own PDU references outlives the reset, so a new download
  // continues the numbering and does not reuse the references of the last one.
  const uint16_t nextRef = td.nextRef;
  td = TdDownloadState{};
  td.nextRef = nextRef;
  td.name = name;
  td.phase = TdDownloadState::Phase::kSendSegment;
  return Ack(kTdBegin);
}

// The station's own request of a target-driven download (PDU type 1, no error bytes).
Pdu Station::Impl::TdStationRequest() {
  using Phase = TdDownloadState::Phase;
  Pdu p;
  p.da = current.master;
  p.sa = exchangeAddress;
  p.fc = kFcResponse;
  p.pduType = 1;
  p.hasErrorBytes = false;
  td.stationRef = td.nextRef++;
  // After 0xFFFF the counter would wrap to 0; it goes on at 0x4000, so 0 is not used as a
  // reference after a wrap.
  if (td.nextRef == 0) td.nextRef = 0x4000;
  p.pduRef = td.stationRef;
  if (td.phase == Phase::kSendSegment) {
    p.params = {kTdSegment, 0x00, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(td.name.size())};
    p.params.insert(p.params.end(), td.name.begin(), td.name.end());
    td.phase = Phase::kAwaitSegment;
  } else {
    const auto& st = opts.download.endStatus;
    p.params = {kTdEnd, 0x00, st[0], st[1], 0, 0, 0, 0, static_cast<uint8_t>(td.name.size())};
    p.params.insert(p.params.end(), td.name.begin(), td.name.end());
    td.phase = Phase::kAwaitEnd;
  }
  return p;
}

// Returns nothing on every path, since an answer is not answered. What it decides is the phase,
// from which the station's next request follows.
std::optional<Answer> Station::Impl::TdResponse(const Request& req) {
  using Phase = TdDownloadState::Phase;
  const Bytes& p = req.params;
  const Bytes& d = req.data;
  if (req.pduType != 3)
    RequestRule("answer of the master with PDU type " + std::to_string(req.pduType));
  if (req.pduRef != td.stationRef) {
    RequestRule("answer of the master with PDU reference " + std::to_string(req.pduRef) +
                ", expected the station's " + std::to_string(td.stationRef));
  }
  if (td.phase == Phase::kAwaitSegment) {
    const bool abort = req.errorClass == 0x80 && req.errorCode == 0x03;
    if (!abort && (req.errorClass || req.errorCode)) {
      RequestRule("segment answer with error bytes " + H8(req.errorClass) + " " +
                  H8(req.errorCode));
    }
    // Stays false for malformed parameters, so the station then goes on to its end request and
    // does not ask for segments for ever.
    bool more = false;
    if (p.size() != 2 || p[0] != kTdSegment || p[1] > 1) {
      RequestRule("segment answer with parameters " + Hex(p));
    } else {
      more = p[1] == 1;
    }
    if (d.size() < 4 || Get16(d, 0) != d.size() - 4 || d[2] != 0x00 || d[3] != 0xFB) {
      RequestRule("segment answer: data header " + Hex(d.data(), std::min<size_t>(d.size(), 4)) +
                  " for " + std::to_string(d.size()) + " data bytes");
    } else {
      const size_t len = d.size() - 4;
      // The answer carries no name, so the full 212 bytes are available, unlike in MsSegment. A
      // block of 500 bytes comes as 212, 212 and 76.
      if (more ? len != kMaxSlice : len > kMaxSlice) {
        RequestRule("segment answer with a slice of " + std::to_string(len) + " bytes");
      }
      td.received.insert(td.received.end(), d.begin() + 4, d.end());
      ++transfers.segmentsReceived;
    }
    if (abort) {
      td.aborted = true;
      ++transfers.tdAborts;
    }
    // An abort also leads to the end request, so the exchange is closed in the normal way; the
    // aborted flag then keeps the partial block out of the store.
    td.phase = (more && !abort) ? Phase::kSendSegment : Phase::kSendEnd;
    return std::nullopt;
  }
  if (td.phase == Phase::kAwaitEnd) {
    if (p.size() != 1 || p[0] != kTdEnd || !d.empty() || req.errorClass || req.errorCode) {
      RequestRule("end answer " +
                  Hex(req.frame.data() + kSd2Header, req.frame.size() - kSd2Header - 2));
    }
    const auto& st = opts.download.endStatus;
    // The block is stored only when the station's own end request reported 00 00; with a scripted
    // error status the old block stays.
    if (!td.aborted && st[0] == 0 && st[1] == 0) {
      blocks[td.name] = td.received;
      ++transfers.tdDownloads;
    }
    td.phase = Phase::kIdle;
    return std::nullopt;
  }
  RequestRule("answer of the master (PDU type " + std::to_string(req.pduType) +
              ") while the station asked for nothing");
  return std::nullopt;
}

// --- program, association, universal, DE2 -------------------------------------

Answer Station::Impl::Program(const Request& /*req*/, bool start) {
  const auto& po = opts.program;
  const uint8_t code = start ? kProgramStart : kProgramStop;
  if (start ? po.refuseStart : po.refuseStop) {
    return Refuse(code, po.errorClass, po.errorCode, {po.param2});
  }
  programRunning = start;
  return Ack(code, {0x00});
}

Answer Station::Impl::Association(const Request& req) {
  const Bytes& p = req.params;
  const auto& ao = opts.association;
  // LayoutProblem let only 8 parameter bytes through, so a holds 7: the setup byte and three
  // 16-bit values, high byte first. Value 3 (i = 2) therefore goes to a[5] and a[6].
  Bytes a(p.begin() + 1, p.end());
  if (ao.setupByte) a[0] = *ao.setupByte;
  const std::optional<uint16_t>* values[3] = {&ao.value1, &ao.value2, &ao.value3};
  for (int i = 0; i < 3; ++i) {
    if (*values[i]) {
      a[1 + 2 * i] = static_cast<uint8_t>(**values[i] >> 8);
      a[2 + 2 * i] = static_cast<uint8_t>(**values[i] & 0xFF);
    }
  }
  return Ack(kSetup, a);
}

// Takes unknown function codes, requests whose layout did not fit, and follow-ups without a
// transfer. A scripted answer replaces the echo for all of these.
Answer Station::Impl::Universal(const Request& req) {
  if (universalAnswer) return *universalAnswer;
  Answer a;
  a.params = req.params;
  a.data = req.data;
  return a;
}

Answer Station::Impl::De2(const Request& req) {
  if (req.params.empty() || req.params[0] != 0x00) {
    RequestRule("DE2 request whose parameters do not start with 0x00");
  }
  if (de2Answer) return *de2Answer;
  Answer a;
  a.pduType = 7;
  a.errorBytes = false;
  a.params = req.params;
  a.data = req.data;
  return a;
}

// ---------------------------------------------------------------------------
// The application's state, as the station and a test see it

void Station::Impl::CurrentValue(VarEntry& e, Clock::time_point now) {
  if (!e.function) return;
  e.value = e.function->ValueAt(std::chrono::duration<double, std::milli>(now - t0).count());
}

void Station::SetAppHook(AppHook hook) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->hook = std::move(hook);
}

// Variables and blocks -------------------------------------------------------

void Station::SetVar(const Bytes& item, const Bytes& value, uint8_t transportSize) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->vars[item] = VarEntry{value, transportSize, std::nullopt};
}

std::optional<VarEntry> Station::GetVar(const Bytes& item) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  const auto it = impl_->vars.find(item);
  if (it == impl_->vars.end()) return std::nullopt;
  // Refreshes the stored entry, so the caller gets the value of this moment and not the one last
  // read by the master.
  impl_->CurrentValue(it->second, Clock::now());
  return it->second;
}

namespace {

// Each function variable gets a seed of its own, the same in every run.
uint32_t SeedOf(const Bytes& item) {
  uint32_t hash = 2166136261u;
  for (const uint8_t b : item) hash = (hash ^ b) * 16777619u;
  return hash;
}

}  // namespace

bool Station::SetVarFunction(const Bytes& item, const std::string& function, uint8_t transportSize,
                             std::string* error) {
  VarEntry e;
  e.transportSize = transportSize;
  VarFunction f;
  std::string why;
  // Parsed before the lock is taken and before anything is stored, so a bad text leaves the
  // existing variable as it was.
  if (!VarFunction::Parse(function, transportSize, SeedOf(item), &f, &why)) {
    if (error) *error = why;
    return false;
  }
  e.function = f;
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->CurrentValue(e, Clock::now());
  impl_->vars[item] = e;
  return true;
}

bool Station::LoadVars(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string line;
  int lineNo = 0;
  // Entries are collected first and stored only after the whole file was read, so an error in any
  // line changes no variable. If an item appears twice, the later line wins.
  std::vector<std::pair<Bytes, VarEntry>> entries;
  while (std::getline(in, line)) {
    ++lineNo;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string item, value, ts;
    if (!(words >> item)) continue;
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    Bytes itemBytes, valueBytes;
    const bool function = words >> value && VarFunction::IsFunctionText(value);
    if (value.empty() || !ParseHex(item, itemBytes) || itemBytes.empty() ||
        (!function && !ParseHex(value, valueBytes))) {
      if (error) *error = where + "expected \"item-hex value [transport-size]\"";
      return false;
    }
    VarEntry e{valueBytes, 4, std::nullopt};
    if (words >> ts) {
      char* end = nullptr;
      // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal: "010" is 8.
      const long v = std::strtol(ts.c_str(), &end, 0);
      if (*end != '\0' || v < 0 || v > 255) {
        if (error) *error = where + "bad transport size " + ts;
        return false;
      }
      e.transportSize = static_cast<uint8_t>(v);
    }
    if (function) {
      VarFunction f;
      std::string why;
      if (!VarFunction::Parse(value, e.transportSize, SeedOf(itemBytes), &f, &why)) {
        if (error) *error = where + why;
        return false;
      }
      e.function = f;
    }
    entries.emplace_back(itemBytes, e);
  }
  std::lock_guard<std::mutex> g(impl_->mu);
  // One instant for the whole file, so all its functions start from the same time.
  const auto now = Clock::now();
  for (auto& e : entries) {
    impl_->CurrentValue(e.second, now);
    impl_->vars[e.first] = e.second;
  }
  return true;
}

// Looked up before the store: reads give rc even for a known variable, and writes give rc and
// leave the variable unchanged.
void Station::SetItemReturnCode(const Bytes& item, uint8_t rc) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->itemReturnCodes[item] = rc;
}

void Station::SetItemCountDelta(int delta) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->itemCountDelta = delta;
}

void Station::SetBlock(const Bytes& name, const Bytes& bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->blocks[name] = bytes;
}

std::optional<Bytes> Station::GetBlock(const Bytes& name) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  const auto it = impl_->blocks.find(name);
  if (it == impl_->blocks.end()) return std::nullopt;
  return it->second;
}

bool Station::LoadBlock(const Bytes& name, const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // SetBlock takes the lock itself, so it must not be held here. Reading the file without it also
  // keeps the station serving meanwhile.
  SetBlock(name, bytes);
  return true;
}

TransferRecord Station::Transfers() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->transfers;
}

bool Station::ProgramRunning() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->programRunning;
}

// Sets the state directly; the refusal options apply only to requests of the master.
void Station::SetProgramRunning(bool running) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->programRunning = running;
}

void Station::SetUniversalAnswer(std::optional<Answer> answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->universalAnswer = std::move(answer);
}

void Station::SetDe2Answer(std::optional<Answer> answer) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->de2Answer = std::move(answer);
}

}  // namespace kivsim
