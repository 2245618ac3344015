#include "Telegram.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "ConfigData.h"
#include "Deadline.h"
#include "Event.h"
#include "FrameCounts.h"
#include "FrameTrace.h"
#include "JobData.h"
#include "KivErrors.h"
#include "NetSocket.h"

using kiv::platform::IoStart;
using kiv::platform::SystemError;
using kiv::platform::WaitResult;
namespace frame = kiv::frame;

namespace {

// A hunt for a start byte gives up after this many skipped bytes, or after
// twice its per-byte timeout, whichever comes first: a line that chatters
// without end cannot hold a job. Two full frames of noise are tolerated.
constexpr uint32_t kMaxSkippedBytes = 2 * (frame::kMaxFrameLength + frame::kCrcTrailerLength);

// A write without a configured limit looks at the terminate request this
// often.
constexpr uint32_t kUnlimitedWriteSliceMs = 50;

// The bytes DropEarlyBytes takes at most (a server's greeting), so that a
// server that keeps sending cannot hold the first request.
constexpr uint32_t kMaxEarlyBytes = 4096;

// The length byte is sent twice and both copies must agree. The upper bound also keeps LE + 6, the
// whole frame, within the 8-bit length field, and ReadResponseChecked relies on that when it
// narrows the size.
bool ValidStart(const uint8_t header[4]) {
  return header[0] == frame::kSd2 && header[3] == frame::kSd2 && header[1] == header[2] &&
         header[1] >= frame::kMinLe && header[1] <= frame::kMaxLe;
}

// High byte first: the bytes 0x01 0x02 give 0x0102, which is 258. The caller must guarantee two
// readable bytes.
uint16_t Word(const uint8_t* at) {
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

}  // namespace

namespace kiv {

// Alternates between the two poll codes, unless a repeat is asked for. After A, a new poll uses B;
// once B is stored as the last code, a repeat yields B again. A last code other than A, including
// the initial 0 or a request code, takes the second line.
uint8_t PollFc(uint8_t lastFc, bool repeat) {
  if (lastFc == frame::kFcPollA) return repeat ? frame::kFcPollA : frame::kFcPollB;
  return repeat ? frame::kFcPollB : frame::kFcPollA;
}

// Any last code other than request A, such as the initial 0 or a poll code, starts the pair again
// at A.
uint8_t RequestFcAfter(uint8_t lastFc) {
  return lastFc == frame::kFcRequestA ? frame::kFcRequestB : frame::kFcRequestA;
}

uint8_t SegmentFcAfter(uint8_t lastFc) {
  return lastFc == frame::kFcPollA ? frame::kFcPollB : frame::kFcPollA;
}

namespace {

// The register after eight steps of the bitwise rule (shift right, XOR 0x8408
// when the bit shifted out, byte XOR register, was 1) from each value of its
// low byte: a received answer of 250 bytes is checked in a few hundred
// instructions instead of some twenty thousand, at the end of the exchange.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t reg = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      reg = static_cast<uint16_t>((reg & 1u) != 0 ? (reg >> 1) ^ 0x8408 : reg >> 1);
    table[i] = reg;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t NetPortErrorCode(uint32_t systemError) {
  using kiv::platform::NetFailure;
  using kiv::platform::NetFailureCode;
  if (systemError == 0) return 0;
  if (systemError == NetFailureCode(NetFailure::kNotTelnetServer)) return kErrNotRfc2217Server;
  if (systemError == NetFailureCode(NetFailure::kTelnetServer)) return kErrTelnetOnRawPort;
  return 0;
}

uint16_t CalcCrc16(const uint8_t* bytes, uint32_t count) {
  uint16_t reg = 0xFFFF;
  for (uint32_t i = 0; bytes != nullptr && i < count; ++i)
    reg = static_cast<uint16_t>((reg >> 8) ^ kCrcTable[(reg ^ bytes[i]) & 0xFFu]);
  return static_cast<uint16_t>((reg << 8) | (reg >> 8));
}

// Overflow is sticky: once set, later writes are dropped too, so a payload function can write
// without checking each step and SendChecked looks at the flag once at the end.
void FrameWriter::Byte(uint8_t value) {
  if (overflowed_ || written_ >= room_) {
    overflowed_ = true;
    return;
  }
  at_[written_++] = value;
}

// With a single byte of room left, the high byte is stored before the overflow is noticed. The
// writer is then marked as overflowed and SendChecked rejects the frame.
void FrameWriter::Word(uint16_t value) {
  Byte(static_cast<uint8_t>(value >> 8));
  Byte(static_cast<uint8_t>(value & 0xFF));
}

void FrameWriter::Bytes(const uint8_t* source, uint32_t count) {
  if (count == 0) return;
  // Comparing with the remaining room, rather than adding count to written_, cannot wrap, because
  // written_ never exceeds room_. A block that does not fit is not copied in part. A null source
  // is accepted only for a count of zero, handled above.
  if (overflowed_ || source == nullptr || count > room_ - written_) {
    overflowed_ = true;
    return;
  }
  std::memcpy(at_ + written_, source, count);
  written_ += count;
}

void FrameWriter::Zeros(uint32_t count) {
  if (count == 0) return;
  if (overflowed_ || count > room_ - written_) {
    overflowed_ = true;
    return;
  }
  std::memset(at_ + written_, 0, count);
  written_ += count;
}

}  // namespace kiv

// A failed event creation is only remembered here, since a constructor has no result to return.
// The first error code wins, and Preamble reports it when an exchange is attempted.
CTelegram::CTelegram(SerialPort* port, ConfigData* config, const char* readEventName,
                     const char* writeEventName)
    : port_(port), config_(config) {
  SystemError error = 0;
  readEvent_ = kiv::platform::CreateNamedEvent(readEventName, false, &error);
  if (readEvent_ == nullptr) eventError_ = error;
  error = 0;
  writeEvent_ = kiv::platform::CreateNamedEvent(writeEventName, false, &error);
  if (writeEvent_ == nullptr && eventError_ == 0) eventError_ = error;
}

CTelegram::~CTelegram() {
  ReleaseBuffers();
}

int CTelegram::Send() {
  return 0;
}

// Clearing the handles makes a second call do nothing, which matters because the destructor calls
// this as well. After it, Preamble refuses further exchanges because the events are gone.
void CTelegram::ReleaseBuffers() {
  frame_.reset();
  frameSize_ = 0;
  if (readEvent_ != nullptr) kiv::platform::CloseEvent(readEvent_);
  if (writeEvent_ != nullptr) kiv::platform::CloseEvent(writeEvent_);
  readEvent_ = nullptr;
  writeEvent_ = nullptr;
}

// BuildFrameHeader copies these fields into the frame, so they must be set before a send.
// ReadResponseChecked overwrites protocolId with the received value, so an object reused for
// sending carries that value until this runs again.
void CTelegram::InitFrameConstants() {
  startDelimiter = frame::kSd2;
  protocolId = frame::kProtocolId;
  endDelimiter = frame::kEd;
}

void CTelegram::RandomPduRef() {
  pduReference = kiv::link::NextPduReference();
}

void CTelegram::BuildFrameHeader() {
  // Returns without writing when the buffer is absent or too small, which protects both the fixed
  // header offsets and the end delimiter at length - 1.
  if (!frame_ || length == 0 || frameSize_ < std::max<uint32_t>(length, frame::kHeaderLength))
    return;
  uint8_t* f = frame_.get();
  // LE leaves out the four start bytes, the FCS and the end delimiter. A frame of 27 bytes
  // therefore carries LE 21, and ReadResponseChecked adds the same 6 back.
  const uint8_t le = static_cast<uint8_t>(length - 6);
  f[0] = startDelimiter;
  f[frame::kOffsetLe] = le;
  f[frame::kOffsetLer] = le;
  f[3] = startDelimiter;
  f[frame::kOffsetDa] = destinationAddress;
  f[frame::kOffsetSa] = sourceAddress;
  f[frame::kOffsetFc] = fc;
  f[frame::kOffsetProtocolId] = protocolId;
  f[frame::kOffsetPduType] = pduType;
  f[9] = GetFirstByte(redundancyId);
  f[10] = GetSecondByte(redundancyId);
  f[11] = GetFirstByte(pduReference);
  f[12] = GetSecondByte(pduReference);
  f[13] = GetFirstByte(parameterLength);
  f[14] = GetSecondByte(parameterLength);
  f[15] = GetFirstByte(dataLength);
  f[16] = GetSecondByte(dataLength);
  // The delimiter belongs at the end of the frame proper, not of the buffer, which may be longer
  // by the CRC trailer.
  f[length - 1] = endDelimiter;
}

// Sums the bytes from the destination address up to length - 3, the last one before the FCS, and
// keeps the low eight bits: a sum of 0x1F4 is stored as 0xF4. It must run after the payload is in
// place. Without a large enough buffer fcs becomes 0 and nothing is written.
void CTelegram::SetFcs() {
  uint32_t sum = 0;
  const bool inBuffer = frame_ && frameSize_ >= length;
  if (length >= 7 && inBuffer) {
    for (uint32_t i = frame::kOffsetDa; i <= static_cast<uint32_t>(length) - 3; ++i)
      sum += frame_[i];
  }
  fcs = static_cast<uint8_t>(sum & 0xFF);
  if (length >= 2 && inBuffer) frame_[length - 2] = fcs;
}

// The CRC covers the complete frame, FCS and end delimiter included, so SetFcs has to come first.
// When sending, the buffer has room for the trailer and the CRC is appended. When receiving, the
// buffer ends with the frame, so only the crc field is computed for comparison.
void CTelegram::SetModemCrc() {
  if (!CrcMode() || !frame_ || frameSize_ < length) return;
  crc = kiv::CalcCrc16(frame_.get(), length);
  if (trailerLength == frame::kCrcTrailerLength &&
      frameSize_ >= static_cast<uint32_t>(length) + frame::kCrcTrailerLength) {
    frame_[length] = static_cast<uint8_t>(crc >> 8);        // register low byte
    frame_[length + 1] = static_cast<uint8_t>(crc & 0xFF);  // register high byte
  }
}

// A missing link in the configuration counts as CRC mode being off, and the plain exchange with
// polls and short acknowledgements is used.
bool CTelegram::CrcMode() const {
  return config_ != nullptr && config_->comConfig != nullptr &&
         config_->comConfig->modemConfig != nullptr && kiv::IsCrcMode(config_);
}

bool CTelegram::TerminateRequested() const {
  return config_ != nullptr && config_->terminateFlag.load() != 0;
}

bool CTelegram::ModemLine() const {
  return config_ != nullptr && config_->comConfig != nullptr && kiv::IsModemLine(config_);
}

// The old buffer goes first and the size is zeroed with it, so a failed allocation leaves no
// buffer and size 0 rather than a stale size. The new bytes start as zero. Pointers handed out by
// PayloadAt or DataSection are no longer valid afterwards.
bool CTelegram::AllocateFrame(uint32_t size) {
  frame_.reset();
  frameSize_ = 0;
  frame_.reset(new (std::nothrow) uint8_t[size]());
  if (!frame_) return false;
  frameSize_ = size;
  return true;
}

int CTelegram::Preamble(uint32_t readTotalMs, uint32_t writeTotalMs) {
  if (port_ == nullptr || config_ == nullptr || config_->timing == nullptr) {
    lastError_ = kiv::kErrInvalidArgument;
    return kiv::kResultFailed;
  }
  if (readEvent_ == nullptr || writeEvent_ == nullptr) {
    if (eventError_ != 0) {
      lastError_ = eventError_;
      return kiv::kResultSystem;
    }
    lastError_ = kiv::kErrAllocation;
    return kiv::kResultFailed;
  }
  SystemError error = port_->Flush();
  if (error != 0) {
    error = port_->ClearError();
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
  }
  readTotalMs_ = readTotalMs;
  writeTotalMs_ = writeTotalMs;
  portReadMs_ = readTotalMs;
  error = port_->SetTimeouts(readTotalMs, writeTotalMs);
  if (error != 0) {
    lastError_ = error;
    return kiv::kResultSystem;
  }
  return kiv::kResultOk;
}

CTelegram::Io CTelegram::DropEarlyBytes(SystemError* systemError) {
  *systemError = 0;
  if (!port_->TakeNewConnection()) return Io::kDone;
  std::array<uint8_t, 256> buffer{};
  Io io = Io::kDone;
  if ((*systemError = UseReadTimeout(0)) != 0) return Io::kRefused;
  for (uint32_t taken = 0; taken < kMaxEarlyBytes; taken += buffer.size()) {
    uint32_t got = 0;
    // A read with a total of 0 takes what has come, without waiting.
    io = ReadBytes(buffer.data(), static_cast<uint32_t>(buffer.size()), kiv::Ms(1000), &got,
                   systemError);
    if (io != Io::kDone) break;
  }
  const SystemError restore = UseReadTimeout(readTotalMs_);
  if (io == Io::kTimeout || io == Io::kDone) {
    *systemError = restore;
    return restore == 0 ? Io::kDone : Io::kRefused;
  }
  return io;
}

CTelegram::Io CTelegram::WriteBytes(const uint8_t* bytes, uint32_t count, uint32_t timeoutMs,
                                    SystemError* systemError) {
  *systemError = 0;
  const Io early = DropEarlyBytes(systemError);
  if (early != Io::kDone) return early;
  if (timeoutMs != 0) {
    uint32_t moved = 0;
    bool completed = false;
    return WriteOnce(bytes, count, timeoutMs, &moved, systemError, true, &completed);
  }
  // No limit configured: the write goes out in slices of a bounded time, so
  // that a line that takes nothing (flow control held off, a peer that does
  // not read) still lets go when the job is terminated; closing the line
  // terminates the running job too.
  uint32_t done = 0;
  for (bool first = true;; first = false) {
    *systemError = port_->SetTimeouts(readTotalMs_, kUnlimitedWriteSliceMs);
    if (*systemError != 0) return Io::kRefused;
    portReadMs_ = readTotalMs_;
    uint32_t moved = 0;
    bool completed = false;
    const Io io = WriteOnce(bytes + done, count - done, 2 * kUnlimitedWriteSliceMs, &moved,
                            systemError, first, &completed);
    done += std::min(moved, count - done);
    // Only a slice that ended by its own timeout goes on: one still out when
    // its wait gave up may have moved bytes that nobody counted.
    if (io != Io::kTimeout || !completed || TerminateRequested()) return io;
  }
}

CTelegram::Io CTelegram::WriteOnce(const uint8_t* bytes, uint32_t count, uint32_t timeoutMs,
                                   uint32_t* moved, SystemError* systemError, bool trace,
                                   bool* completed) {
  *moved = 0;
  *completed = false;
  // A refused start returns before the wait, so there is no event to reset and nothing is traced.
  if (port_->StartWrite(bytes, count, writeEvent_, systemError) == IoStart::kFailed)
    return Io::kRefused;
  if (trace) kiv::link::TraceFrame(true, bytes, count);  // the whole frame, once
  Io io = Io::kOther;
  switch (kiv::platform::WaitForEvent(writeEvent_, timeoutMs, systemError)) {
    case WaitResult::kSignaled:
      // A write the device failed is not reported as done, and neither is one
      // that moved fewer bytes than the frame has: it ran out of time.
      if (!port_->WriteResult(moved, systemError)) {
        io = Io::kCollectFailed;
      } else {
        *completed = true;
        io = *moved >= count ? Io::kDone : Io::kTimeout;
      }
      break;
    case WaitResult::kTimeout: io = Io::kTimeout; break;
    case WaitResult::kFailed:
      io = kiv::platform::IsIoPending(*systemError) ? Io::kWaitPending : Io::kWaitFailed;
      break;
  }
  // Resets the event on each path that waited, so that a leftover signal cannot end the wait of
  // the next write early.
  kiv::platform::ResetEvent(writeEvent_);
  return io;
}

CTelegram::Io CTelegram::ReadBytes(uint8_t* bytes, uint32_t count, uint32_t timeoutMs,
                                   uint32_t* got, SystemError* systemError) {
  *got = 0;
  *systemError = 0;
  if (port_->StartRead(bytes, count, readEvent_, systemError) == IoStart::kFailed)
    return Io::kRefused;
  Io io = Io::kOther;
  switch (kiv::platform::WaitForEvent(readEvent_, timeoutMs, systemError)) {
    case WaitResult::kSignaled: {
      uint32_t moved = 0;
      if (!port_->ReadResult(&moved, systemError)) {
        io = Io::kCollectFailed;
        break;
      }
      // The count is capped at the buffer size before it is used for tracing and handed to the
      // caller. A short read still reports what arrived, and ReadResponseChecked uses that as the
      // frame size.
      moved = std::min(moved, count);
      *got = moved;
      kiv::link::TraceFrame(false, bytes, moved);
      // A read cut short by the port's total timeout counts as the timeout.
      io = moved == count ? Io::kDone : Io::kTimeout;
      break;
    }
    case WaitResult::kTimeout: io = Io::kTimeout; break;
    case WaitResult::kFailed:
      io = kiv::platform::IsIoPending(*systemError) ? Io::kWaitPending : Io::kWaitFailed;
      break;
  }
  kiv::platform::ResetEvent(readEvent_);
  return io;
}

int CTelegram::WriteFailure(Io io, SystemError systemError, int refusedResult) {
  if (io != Io::kDone && io != Io::kTimeout) {
    if (const uint32_t code = kiv::NetPortErrorCode(systemError)) {
      lastError_ = code;
      return kiv::kResultFailed;
    }
  }
  switch (io) {
    case Io::kDone: return kiv::kResultOk;
    case Io::kRefused: lastError_ = systemError; return refusedResult;
    case Io::kWaitFailed:
    case Io::kCollectFailed: lastError_ = systemError; return kiv::kResultSystem;
    case Io::kTimeout: lastError_ = kiv::kErrWriteTimeout; return kiv::kResultFailed;
    case Io::kWaitPending:
    case Io::kOther: break;
  }
  lastError_ = kiv::kErrWriteWait;
  return kiv::kResultFailed;
}

int CTelegram::ReadFailure(Io io, SystemError systemError, int timeoutResult,
                           uint32_t timeoutCode) {
  if (io != Io::kDone && io != Io::kTimeout) {
    if (const uint32_t code = kiv::NetPortErrorCode(systemError)) {
      lastError_ = code;
      return kiv::kResultFailed;
    }
  }
  switch (io) {
    case Io::kDone: return kiv::kResultOk;
    case Io::kTimeout: lastError_ = timeoutCode; return timeoutResult;
    case Io::kRefused:
    case Io::kWaitFailed:
    case Io::kCollectFailed: lastError_ = systemError; return kiv::kResultSystem;
    case Io::kWaitPending:
    case Io::kOther: break;
  }
  lastError_ = kiv::kErrReadWait;
  return kiv::kResultFailed;
}

// Keeps exceptions, including those thrown by the payload callback, from leaving the class, and
// turns them into a failed result with a stored code.
int CTelegram::SendFrame(PayloadFn payload, void* context, int refusedWriteResult) {
  try {
    return SendChecked(payload, context, refusedWriteResult);
  } catch (const std::bad_alloc&) {
    lastError_ = kiv::kErrAllocation;
  } catch (...) {
    lastError_ = kiv::kErrSendException;
  }
  return kiv::kResultFailed;
}

int CTelegram::SendChecked(PayloadFn payload, void* context, int refusedWriteResult) {
  const uint32_t timeout =
      config_ != nullptr && config_->timing != nullptr ? kiv::Ms(config_->timing->sendTimeout) : 0;
  int result = Preamble(timeout, timeout);
  if (result != kiv::kResultOk) return result;
  if (length < frame::kFrameOverhead || payload == nullptr) {
    lastError_ = kiv::kErrSendException;
    return kiv::kResultFailed;
  }
  const uint32_t total = static_cast<uint32_t>(length) + trailerLength;
  if (!AllocateFrame(total)) {
    lastError_ = kiv::kErrAllocation;
    return kiv::kResultFailed;
  }
  BuildFrameHeader();
  const uint32_t room = static_cast<uint32_t>(length) - frame::kFrameOverhead;
  kiv::FrameWriter out(frame_.get() + frame::kOffsetPayload, room);
  payload(context, out);
  if (out.overflowed() || out.written() != room) {
    // The payload and the lengths of the header disagree.
    lastError_ = kiv::kErrSendException;
    return kiv::kResultFailed;
  }
  SetFcs();
  SetModemCrc();
  SystemError error = 0;
  Io io = WriteBytes(frame_.get(), total, timeout, &error);
  if (io == Io::kDone) {
    if (auto* counts = kiv::link::FrameCountsOf(port_))
      counts->Set(destinationAddress, sourceAddress, fc);
  }
  return WriteFailure(io, error, refusedWriteResult);
}

SystemError CTelegram::UseReadTimeout(uint32_t readMs) {
  if (readMs == portReadMs_) return 0;
  const SystemError error = port_->SetTimeouts(readMs, writeTotalMs_);
  if (error == 0) portReadMs_ = readMs;
  return error;
}

CTelegram::Hunt CTelegram::HuntByte(uint8_t* byte, const uint8_t* wanted, uint32_t wantedCount,
                                    uint32_t perByteMs, Io* io, SystemError* systemError) {
  const kiv::platform::Deadline deadline(
      static_cast<uint32_t>(std::min<uint64_t>(2ull * perByteMs, kiv::platform::kInfinite - 1)));
  // The last wait, cut to what the hunt has left, still waits long enough to
  // tell a line that keeps sending from one that fell silent.
  const uint32_t shortestWaitMs = std::min(perByteMs, std::max(perByteMs / 4, 1u));
  Hunt hunt = Hunt::kNoise;
  for (uint32_t skipped = 0; skipped <= kMaxSkippedBytes; ++skipped) {
    const uint32_t waitMs = std::max(std::min(perByteMs, deadline.RemainingMs()), shortestWaitMs);
    *systemError = UseReadTimeout(waitMs);
    if (*systemError != 0) {
      *io = Io::kRefused;
      hunt = Hunt::kFailed;
      break;
    }
    uint32_t got = 0;
    *io = ReadBytes(byte, 1, waitMs, &got, systemError);
    if (*io == Io::kTimeout) {
      hunt = Hunt::kSilence;  // whatever came before, the line fell silent
      break;
    }
    if (*io != Io::kDone) {
      hunt = Hunt::kFailed;
      break;
    }
    if (std::find(wanted, wanted + wantedCount, *byte) != wanted + wantedCount) {
      hunt = Hunt::kFound;
      break;
    }
    if (TerminateRequested()) {
      hunt = Hunt::kTerminated;
      break;
    }
    if (deadline.Expired()) break;  // noise up to the bound
  }
  const SystemError restored = UseReadTimeout(readTotalMs_);
  if (restored != 0 && hunt == Hunt::kFound) {
    *systemError = restored;
    *io = Io::kRefused;
    return Hunt::kFailed;
  }
  return hunt;
}

uint32_t CTelegram::LineTimeMs(uint32_t count) const {
  uint32_t rate = kiv::kBaudRates[0];
  if (config_ != nullptr && config_->comConfig != nullptr) {
    const int32_t index = config_->comConfig->baudRateIndex;
    if (index >= 0 && index < kiv::kBaudRateCount) rate = kiv::kBaudRates[index];
  }
  return static_cast<uint32_t>((uint64_t{count} * 11000u + rate - 1) / rate);
}

CTelegram::Io CTelegram::ReadRest(uint8_t* bytes, uint32_t count, uint32_t timeoutMs, uint32_t* got,
                                  SystemError* systemError) {
  *got = 0;
  *systemError = 0;
  const uint64_t cap = 2ull * timeoutMs + LineTimeMs(count);
  const kiv::platform::Deadline whole(
      static_cast<uint32_t>(std::min<uint64_t>(cap, kiv::platform::kInfinite - 1)));
  Io io = Io::kTimeout;
  for (;;) {
    const uint32_t waitMs = std::min(timeoutMs, whole.RemainingMs());
    *systemError = UseReadTimeout(waitMs);
    if (*systemError != 0) {
      io = Io::kRefused;
      break;
    }
    uint32_t moved = 0;
    io = ReadBytes(bytes + *got, count - *got, waitMs, &moved, systemError);
    *got += moved;
    // Bytes came but not all of them: the wait for the rest starts again.
    if (io != Io::kTimeout || moved == 0 || whole.Expired()) break;
  }
  const SystemError restored = UseReadTimeout(readTotalMs_);
  if (restored != 0 && io == Io::kDone) {
    *systemError = restored;
    return Io::kRefused;
  }
  return io;
}

int CTelegram::WaitForShortAck() {
  if (CrcMode()) return kiv::kResultAcknowledged;
  const uint32_t timeout = kiv::Ms(
      config_ != nullptr && config_->timing != nullptr ? config_->timing->ackTimeout.load() : 0);
  int result = Preamble(timeout, 0);
  if (result != kiv::kResultOk) return result;
  static constexpr uint8_t kWanted[] = {frame::kSc};
  Io io = Io::kOther;
  SystemError error = 0;
  switch (HuntByte(byte_, kWanted, 1, timeout, &io, &error)) {
    case Hunt::kFound: return kiv::kResultAcknowledged;
    case Hunt::kSilence:
    case Hunt::kTerminated: lastError_ = kiv::kErrReadTimeout; return kiv::kResultTimeout;
    case Hunt::kNoise: lastError_ = kiv::kErrReadWait; return kiv::kResultTimeout;
    case Hunt::kFailed: break;
  }
  return ReadFailure(io, error, kiv::kResultTimeout, kiv::kErrReadTimeout);
}

int CTelegram::Poll(uint8_t header[4], bool repeat) {
  if (header == nullptr) {
    lastError_ = kiv::kErrInvalidArgument;
    return kiv::kResultFailed;
  }
  return PollChecked(header, repeat);
}

int CTelegram::PollChecked(uint8_t header[4], bool repeat) {
  uint32_t timeout = 0;
  if (config_ != nullptr && config_->timing != nullptr)
    timeout = kiv::Ms(ModemLine() ? config_->timing->modemResponseTimeout
                                  : config_->timing->responseTimeout);
  int result = Preamble(timeout, timeout);
  if (result != kiv::kResultOk) return result;

  SystemError error = 0;
  if (!CrcMode()) {
    const uint8_t pollFc =
        kiv::PollFc(kiv::link::LastFc(port_, destinationAddress, sourceAddress), repeat);
    pollFrame_[0] = frame::kSd1;
    pollFrame_[1] = destinationAddress;
    pollFrame_[2] = sourceAddress;
    pollFrame_[3] = pollFc;
    pollFrame_[4] = static_cast<uint8_t>(destinationAddress + sourceAddress + pollFc);
    pollFrame_[5] = frame::kEd;
    Io io = WriteBytes(pollFrame_, frame::kPollFrameLength, timeout, &error);
    if (io != Io::kDone) return WriteFailure(io, error, kiv::kResultSystem);
    if (auto* counts = kiv::link::FrameCountsOf(port_))
      counts->Set(destinationAddress, sourceAddress, pollFc);
  }

  static constexpr uint8_t kWanted[] = {frame::kSc, frame::kSd2};
  Io io = Io::kOther;
  switch (HuntByte(byte_, kWanted, 2, timeout, &io, &error)) {
    case Hunt::kFound:
      if (byte_[0] == frame::kSc) return kiv::kResultShortAck;
      break;
    case Hunt::kSilence: return kiv::kResultNoAnswer;  // silence stores no code
    case Hunt::kTerminated: lastError_ = kiv::kErrTerminated; return kiv::kResultTerminated;
    case Hunt::kNoise: lastError_ = kiv::kErrReadWait; return kiv::kResultTimeout;
    case Hunt::kFailed: return ReadFailure(io, error, kiv::kResultNoAnswer, 0);
  }

  uint32_t got = 0;
  const Io rest = ReadRest(byte_ + 1, 3, timeout, &got, &error);
  if (rest != Io::kDone) return ReadFailure(rest, error, kiv::kResultTimeout, kiv::kErrReadTimeout);
  // An LE beyond 249 cannot be held by the 8-bit length, and one below 13
  // cannot hold the PDU header: both are starts that do not fit together.
  if (!ValidStart(byte_)) {
    lastError_ = kiv::kErrReadWait;
    return kiv::kResultTimeout;
  }
  std::memcpy(header, byte_, 4);
  return kiv::kResultOk;
}

int CTelegram::ReadResponse(const uint8_t header[4]) {
  try {
    return ReadResponseChecked(header);
  } catch (const std::bad_alloc&) {
    lastError_ = kiv::kErrAllocation;
    // An allocation failure is a system result here, whereas SendFrame reports it as a plain
    // failure.
    return kiv::kResultSystem;
  } catch (...) {
    lastError_ = kiv::kErrException;
    return kiv::kResultFailed;
  }
}

int CTelegram::ReadResponseChecked(const uint8_t header[4]) {
  if (header == nullptr || !ValidStart(header)) {
    lastError_ = header == nullptr ? kiv::kErrInvalidArgument : kiv::kErrReadWait;
    return kiv::kResultFailed;
  }
  const uint32_t timeout =
      config_ != nullptr && config_->timing != nullptr ? kiv::Ms(config_->timing->bodyTimeout) : 0;
  int result = Preamble(timeout, 0);
  if (result != kiv::kResultOk) return result;

  const uint32_t le = header[1];
  const uint32_t size = le + 6;
  // In CRC mode the trailer is read with the body, in one read: it follows
  // at once, and a read of its own would cost another wake-up. It is kept
  // behind the frame, outside FrameSize.
  const bool crcMode = CrcMode();
  const uint32_t trailerBytes = crcMode ? frame::kCrcTrailerLength : 0;
  if (!AllocateFrame(size + trailerBytes)) {
    lastError_ = kiv::kErrAllocation;
    return kiv::kResultSystem;
  }
  frameSize_ = size;
  std::memcpy(frame_.get(), header, 4);
  uint32_t got = 0;
  SystemError error = 0;
  const Io io = ReadRest(frame_.get() + 4, le + 2 + trailerBytes, timeout, &got, &error);
  if (io != Io::kDone && got < le + 2) {
    frameSize_ = 4 + got;  // only what arrived counts as the frame
    return ReadFailure(io, error, kiv::kResultBodyTimeout, kiv::kErrBodyTimeout);
  }

  const uint8_t* f = frame_.get();
  if (f[size - 1] != frame::kEd) {
    lastError_ = kiv::kErrEndDelimiter;
    return kiv::kResultFailed;
  }
  uint32_t sum = 0;
  for (uint32_t i = frame::kOffsetDa; i <= le + 3; ++i) sum += f[i];
  if (static_cast<uint8_t>(sum & 0xFF) != f[le + 4]) {
    lastError_ = kiv::kErrFcs;
    return kiv::kResultFailed;
  }
  if (f[frame::kOffsetDa] != sourceAddress || f[frame::kOffsetSa] != destinationAddress) {
    lastError_ = kiv::kErrAddress;
    return kiv::kResultFailed;
  }

  fc = f[frame::kOffsetFc];
  protocolId = f[frame::kOffsetProtocolId];
  pduType = f[frame::kOffsetPduType];
  redundancyId = Word(f + frame::kOffsetRedundancyId);
  pduReference = Word(f + frame::kOffsetPduReference);
  parameterLength = Word(f + frame::kOffsetParameterLength);
  dataLength = Word(f + frame::kOffsetDataLength);
  length = static_cast<uint8_t>(size);
  fcs = f[le + 4];

  if (crcMode) {
    // The body came whole; the trailer behind it may not have.
    if (io == Io::kRefused) {
      lastError_ = kiv::kErrWriteWait;  // a refused read of the trailer has a code of its own
      return kiv::kResultSystem;
    }
    if (io != Io::kDone)
      return ReadFailure(io, error, kiv::kResultBodyTimeout, kiv::kErrBodyTimeout);
    SetModemCrc();
    const uint8_t* trailer = f + size;
    if (trailer[0] != static_cast<uint8_t>(crc >> 8) || trailer[1] != static_cast<uint8_t>(crc)) {
      lastError_ = kiv::kErrCrc;
      return kiv::kResultFailed;
    }
  }
  return kiv::kResultOk;
}

// Gives the offset just past the payload, leaving out the FCS and the end delimiter. It uses the
// smaller of the declared length and the bytes actually held, so a partly received frame is not
// read beyond its data. The result 0 stands for no payload, and the accessors below then refuse
// any access.
uint32_t CTelegram::PayloadEnd() const {
  if (!frame_) return 0;
  const uint32_t end = std::min<uint32_t>(length, frameSize_);
  return end >= frame::kOffsetPayload + 2 ? end - 2 : 0;
}

bool CTelegram::PayloadHas(uint32_t offset, uint32_t count) const {
  const uint32_t end = PayloadEnd();
  // Testing offset against end first keeps the subtraction from wrapping, and comparing count with
  // the remainder avoids an overflowing sum. A count of zero exactly at the end is accepted.
  return offset >= frame::kOffsetPayload && offset <= end && count <= end - offset;
}

// The pointer refers to the frame buffer itself and lasts only until the next allocation or
// release.
const uint8_t* CTelegram::PayloadAt(uint32_t offset, uint32_t count) const {
  return PayloadHas(offset, count) ? frame_.get() + offset : nullptr;
}

// The data section is located from the back: with the payload ending at 40 and dataLength 8 it
// starts at 32. The argument only sets the lowest start allowed. An empty section gives a pointer
// to the end of the payload, not null.
const uint8_t* CTelegram::DataSection(uint32_t firstPayloadOffset) const {
  const uint32_t end = PayloadEnd();
  if (firstPayloadOffset < frame::kOffsetPayload || firstPayloadOffset > end ||
      dataLength > end - firstPayloadOffset)
    return nullptr;
  return frame_.get() + (end - dataLength);
}

// The two 16-bit lengths are added in 32 bits, so 65535 + 65535 gives 131070 and is refused
// instead of wrapping to a small sum. Lengths that leave some payload bytes unused are accepted.
bool CTelegram::LengthsFit(uint32_t firstPayloadOffset) const {
  const uint32_t end = PayloadEnd();
  return firstPayloadOffset >= frame::kOffsetPayload && firstPayloadOffset <= end &&
         static_cast<uint32_t>(parameterLength) + dataLength <= end - firstPayloadOffset;
}
