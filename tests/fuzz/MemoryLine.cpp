/*
 * Plays the far end of a serial line from a byte script. Each write is logged and releases the
 * next group of chunks into a queue of pending bytes, which reads then drain. The SerialPort
 * functions below pass their traffic to the one line from TheLine() and keep the last outcome per
 * direction for ReadResult and WriteResult. Start has to come first, since without it there is no
 * script to play.
 */
#include "MemoryLine.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

#include "ConfigData.h"
#include "Event.h"
#include "SerialPort.h"
#include "SimFrames.h"
#include "Thread.h"

namespace kivfuzz {

namespace {

// For these types two more bytes stand between the data length and the parameters, which
// HandOverChunk must count.
bool HasErrorBytes(uint8_t pduType) {
  return pduType == 2 || pduType == 3;
}

}  // namespace

// The object outlives a single input, so Start has to reset whatever an earlier run left in it.
MemoryLine& TheLine() {
  static MemoryLine line;
  return line;
}

// The chunks are not copied: the buffer, like setup.config, must stay valid while the line is in
// use.
void MemoryLine::Start(const uint8_t* chunks, size_t size, const LineSetup& setup) {
  setup_ = setup;
  next_ = chunks;
  end_ = chunks + size;
  pending_.clear();
  origin_.clear();
  released_ = consumed_ = 0;
  hangUpAfter_ = kNever;
  writes_ = 0;
  pduRef_[0] = pduRef_[1] = 0;
  log_.clear();
}

// pending_ and origin_ grow and shrink together, one entry per byte; Read relies on it.
void MemoryLine::Put(uint8_t byte) {
  pending_.push_back(byte);
  origin_.push_back(writes_);
  ++released_;
}

void MemoryLine::HandOver() {
  for (bool more = true; more;) more = HandOverChunk();
}

bool MemoryLine::HandOverChunk() {
  // After a hang-up is scheduled nothing more is released, so released_ stays equal to
  // hangUpAfter_.
  if (next_ == nullptr || next_ >= end_ || hangUpAfter_ != kNever) return false;
  const uint8_t control = *next_++;
  size_t count = next_ < end_ ? *next_++ : 0;
  // A count past the end is cut to what is left, so any input can be played.
  if (count > static_cast<size_t>(end_ - next_)) count = static_cast<size_t>(end_ - next_);
  const uint8_t* bytes = next_;
  next_ += count;

  if (control & kAckFirst) Put(kivsim::kShortAck);
  if (control & kWrap) {
    // next_ has already passed the whole chunk, so bytes beyond the bound are dropped and not read
    // as the next chunk.
    if (count > kMaxWrapped) count = kMaxWrapped;
    Bytes frame(count + 6);
    frame[0] = frame[3] = kivsim::kSd2;
    frame[4] = setup_.master;
    frame[5] = setup_.station;
    std::copy(bytes, bytes + count, frame.begin() + 6);
    // The length leaves out the four header bytes: 10 bytes of content make a 16-byte frame here
    // and a length of 12.
    frame[1] = frame[2] = static_cast<uint8_t>(frame.size() - 4);
    if ((control & kEchoPduRef) && frame.size() > kOffsetPduRef + 1) {
      frame[kOffsetPduRef] = pduRef_[0];
      frame[kOffsetPduRef + 1] = pduRef_[1];
    }
    if ((control & kFitDataLength) && frame.size() > kOffsetDataLength + 1) {
      const size_t parameters =
          kOffsetDataLength + 2 + (HasErrorBytes(frame[kOffsetPduType]) ? 2 : 0);
      const size_t parameterLength = static_cast<size_t>(frame[kOffsetParameterLength] << 8 |
                                                         frame[kOffsetParameterLength + 1]);
      const size_t used = parameters + parameterLength;
      // With 40 bytes in the frame and 28 used, 12 are data. Parameters claiming more than the
      // frame holds give 0, where a plain subtraction would wrap.
      const size_t data = frame.size() > used ? frame.size() - used : 0;
      frame[kOffsetDataLength] = static_cast<uint8_t>(data >> 8);
      frame[kOffsetDataLength + 1] = static_cast<uint8_t>(data);
    }
    // The checksum has to follow the patches above, as it covers the fields they change.
    frame.push_back(kivsim::Fcs(frame.data(), 4, frame.size()));
    frame.push_back(kivsim::kEnd);
    if (setup_.crcMode) kivsim::AppendCrc(frame);
    for (uint8_t b : frame) Put(b);
  } else {
    for (size_t i = 0; i < count; ++i) Put(bytes[i]);
  }
  // Set after the Puts, so the chunk's own bytes can still be read before the line is gone.
  if (control & kHangUp) hangUpAfter_ = released_;
  if ((control & kTerminate) && setup_.config != nullptr) setup_.config->terminateFlag.store(1);
  return (control & kWithNext) != 0;
}

uint32_t MemoryLine::Read(uint8_t* to, uint32_t count) {
  if (pending_.empty() && setup_.sendsUnasked) HandOver();
  LineIo io;
  io.asked = count;
  // One read may span bytes of several writes; the first byte decides. With nothing pending, the
  // latest write counts.
  io.writeNo = origin_.empty() ? writes_ : origin_.front();
  // consumed_ never passes hangUpAfter_, so this cannot wrap. With a hang-up after 10 bytes and 7
  // consumed, a read of 5 moves 3.
  uint64_t limit = hangUpAfter_ == kNever ? UINT64_MAX : hangUpAfter_ - consumed_;
  while (io.bytes.size() < count && !pending_.empty() && limit > 0) {
    io.bytes.push_back(pending_.front());
    pending_.pop_front();
    origin_.pop_front();
    ++consumed_;
    --limit;
  }
  for (size_t i = 0; i < io.bytes.size(); ++i) to[i] = io.bytes[i];
  // Taken before io is moved into the log, which gives its bytes away.
  const auto moved = static_cast<uint32_t>(io.bytes.size());
  log_.push_back(std::move(io));
  return moved;
}

void MemoryLine::Discard() {
  // Dropped bytes count as consumed; otherwise Gone() could never become true after a discard.
  const uint64_t left = hangUpAfter_ == kNever ? pending_.size() : hangUpAfter_ - consumed_;
  consumed_ += std::min<uint64_t>(left, pending_.size());
  pending_.clear();
  origin_.clear();
}

void MemoryLine::Write(const uint8_t* bytes, uint32_t count) {
  LineIo io;
  io.write = true;
  io.asked = count;
  io.bytes.assign(bytes, bytes + count);
  // Raised before HandOver, so that Put marks the released bytes with this write's number.
  io.writeNo = ++writes_;
  // Must precede HandOver, which may echo the reference. Other or shorter writes leave the
  // previous one in place.
  if (count > kOffsetPduRef + 1 && bytes[0] == kivsim::kSd2) {
    pduRef_[0] = bytes[kOffsetPduRef];
    pduRef_[1] = bytes[kOffsetPduRef + 1];
  }
  log_.push_back(std::move(io));
  HandOver();
}

}  // namespace kivfuzz

