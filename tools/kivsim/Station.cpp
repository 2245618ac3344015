#include "Station.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "StationImpl.h"

namespace kivsim {

namespace {

std::string Hex8(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

void MakeRaw(int fd, uint32_t baud) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (baud != 0) {
    speed_t s = B9600;
    switch (baud) {
      case 1200: s = B1200; break;
      case 2400: s = B2400; break;
      case 4800: s = B4800; break;
      case 19200: s = B19200; break;
      case 38400: s = B38400; break;
      case 57600: s = B57600; break;
      case 115200: s = B115200; break;
      default: break;
    }
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
  }
  tcsetattr(fd, TCSANOW, &t);
}

// The wait until t for ppoll(), to the nanosecond; null (no limit) without t.
const timespec* PollTimeout(Clock::time_point now, std::optional<Clock::time_point> t,
                            timespec& ts) {
  if (!t) return nullptr;
  const int64_t ns =
      *t <= now ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(*t - now).count();
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return &ts;
}

// The time chars characters of 11 bits take on a line at baud (0: none).
Clock::duration LineTime(size_t chars, uint32_t baud) {
  if (baud == 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(chars) * 11000000000LL / baud));
}

}  // namespace

// ---------------------------------------------------------------------------
// Impl helpers

Station::Impl::Impl(Options o) : opts(std::move(o)), exchangeAddress(opts.address) {
  if (pipe(wake) == 0) {
    for (int w : wake) fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK);
    for (int w : wake) fcntl(w, F_SETFD, FD_CLOEXEC);
  }
}

void Station::Impl::CurrentValue(VarEntry& e, Clock::time_point now) {
  if (!e.function) return;
  e.value = e.function->ValueAt(std::chrono::duration<double, std::milli>(now - t0).count());
}

void Station::Impl::Changed() {
  ++changes;
  cv.notify_all();
}

void Station::Impl::AddViolation(const std::string& rule, const std::string& detail) {
  violations.push_back({rule, detail});
  if (violationHandler) pendingViolationEvents.push_back(violations.back());
  Changed();
}

void Station::Impl::LogFrame(bool fromMaster, const Bytes& bytes) {
  // A long-running station keeps the latest frames only: the older half goes
  // once the log is twice its limit.
  if (opts.logLimit > 0 && log.size() >= 2 * opts.logLimit) {
    log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - opts.logLimit));
  }
  const Clock::time_point at = fromMaster && frameSeenAt ? *frameSeenAt : Clock::now();
  const auto sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  log.push_back(
      {fromMaster, bytes, static_cast<uint64_t>(sinceStart), static_cast<uint64_t>(ns.count())});
  if (frameHandler) pendingFrameEvents.push_back(log.back());
  Changed();
}

void Station::Impl::Send(Bytes bytes, size_t closeAfter) {
  OutItem item;
  item.bytes = std::move(bytes);
  item.closeAfter = closeAfter;
  item.charMs = CharMs();
  item.burstBytes = opts.burstBytes;
  item.burstPauseMs = opts.burstPauseMs;
  item.from = replyFrom ? *replyFrom : Clock::now();
  out.push_back(std::move(item));
}

bool Station::Impl::CrcActive() const {
  return opts.crcMode;
}

bool Station::Impl::Serves(uint8_t address) const {
  return address == opts.address ||
         std::find(opts.addresses.begin(), opts.addresses.end(), address) != opts.addresses.end();
}

FcModel& Station::Impl::Fc(uint8_t station, uint8_t master) {
  const uint16_t key = static_cast<uint16_t>((station << 8) | master);
  auto it = fcModels.find(key);
  if (it == fcModels.end()) it = fcModels.emplace(key, FcModel(opts.freshMaster)).first;
  return it->second;
}

double Station::Impl::CharMs() const {
  return opts.paceBaud ? 11000.0 / static_cast<double>(opts.paceBaud) : 0.0;
}

size_t Station::Impl::RxFrameLength() const {
  if (!rx.empty() && rx[0] == kSd2 && rx.size() >= 4)
    return static_cast<size_t>(rx[1]) + 6 + (CrcActive() ? 2 : 0);
  if (!rx.empty() && rx[0] == kSd1) return 6;
  return rx.size();
}

// A started frame may take its own line time (paced, or on a real device)
// and the margin of frameTimeoutMs beyond that.
Clock::time_point Station::Impl::FrameDeadline() const {
  const uint32_t baud = opts.paceBaud ? opts.paceBaud : deviceBaud;
  return rxStart + std::chrono::milliseconds(opts.frameTimeoutMs) +
         LineTime(std::max(RxFrameLength(), rx.size()), baud);
}

