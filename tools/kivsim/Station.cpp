// The station's link layer: frames in, the rules of the exchange, the modem's
// command mode, the answers' delivery and timing; and what a test observes.
#include "Station.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "StationImpl.h"

namespace kivsim {

namespace {

std::string Hex8(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The time chars characters of 11 bits take on a line at baud (0: none).
Clock::duration LineTime(size_t chars, uint32_t baud) {
  if (baud == 0) return Clock::duration::zero();
  // 11 bits in nanoseconds are 11000000000 / baud. Multiplying first keeps the precision: 6
  // characters at 9600 take 6875000 ns.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(chars) * 11000000000LL / baud));
}

}  // namespace

// ---------------------------------------------------------------------------
// Impl helpers

void Station::Impl::Changed() {
  ++changes;
  cv.notify_all();
}

void Station::Impl::AddViolation(const std::string& rule, const std::string& detail) {
  violations.push_back({rule, detail});
  // Only queued here, because mu is held; HandOverEvents calls the handler later without it.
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

// The length field counts from the fourth byte on; before that the bytes at hand stand in for the
// length. LE 25 means 31 bytes, or 33 with the CRC trailer.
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

// ---------------------------------------------------------------------------
// Receive path

void Station::Impl::FlushGarbage() {
  // Gathers a run of stray bytes into one violation instead of one for each byte. The log receives
  // them all, the message text at most 32.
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
  // The line is swapped out before it is handled, so cmdLine is empty for the next command.
  if (b == '\r') {
    FlushCmdJunk();
    std::string line;
    line.swap(cmdLine);
    if (!line.empty()) HandleCommand(line);
    return modem.connected;
  }
  if (b == '\n') return false;
  // The start byte 0x68 is the printable letter h and lands in cmdLine at first; the next
  // unprintable byte moves it to cmdJunk, in the order of arrival.
  if (b < 0x20 || b > 0x7E) {
    // Bytes of a frame, most likely: not a command.
    cmdJunk.insert(cmdJunk.end(), cmdLine.begin(), cmdLine.end());
    cmdLine.clear();
    cmdJunk.push_back(b);
    return false;
  }
  // Once junk has begun, printable bytes join it too, until a carriage return or until ProcessRx
  // has used up its input.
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

// Keeps the command as it was written for the log and the list, but compares it in upper case, so
// atd and ATD do the same.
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
    // dials already includes this attempt: with failDials 2 the first and second dial get
    // failResult and the third gets dialResult. A result that is neither connect nor no carrier
    // sends nothing.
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
  // Other AT commands are not interpreted; they get the ok text.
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

// Needs a delivery. The state is cleared before AfterDelivery runs, because that may put the
// station's next request in place and allow polls again.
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
  // The true marks a station request, so faults limited to those apply to it.
  delivery = MakeDelivery(p, true);
  if (CrcActive()) {
    // No polls come in CRC mode; OnTimers sends the delivery when this time is reached.
    crcDue = Clock::now() + std::chrono::milliseconds(opts.crcAnswerDelayMs);
  } else {
    pollsLegal = true;
  }
}

// The four codes count as part of a transfer only while that transfer is active; outside it they
// are judged as plain requests. The answer chooses the FC rule in HandleSd2.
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

// Picks the earliest time at which OnTimers has work; with none, Run waits without limit. When
// paced, the moment the frame ends on the line counts as well as its deadline.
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

Station::Options Station::GetOptions() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->opts;
}

// Replaces all options at once for the frames that follow. freshMaster was used when Impl was
// built and deviceBaud when the device was opened, so a change to them leaves the current FC model
// and port speed alone.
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

// Calls pred without holding mu, because predicates such as those below lock it themselves.
bool Station::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> g(impl_->mu);
      // Read before pred runs: a change that slips in between pred and the wait makes the numbers
      // differ, and the wait ends at once.
      seen = impl_->changes;
    }
    if (pred()) return true;
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->changes != seen; })) {
      lk.unlock();
      // A last look after the time limit, so a state reached at the final moment still counts.
      return pred();
    }
  }
}

// Counts the entries now in the log, in both directions; ClearLog and the trimming in LogFrame
// lower that number.
bool Station::WaitForFrames(size_t count, int timeoutMs) const {
  return WaitUntil([&] { return Log().size() >= count; }, timeoutMs);
}

// Repetitions do not count, since HandleSd2 raises the number for new requests alone.
bool Station::WaitForRequests(uint32_t count, int timeoutMs) const {
  return WaitUntil([&] { return RequestCount() >= count; }, timeoutMs);
}

ModemState Station::Modem() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->modem;
}

// The handler runs on the serving thread, which serves no frames until it returns. Frames logged
// while no handler is set are not passed on later.
void Station::SetFrameHandler(std::function<void(const LoggedFrame&)> handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->frameHandler = std::move(handler);
}

void Station::SetViolationHandler(std::function<void(const Violation&)> handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->violationHandler = std::move(handler);
}

}  // namespace kivsim