namespace kiv::platform {

namespace {

struct Outcome {
  // Tells an operation that failed from one never started, for which the result functions report
  // EINVAL.
  bool issued = false;
  bool ok = false;
  uint32_t moved = 0;
  SystemError error = 0;
};

}  // namespace

// Reads and writes keep separate outcomes, so starting one does not disturb the other's result.
struct SerialPort::Impl {
  LineSettings settings;
  Outcome read;
  Outcome write;
};

SerialPort::SerialPort(Impl* impl) : impl_(impl) {}

SerialPort::~SerialPort() {
  delete impl_;
}

SerialPort* SerialPort::Open(const char* name, const OpenOptions&, SystemError* error) {
  return Open(name, error);
}

// Any non-null name opens, and every port shares the same line. The caller owns the result; error
// is written only on failure.
SerialPort* SerialPort::Open(const char* name, SystemError* error) {
  auto* impl = name != nullptr ? new (std::nothrow) Impl : nullptr;
  SerialPort* port = impl != nullptr ? new (std::nothrow) SerialPort(impl) : nullptr;
  if (port == nullptr) {
    // Reached with a live impl only when the port's own allocation failed, so no destructor would
    // free it.
    delete impl;
    if (error) *error = name == nullptr ? EINVAL : ENOMEM;
  }
  return port;
}

SystemError SerialPort::GetSettings(LineSettings* settings) {
  if (settings == nullptr) return EINVAL;
  *settings = impl_->settings;
  return 0;
}

// Settings are only stored for GetSettings; they do not change how bytes move.
SystemError SerialPort::ApplySettings(const LineSettings& settings) {
  impl_->settings = settings;
  return 0;
}

SystemError SerialPort::SetTimeouts(uint32_t, uint32_t) {
  return 0;
}

SystemError SerialPort::Flush() {
  return kivfuzz::TheLine().Gone() ? EIO : 0;
}

SystemError SerialPort::ClearError() {
  return kivfuzz::TheLine().Gone() ? EIO : 0;
}

bool SerialPort::TakeNewConnection() {
  return false;
}

SystemError SerialPort::DiscardInput() {
  kivfuzz::MemoryLine& line = kivfuzz::TheLine();
  // Checked before discarding: the call that reaches the hang-up still returns 0, and the next one
  // fails.
  if (line.Gone()) return EIO;
  line.Discard();
  return 0;
}

IoStart SerialPort::StartRead(void* buffer, uint32_t length, Event* done, SystemError* error) {
  Outcome& out = impl_->read;
  out = Outcome{};
  out.issued = true;
  kivfuzz::MemoryLine& line = kivfuzz::TheLine();
  const uint32_t moved = buffer != nullptr ? line.Read(static_cast<uint8_t*>(buffer), length) : 0;
  // Bytes moved up to the hang-up still count as success; the following read fails. Zero bytes on
  // a live line complete normally, as a timeout.
  if (moved == 0 && length > 0 && (buffer == nullptr || line.Gone())) {
    out.error = buffer == nullptr ? EINVAL : EIO;
    if (error) *error = out.error;
    return IoStart::kFailed;
  }
  out.ok = true;
  out.moved = moved;
  if (done) SetEvent(done);
  return IoStart::kCompleted;
}

IoStart SerialPort::StartWrite(const void* buffer, uint32_t length, Event* done,
                               SystemError* error) {
  Outcome& out = impl_->write;
  out = Outcome{};
  out.issued = true;
  kivfuzz::MemoryLine& line = kivfuzz::TheLine();
  // Unlike a read, a write of zero bytes also fails once the line is gone.
  if ((buffer == nullptr && length > 0) || line.Gone()) {
    out.error = buffer == nullptr ? EINVAL : EIO;
    if (error) *error = out.error;
    return IoStart::kFailed;
  }
  line.Write(static_cast<const uint8_t*>(buffer), length);
  out.ok = true;
  out.moved = length;
  if (done) SetEvent(done);
  return IoStart::kCompleted;
}

// Reading the result does not clear it, so repeated calls agree until the next StartRead.
bool SerialPort::ReadResult(uint32_t* moved, SystemError* error) {
  const Outcome& out = impl_->read;
  if (moved) *moved = out.ok ? out.moved : 0;
  if (!out.ok && error) *error = out.issued ? out.error : EINVAL;
  return out.ok;
}

bool SerialPort::WriteResult(uint32_t* moved, SystemError* error) {
  const Outcome& out = impl_->write;
  if (moved) *moved = out.ok ? out.moved : 0;
  if (!out.ok && error) *error = out.issued ? out.error : EINVAL;
  return out.ok;
}

// Nothing on the line takes time: a pause would only slow the fuzzing down.
void SleepMs(uint32_t) {}
void PauseMs(uint32_t) {}
void WaitThreadTimer(uint32_t) {}

// No port is mapped: the fuzzed manager opens COM1.
bool IsPortMapped(int) {
  return false;
}

}  // namespace kiv::platform

// Mappings are accepted and dropped, in keeping with IsPortMapped.
extern "C" KIV_API void KivMapComPort(int, const char*) {}

// The PDU reference is drawn from a generator seeded with the time in seconds;
// a fixed time makes every run of an input take the same path.
extern "C" time_t time(time_t* out) {
  constexpr time_t kFuzzTime = 1700000000;
  if (out != nullptr) *out = kFuzzTime;
  return kFuzzTime;
}