const BoundFault* Station::Impl::FindFault(FaultKind kind, uint32_t n, bool stationRequest) const {
  for (const auto& f : faults) {
    if (f.fault.kind == kind && f.Covers(n) && (stationRequest || !f.fault.stationRequestsOnly))
      return &f;
  }
  return nullptr;
}

namespace {
bool IsStatusFault(FaultKind k) {
  return k == FaultKind::kStatusSilent || k == FaultKind::kStatusShortAck ||
         k == FaultKind::kStatusBadEnd;
}
}  // namespace

void Station::Impl::BindFaults(bool status, uint32_t n) {
  for (auto& f : faults) {
    if (f.first == 0 && IsStatusFault(f.fault.kind) == status) f.first = n;
  }
}

// ---------------------------------------------------------------------------
// Receive path

void Station::Impl::FlushGarbage() {
  if (garbage.empty()) return;
  LogFrame(true, garbage);
  AddViolation("garbage", std::to_string(garbage.size()) + " byte(s) outside any frame: " +
                              Hex(garbage.data(), std::min<size_t>(garbage.size(), 32)));
  garbage.clear();
}

void Station::Impl::FlushCmdJunk() {
  if (cmdJunk.empty()) return;
  LogFrame(true, cmdJunk);
  AddViolation("modem", std::to_string(cmdJunk.size()) +
                            " byte(s) written while the modem is not connected: " +
                            Hex(cmdJunk.data(), std::min<size_t>(cmdJunk.size(), 32)));
  cmdJunk.clear();
}

// One byte in command mode; true when the modem switched to data mode.
bool Station::Impl::HandleCommandByte(uint8_t b) {
  if (b == '\r') {
    FlushCmdJunk();
    std::string line;
    line.swap(cmdLine);
    if (!line.empty()) HandleCommand(line);
    return modem.connected;
  }
  if (b == '\n') return false;
  if (b < 0x20 || b > 0x7E) {
    // Bytes of a frame, most likely: not a command.
    cmdJunk.insert(cmdJunk.end(), cmdLine.begin(), cmdLine.end());
    cmdLine.clear();
    cmdJunk.push_back(b);
    return false;
  }
  if (!cmdJunk.empty()) {
    cmdJunk.push_back(b);
    return false;
  }
  cmdLine.push_back(static_cast<char>(b));
  if (cmdLine.size() > 256) {
    AddViolation("modem", "command line longer than 256 characters");
    cmdLine.clear();
  }
  return false;
}

void Station::Impl::HandleCommand(const std::string& line) {
  LogFrame(true, Bytes(line.begin(), line.end()));
  modem.commands.push_back(line);
  std::string upper;
  for (char c : line)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper.rfind("+++", 0) == 0 && upper.find_first_not_of('+') == std::string::npos) {
    // An escape while already in command mode changes nothing.
    ++modem.escapes;
    Changed();
    return;
  }
  if (upper.rfind("AT", 0) != 0) {
    AddViolation("modem", "command without AT: \"" + line + "\"");
    return;
  }
  const auto& mo = opts.modemOptions;
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  if (upper.rfind("ATD", 0) == 0) {
    ++modem.dials;
    const DialResult r = modem.dials <= mo.failDials ? mo.failResult : mo.dialResult;
    if (r == DialResult::kConnect) {
      Send(text(mo.connect));
      modem.connected = true;
      // A new call: the station starts without an open exchange.
      pollsLegal = false;
      delivery.reset();
      crcDue.reset();
      lastPollSilent = false;
      lastSd2Acked = true;
      lastSd2Repeatable = false;
    } else if (r == DialResult::kNoCarrier) {
      Send(text(mo.noCarrier));
    }
    Changed();
    return;
  }
  if (upper.rfind("ATH", 0) == 0) {
    ++modem.hangups;
    Changed();
    if (mo.answerHangup) Send(text(mo.ok));
    return;
  }
  Send(text(mo.ok));
}

void Station::Impl::ProcessRx(std::unique_lock<std::mutex>& lk, Clock::time_point now) {
  while (!rx.empty() && fd >= 0) {
    if (ModemCommandMode()) {
      FlushGarbage();
      const uint8_t b = rx.front();
      rx.erase(rx.begin());
      HandleCommandByte(b);
      rxStart = now;
      continue;
    }
    FlushCmdJunk();
    const uint8_t b = rx[0];
    size_t need = 0;
    if (opts.modem && b == '+') {
      // The escape sequence "+++" (a '+' never starts a frame).
      const size_t have = std::min<size_t>(rx.size(), 3);
      const bool plusses = std::all_of(rx.begin(), rx.begin() + static_cast<long>(have),
                                       [](uint8_t c) { return c == '+'; });
      if (plusses && have < 3) break;  // wait for the rest of it
      if (plusses) {
        FlushGarbage();
        LogFrame(true, Bytes(rx.begin(), rx.begin() + 3));
        rx.erase(rx.begin(), rx.begin() + 3);
        modem.connected = false;
        ++modem.escapes;
        delivery.reset();
        crcDue.reset();
        pollsLegal = false;
        Changed();
        rxStart = now;
        continue;
      }
    }
    if (b == kSd2) {
      if (rx.size() < 4) break;
      if (rx[3] != kSd2 || rx[1] != rx[2]) {
        FlushGarbage();
        LogFrame(true, rx);
        AddViolation("le-mismatch", "SD2 header " + Hex(rx.data(), 4));
        rx.clear();
        break;
      }
      need = static_cast<size_t>(rx[1]) + 6 + (CrcActive() ? 2 : 0);
    } else if (b == kSd1) {
      need = 6;
    } else {
      garbage.push_back(b);
      rx.erase(rx.begin());
      rxStart = now;
      continue;
    }
    if (rx.size() < need) break;
    const Clock::time_point delivered = rxStart + LineTime(need, opts.paceBaud);
    if (now < delivered) break;  // the line has not delivered it yet
    FlushGarbage();
    Bytes frame(rx.begin(), rx.begin() + static_cast<long>(need));
    rx.erase(rx.begin(), rx.begin() + static_cast<long>(need));
    frameSeenAt = rxStart;
    rxStart = now;
    // A paced answer starts on the line when the frame it answers ended there,
    // however late this thread woke to see that.
    replyFrom = opts.paceBaud ? std::optional<Clock::time_point>(delivered) : std::nullopt;
    if (b == kSd2) {
      HandleSd2(lk, frame);
    } else {
      HandleSd1(frame);
    }
    replyFrom.reset();
    frameSeenAt.reset();
  }
  FlushGarbage();
  FlushCmdJunk();
}

void Station::Impl::HandleSd1(const Bytes& f) {
  LogFrame(true, f);
  if (f[5] != kEnd) {
    AddViolation("end", "SD1 frame " + Hex(f) + " ends with " + Hex8(f[5]));
    return;
  }
  const uint8_t fcs = static_cast<uint8_t>((f[1] + f[2] + f[3]) & 0xFF);
  if (f[4] != fcs) {
    AddViolation("fcs", "SD1 frame " + Hex(f) + ": FCS " + Hex8(f[4]) + ", expected " + Hex8(fcs));
    return;
  }
  // A frame for another station of the line is not this station's business.
  if (!Serves(f[1])) return;
  if (opts.expectedMaster >= 0 && f[2] != opts.expectedMaster) {
    AddViolation("sa", "SD1 frame " + Hex(f) + " from master " + std::to_string(f[2]) +
                           ", expected " + std::to_string(opts.expectedMaster));
  }
  masters.insert(f[2]);
  lastSd2Repeatable = false;  // what follows a poll is a new request
  const uint8_t fcByte = f[3];
  if (fcByte == kFcRequestB || fcByte == kFcPollB) {
    HandlePoll(f[1], f[2], fcByte);
  } else if (fcByte == kFcFdlStatus) {
    HandleStatus(f[1], f[2]);
  } else {
    AddViolation("sd1-fc", "SD1 frame " + Hex(f) + " with FC " + Hex8(fcByte));
  }
}

void Station::Impl::HandleStatus(uint8_t da, uint8_t sa) {
  ++statusNo;
  BindFaults(true, statusNo);
  Changed();
  if (CrcActive()) AddViolation("poll-in-crc-mode", "FDL status request written in CRC mode");
  if (FindFault(FaultKind::kStatusSilent, statusNo)) return;
  if (FindFault(FaultKind::kStatusShortAck, statusNo)) {
    Send({kShortAck});
    return;
  }
  Bytes reply = BuildSd1(sa, da, opts.fdlStatus);
  if (FindFault(FaultKind::kStatusBadEnd, statusNo)) reply[5] = 0x17;
  Send(std::move(reply));
}

void Station::Impl::HandlePoll(uint8_t da, uint8_t sa, uint8_t fcByte) {
  if (CrcActive()) {
    AddViolation("poll-in-crc-mode", "poll with FC " + Hex8(fcByte) + " written in CRC mode");
    return;
  }
  // A poll of another address than the current exchange's is not its poll.
  const bool ours = da == exchangeAddress;
  std::string why;
  const FcFrame kind = ours && lastPollSilent ? FcFrame::kRepeatedPoll : FcFrame::kPoll;
  if (!Fc(da, sa).Check(kind, fcByte, why)) AddViolation("fc-sequence", why);
  if (!pollsLegal || !ours) {
    AddViolation("poll-before-request", lastSd2Acked
                                            ? "poll while no acknowledged request awaits its answer"
                                            : "poll after a request that was not acknowledged");
    lastPollSilent = false;
    Send({kShortAck});
    return;
  }
  if (exchangeMaster >= 0 && sa != exchangeMaster) {
    AddViolation("sa", "poll from master " + std::to_string(sa) + " in an exchange with master " +
                           std::to_string(exchangeMaster));
  }
  if (!delivery || delivery->never) {
    lastPollSilent = true;
    return;
  }
  if (!delivery->polls.empty()) {
    const char r = delivery->polls.front();
    delivery->polls.erase(delivery->polls.begin());
    if (r == 'S') {
      lastPollSilent = true;
    } else {
      lastPollSilent = false;
      Send({kShortAck});
    }
    return;
  }
  lastPollSilent = false;
  Deliver();
}

void Station::Impl::Deliver() {
  Delivery d = std::move(*delivery);
  delivery.reset();
  pollsLegal = false;
  Send(std::move(d.frame), d.closeAfter);
  AfterDelivery();
}

// A station that still has something to say (the next request of a
// target-driven download) makes it the next delivery.
void Station::Impl::AfterDelivery() {
  using Phase = TdDownloadState::Phase;
  if (td.phase != Phase::kSendSegment && td.phase != Phase::kSendEnd) return;
  Pdu p = TdStationRequest();
  delivery = MakeDelivery(p, true);
  if (CrcActive()) {
    crcDue = Clock::now() + std::chrono::milliseconds(opts.crcAnswerDelayMs);
  } else {
    pollsLegal = true;
  }
}

bool Station::Impl::IsTransferRequest(const Pdu& p) const {
  if (PduTypeHasErrorBytes(p.pduType)) return true;  // the master's download answers
  if (p.pduType != 1 || p.params.empty()) return false;
  const uint8_t code = p.params[0];
  if (code == 0x1E || code == 0x1F) return upload.active;
  if (code == 0xFB || code == 0xFC) return ms.active;
  return false;
}

void Station::Impl::HandleSd2(std::unique_lock<std::mutex>& lk, const Bytes& wire) {
  LogFrame(true, wire);
  const bool crc = CrcActive();
  const size_t n = wire.size() - (crc ? 2 : 0);
  Bytes f(wire.begin(), wire.begin() + static_cast<long>(n));
  if (f[n - 1] != kEnd) {
    AddViolation("end", "SD2 frame ends with " + Hex8(f[n - 1]));
    return;
  }
  const uint8_t fcs = Fcs(f.data(), 4, n - 2);
  if (f[n - 2] != fcs) {
    AddViolation("fcs", "SD2 frame FCS " + Hex8(f[n - 2]) + ", expected " + Hex8(fcs));
    return;
  }
  if (crc) {
    const uint16_t reg = Crc16(f.data(), n);
    const uint8_t lo = static_cast<uint8_t>(reg & 0xFF), hi = static_cast<uint8_t>(reg >> 8);
    if (wire[n] != lo || wire[n + 1] != hi) {
      AddViolation("crc",
                   "CRC trailer " + Hex(wire.data() + n, 2) + ", expected " + Hex(Bytes{lo, hi}));
      return;
    }
  }
  if (f[1] > kMaxLe) {
    AddViolation("length", "SD2 frame announces LE " + std::to_string(f[1]) + ", above " +
                               std::to_string(kMaxLe));
  }
  if (n < kSd2Header + 2) {
    AddViolation("length", "SD2 frame of " + std::to_string(n) + " bytes has no PDU header");
    return;
  }
  if (!Serves(f[4])) return;  // for another station of the line
  const uint8_t sa = f[5];
  if (opts.expectedMaster >= 0 && sa != opts.expectedMaster) {
    AddViolation("sa", "SD2 frame from master " + std::to_string(sa) + ", expected " +
                           std::to_string(opts.expectedMaster));
  }
  masters.insert(sa);
  Pdu pdu;
  std::string why;
  if (!ParseSd2(f, PduTypeHasErrorBytes(f[8]), pdu, why)) {
    AddViolation("length", why);
    return;
  }
  if (pdu.protocolId != kProtocolId) {
    AddViolation("protocol-id", "request with protocol id " + Hex8(pdu.protocolId));
  }

  // Frame-count rule: the frame-count bit counts only when the valid bit
  // (0x10) is set. Such a request with the FC of the master's last frame to
  // this station, and no poll between, is that request sent again, whether its
  // acknowledgement was withheld or lost on the line: it is acknowledged again
  // and answered from the answer kept, never executed twice. A request without
  // the valid bit is always new; only the same bytes again after a withheld
  // acknowledgement count as another transmission of it (for the fault script).
  const bool sameSender = !crc && lastSd2Repeatable && f[4] == lastSd2[4] && f[5] == lastSd2[5];
  const bool repeat = sameSender && (f[6] & kFcValidBit) != 0 && f[6] == lastSd2[6];
  const bool resent = sameSender && (f[6] & kFcValidBit) == 0 && !lastSd2Acked && f == lastSd2;
  if (repeat || resent) {
    ++sendCount;
    if (f != lastSd2) {
      AddViolation("repeat", "request repeated with FC " + Hex8(f[6]) + " but other bytes");
    }
  } else {
    ++requestNo;
    BindFaults(false, requestNo);
    const bool transfer = IsTransferRequest(pdu);
    const FcFrame kind = transfer ? FcFrame::kTransferRequest : FcFrame::kRequest;
    if (!Fc(f[4], sa).Check(kind, pdu.fc, why)) AddViolation("fc-sequence", why);
    if (!transfer) {
      // Any other request means the master left a transfer it had begun.
      upload.active = false;
      ms.active = false;
      td.phase = TdDownloadState::Phase::kIdle;
    }
    lastSd2 = f;
    lastSd2Repeatable = true;
    lastSd2Executed = false;
    sendCount = 1;
    delivery.reset();
    crcDue.reset();
    pollsLegal = false;
    lastPollSilent = false;
    exchangeMaster = sa;
    exchangeAddress = f[4];
    Changed();
  }
  if (!crc) {
    if (const BoundFault* nf = FindFault(FaultKind::kNoAck, requestNo)) {
      const uint32_t k = nf->fault.amount ? nf->fault.amount : 1;
      if (sendCount <= k) {
        lastSd2Acked = false;
        return;
      }
    }
    lastSd2Acked = true;
    Send({kShortAck});
  } else {
    lastSd2Acked = true;
  }
  if (lastSd2Executed) return;  // a repetition: the kept answer stays due
  lastSd2Executed = true;

  Request req;
  req.number = requestNo;
  req.master = sa;
  req.fc = pdu.fc;
  req.protocolId = pdu.protocolId;
  req.pduType = pdu.pduType;
  req.redundancyId = pdu.redundancyId;
  req.pduRef = pdu.pduRef;
  req.errorClass = pdu.errorClass;
  req.errorCode = pdu.errorCode;
  req.params = std::move(pdu.params);
  req.data = std::move(pdu.data);
  req.frame = std::move(f);
  current = req;
  const uint32_t number = requestNo;

  std::optional<Answer> answer = Dispatch(lk, req);
  if (number != requestNo || fd < 0) return;  // superseded while the hook ran
  if (!answer) {
    // Nothing to answer now (the station's next request may follow).
    AfterDelivery();
    return;
  }
  if (answer->silent) {
    Delivery d;
    d.never = true;
    delivery = std::move(d);
    pollsLegal = !crc;
    return;
  }
  delivery = MakeDelivery(AnswerPdu(*answer, req), false);
  if (crc) {
    if (!delivery->never) {
      // Counted from when the request ended on the line, as a paced answer
      // to a poll is, not from when this thread woke to see that.
      crcDue = (replyFrom ? *replyFrom : Clock::now()) +
               std::chrono::milliseconds(opts.crcAnswerDelayMs);
    }
  } else {
    pollsLegal = true;
  }
}

Pdu Station::Impl::AnswerPdu(const Answer& a, const Request& req) const {
  Pdu p;
  p.da = req.master;
  p.sa = exchangeAddress;
  p.fc = a.fc;
  p.protocolId = a.protocolId;
  p.pduType = a.pduType;
  p.pduRef = a.pduRef.value_or(req.pduRef);
  p.hasErrorBytes = a.errorBytes.value_or(PduTypeHasErrorBytes(a.pduType));
  p.errorClass = a.errorClass;
  p.errorCode = a.errorCode;
  p.params = a.params;
  p.data = a.data;
  return p;
}

Delivery Station::Impl::MakeDelivery(const Pdu& in, bool stationRequest) {
  const uint32_t n = requestNo;
  auto has = [&](FaultKind k) { return FindFault(k, n, stationRequest); };
  Pdu p = in;
  if (const auto* f = has(FaultKind::kErrorBytes)) {
    if (p.hasErrorBytes) {
      p.errorClass = f->fault.value1;
      p.errorCode = f->fault.value2;
    }
  }
  if (const auto* f = has(FaultKind::kWrongFc)) p.fc = f->fault.value1 ? f->fault.value1 : 0x09;
  if (const auto* f = has(FaultKind::kBadProtocolId)) {
    p.protocolId = f->fault.value1 ? f->fault.value1 : 0x33;
  }
  if (has(FaultKind::kStalePduRef)) p.pduRef = static_cast<uint16_t>(p.pduRef + 1);
  if (has(FaultKind::kBadDa)) p.da = static_cast<uint8_t>(p.da + 1);
  if (has(FaultKind::kBadSa)) p.sa = static_cast<uint8_t>(p.sa + 1);

  Delivery d;
  d.stationRequest = stationRequest;
  Bytes frame = BuildSd2(p);
  if (frame.size() > kMaxFrame) {
    // An application answer that does not fit: cut its data so the frame stays valid.
    const size_t over = frame.size() - kMaxFrame;
    p.data.resize(p.data.size() > over ? p.data.size() - over : 0);
    frame = BuildSd2(p);
  }
  if (const auto* f = has(FaultKind::kOversizeLe)) {
    const size_t le = f->fault.amount ? std::min<size_t>(f->fault.amount, 255) : 250;
    Bytes body(frame.begin() + 4, frame.end() - 2);
    body.resize(le, 0x00);
    Bytes big{kSd2, static_cast<uint8_t>(le & 0xFF), static_cast<uint8_t>(le & 0xFF), kSd2};
    big.insert(big.end(), body.begin(), body.end());
    big.push_back(Fcs(big.data(), 4, big.size()));
    big.push_back(kEnd);
    frame = std::move(big);
  }
  if (has(FaultKind::kLeMismatch)) frame[2] = static_cast<uint8_t>(frame[1] + 1);
  if (has(FaultKind::kBadFcs))
    frame[frame.size() - 2] = static_cast<uint8_t>(frame[frame.size() - 2] + 1);
  if (const auto* f = has(FaultKind::kBadEnd)) {
    frame.back() = f->fault.value1 ? f->fault.value1 : 0x17;
  }
  if (CrcActive() && !has(FaultKind::kNoCrc)) {
    AppendCrc(frame);
    if (has(FaultKind::kBadCrc))
      frame[frame.size() - 2] = static_cast<uint8_t>(frame[frame.size() - 2] + 1);
  }
  if (const auto* f = has(FaultKind::kTruncate)) {
    const size_t cut =
        f->fault.amount ? std::min<size_t>(f->fault.amount, frame.size()) : frame.size() / 2;
    frame.resize(frame.size() - cut);
  }
  if (const auto* f = has(FaultKind::kNoise)) {
    const size_t k = f->fault.amount ? f->fault.amount : 3;
    Bytes noise;
    for (size_t i = 0; i < k; ++i) noise.push_back(i % 2 ? 0xFF : 0x00);
    frame.insert(frame.begin(), noise.begin(), noise.end());
  }
  if (const auto* f = has(FaultKind::kCloseLine)) d.closeAfter = f->fault.amount;
  d.polls = std::string(opts.busyPolls, 'B');
  if (const auto* f = has(FaultKind::kPollScript)) d.polls += f->fault.script;
  if (has(FaultKind::kNeverAnswer)) d.never = true;
  d.frame = std::move(frame);
  return d;
}

std::optional<Clock::time_point> Station::Impl::NextDeadline() const {
  std::optional<Clock::time_point> t;
  auto consider = [&t](Clock::time_point c) {
    if (!t || c < *t) t = c;
  };
  if (!rx.empty()) {
    consider(FrameDeadline());
    if (opts.paceBaud) consider(rxStart + LineTime(RxFrameLength(), opts.paceBaud));
  }
  if (crcDue) consider(*crcDue);
  return t;
}

void Station::Impl::OnTimers(std::unique_lock<std::mutex>& lk, Clock::time_point now) {
  if (!rx.empty()) ProcessRx(lk, now);
  if (!rx.empty() && now >= FrameDeadline()) {
    LogFrame(true, rx);
    const bool crcMissing = CrcActive() && rx[0] == kSd2 && rx.size() >= 4 &&
                            rx.size() == static_cast<size_t>(rx[1]) + 6 && rx.back() == kEnd;
    if (crcMissing) {
      AddViolation("crc-missing", "SD2 frame without CRC trailer");
    } else {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - rxStart);
      AddViolation("truncated", "frame incomplete after " + std::to_string(waited.count()) +
                                    " ms: " + Hex(rx.data(), std::min<size_t>(rx.size(), 32)));
    }
    rx.clear();
  }
  if (crcDue && now >= *crcDue) {
    const Clock::time_point due = *crcDue;
    crcDue.reset();
    if (delivery && !delivery->never) {
      // A paced answer starts on the line when it is due, however late this
      // thread woke to see that: the wake-up is the simulator's, not the
      // master's.
      if (opts.paceBaud) replyFrom = due;
      Deliver();
      replyFrom.reset();
    }
  }
}

// ---------------------------------------------------------------------------
// Serving thread

void Station::Impl::CloseFds() {
  if (fd >= 0) close(fd);
  if (slaveFd >= 0) close(slaveFd);
  fd = slaveFd = -1;
}

bool Station::Impl::SleepUntil(Clock::time_point t) {
  for (;;) {
    if (stopRequested.load()) return false;
    const auto now = Clock::now();
    if (now >= t) return true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{wake[0], POLLIN, 0};
    ppoll(&p, 1, &ts, nullptr);
    if (p.revents & POLLIN) return !stopRequested.load();
  }
}

void Station::Impl::WriteOut(const OutItem& item) {
  if (fd < 0) return;
  const size_t limit = std::min(item.closeAfter, item.bytes.size());
  const double charMs = item.charMs;
  // The line carries one character at a time: an item starts once the one
  // before it has ended.
  const auto start = std::max(item.from, lineFreeAt);
  // A bursty line (a USB adapter) hands the bytes over burstBytes at a time,
  // with a pause after each burst.
  const size_t burst = item.burstBytes;
  const auto pausesBefore = [&](size_t byte) {  // pause time before byte (0-based)
    return burst == 0 ? std::chrono::nanoseconds(0)
                      : std::chrono::nanoseconds(static_cast<int64_t>(
                            item.burstPauseMs * 1e6 * static_cast<double>(byte / burst)));
  };
  size_t done = 0;
  while (done < limit && fd >= 0) {
    size_t chunk = limit - done;
    if (charMs > 0) {
      // One character at a time, each when its stop bit would have ended on
      // the line: the master never sees a byte earlier than a real line gives it.
      chunk = 1;
      const auto due = start + pausesBefore(done) +
                       std::chrono::nanoseconds(
                           static_cast<int64_t>(charMs * 1e6 * static_cast<double>(done + 1)));
      if (!SleepUntil(due)) return;
    } else if (burst > 0) {
      chunk = std::min(chunk, burst - done % burst);
      if (done % burst == 0 && done > 0 && !SleepUntil(start + pausesBefore(done))) return;
    }
    const ssize_t w = write(fd, item.bytes.data() + done, chunk);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
      poll(p, 2, 100);
      if (stopRequested.load()) return;
      continue;
    }
    break;  // the line is gone
  }
  double lateMs = -1;
  if (charMs > 0) {
    lineFreeAt =
        start + pausesBefore(done > 0 ? done - 1 : 0) +
        std::chrono::nanoseconds(static_cast<int64_t>(charMs * 1e6 * static_cast<double>(done)));
    lateMs =
        std::max(0.0, std::chrono::duration<double, std::milli>(Clock::now() - lineFreeAt).count());
  }
  std::unique_lock<std::mutex> lk(mu);
  if (lateMs >= 0 && done > 0) {
    latenessMs += lateMs;
    ++pacedFrames;
  }
  if (done > 0)
    LogFrame(false, Bytes(item.bytes.begin(), item.bytes.begin() + static_cast<long>(done)));
  if (item.closeAfter != SIZE_MAX) {
    CloseFds();
    lineClosed = true;
    Changed();
  }
}

void Station::Impl::HandOverEvents(std::unique_lock<std::mutex>& lk) {
  if (pendingFrameEvents.empty() && pendingViolationEvents.empty()) return;
  auto frames = std::move(pendingFrameEvents);
  auto viols = std::move(pendingViolationEvents);
  pendingFrameEvents.clear();
  pendingViolationEvents.clear();
  auto fh = frameHandler;
  auto vh = violationHandler;
  lk.unlock();
  if (fh)
    for (const auto& f : frames) fh(f);
  if (vh)
    for (const auto& v : viols) vh(v);
  lk.lock();
}

void Station::Impl::Run() {
  // Wake-ups to the microsecond: the default timer slack of 50 us would be the
  // simulator's own error in every paced character.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock<std::mutex> lk(mu);
  while (!stopRequested.load()) {
    while (!out.empty() && !stopRequested.load()) {
      OutItem item = std::move(out.front());
      out.pop_front();
      if (item.close) {
        CloseFds();
        lineClosed = true;
        Changed();
        continue;
      }
      lk.unlock();
      WriteOut(item);
      lk.lock();
    }
    HandOverEvents(lk);
    if (stopRequested.load()) break;
    if (!out.empty()) continue;
    const auto deadline = NextDeadline();
    const int lineFd = fd;
    lk.unlock();
    pollfd p[2] = {{wake[0], POLLIN, 0}, {lineFd, POLLIN, 0}};
    const int nfds = lineFd >= 0 ? 2 : 1;
    timespec ts{};
    const int r =
        ppoll(p, static_cast<nfds_t>(nfds), PollTimeout(Clock::now(), deadline, ts), nullptr);
    if (r < 0 && errno != EINTR) {
      lk.lock();
      break;
    }
    if (p[0].revents & POLLIN) {
      char buf[64];
      while (read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    Bytes incoming;
    bool lineGone = false;
    if (nfds == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      uint8_t buf[512];
      for (;;) {
        const ssize_t got = read(lineFd, buf, sizeof buf);
        if (got > 0) {
          incoming.insert(incoming.end(), buf, buf + got);
          if (static_cast<size_t>(got) < sizeof buf) break;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        lineGone = incoming.empty();  // EOF or EIO: nobody on the other side any more
        break;
      }
    }
    lk.lock();
    const auto now = Clock::now();
    if (!incoming.empty()) {
      if (rx.empty()) rxStart = now;
      rx.insert(rx.end(), incoming.begin(), incoming.end());
      ProcessRx(lk, now);
    }
    if (lineGone && fd == lineFd) {
      CloseFds();
      lineClosed = true;
      Changed();
    }
    OnTimers(lk, Clock::now());
  }
  HandOverEvents(lk);
}

// ---------------------------------------------------------------------------
// Station

Station::Station(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Station::~Station() {
  Stop();
  impl_->CloseFds();
  for (int w : impl_->wake) {
    if (w >= 0) close(w);
  }
}

std::string Station::OpenPty() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->fd >= 0) return impl_->path;
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return {};
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return {};
  }
  // Holding the slave open keeps the pair alive while the master closes and
  // reopens its side, and lets the station set raw mode before anyone opens it.
  const int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    close(m);
    return {};
  }
  MakeRaw(s, 0);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  impl_->fd = m;
  impl_->slaveFd = s;
  impl_->path = name;
  impl_->lineClosed = false;
  return impl_->path;
}

bool Station::OpenDevice(const std::string& path) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->fd >= 0) return false;
  const int d = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (d < 0) return false;
  MakeRaw(d, impl_->opts.deviceBaud);
  impl_->deviceBaud = impl_->opts.deviceBaud;
  impl_->fd = d;
  impl_->path = path;
  impl_->lineClosed = false;
  return true;
}

std::string Station::Path() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->path;
}

void Station::Start() {
  if (impl_->running.exchange(true)) return;
  impl_->stopRequested = false;
  impl_->thread = std::thread([this] { impl_->Run(); });
}

void Station::Stop() {
  if (!impl_->running.load()) return;
  impl_->stopRequested = true;
  const char c = 1;
  [[maybe_unused]] const ssize_t w = write(impl_->wake[1], &c, 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->running = false;
}

Station::Options Station::GetOptions() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->opts;
}

void Station::SetOptions(const Options& options) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->opts = options;
}

std::vector<Violation> Station::Violations() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->violations;
}

void Station::ClearViolations() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->violations.clear();
}

std::vector<LoggedFrame> Station::Log() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log;
}

void Station::ClearLog() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->log.clear();
  impl_->latenessMs = 0;
  impl_->pacedFrames = 0;
}

std::set<uint8_t> Station::MastersSeen() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->masters;
}

double Station::LatenessMs() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->latenessMs;
}

uint32_t Station::PacedFrames() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->pacedFrames;
}

uint32_t Station::RequestCount() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requestNo;
}

uint32_t Station::StatusRequestCount() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->statusNo;
}

bool Station::LineClosed() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->lineClosed;
}

bool Station::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(impl_->mu);
      seen = impl_->changes;
    }
    if (pred()) return true;
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->changes != seen; })) {
      lk.unlock();
      return pred();
    }
  }
}

bool Station::WaitForFrames(size_t count, int timeoutMs) const {
  return WaitUntil([&] { return Log().size() >= count; }, timeoutMs);
}

bool Station::WaitForRequests(uint32_t count, int timeoutMs) const {
  return WaitUntil([&] { return RequestCount() >= count; }, timeoutMs);
}

void Station::AddFault(const Fault& fault) {
  std::lock_guard<std::mutex> g(impl_->mu);
  BoundFault b;
  b.fault = fault;
  b.first = fault.atRequest;
  impl_->faults.push_back(b);
}

void Station::ClearFaults() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->faults.clear();
}

void Station::SetAppHook(AppHook hook) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->hook = std::move(hook);
}

ModemState Station::Modem() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->modem;
}

void Station::SetFrameHandler(std::function<void(const LoggedFrame&)> handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->frameHandler = std::move(handler);
}

void Station::SetViolationHandler(std::function<void(const Violation&)> handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->violationHandler = std::move(handler);
}

void Station::Inject(const Bytes& bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->Send(bytes);
  const char c = 1;
  [[maybe_unused]] const ssize_t w = write(impl_->wake[1], &c, 1);
}

void Station::CloseLine() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (!impl_->running.load()) {
    impl_->CloseFds();
    impl_->lineClosed = true;
    impl_->Changed();
    return;
  }
  OutItem item;
  item.close = true;
  impl_->out.push_back(item);
  const char c = 1;
  [[maybe_unused]] const ssize_t w = write(impl_->wake[1], &c, 1);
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
  const auto now = Clock::now();
  for (auto& e : entries) {
    impl_->CurrentValue(e.second, now);
    impl_->vars[e.first] = e.second;
  }
  return true;
}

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
