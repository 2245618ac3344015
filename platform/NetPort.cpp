// The network port over the backend's NetSocket: the timed reads and writes
// of a port, and for rfc2217:// the Telnet of TelnetCodec (IAC escaped both
// ways, the COM-PORT-OPTION negotiated at open, the line settings sent and
// their acknowledgements awaited).
//
// A read of several bytes waits as the serial reader does: the bytes come at
// the line's rate behind the server, so it sleeps for the time all but the
// last of them take at the rate last applied and then waits once, instead of
// waking for every character the server passes on.
#include "NetPort.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "Deadline.h"
#include "NetSocket.h"
#include "OpenCancel.h"
#include "PortUrl.h"
#include "TelnetCodec.h"

namespace kiv::platform {

namespace {

// Names under .invalid never resolve: answered without a lookup.
bool ReservedInvalid(const std::string& host) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "invalid" ||
         (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

// How long an rfc2217:// server may take to answer the opening negotiation
// with any Telnet command: a raw port stays silent (or echoes data), and is
// told as such long before the open's own timeout.
constexpr uint32_t kTelnetAnswerMs = 3000;

// The most a port owes the server (escapes cut short, negotiation replies)
// while the server takes nothing: replies past it are dropped whole.
constexpr size_t kOwedLimit = 4096;

// How much sooner than its bytes' line time a read's sleep ends, at most
// (the server's own pacing and the network's jitter).
constexpr uint64_t kSleepAllowanceNs = 500000;

// Sleeps ns, or up to the deadline if that comes first.
void SleepFor(uint64_t ns, const Deadline& deadline) {
  auto end = Deadline::Clock::now() + std::chrono::nanoseconds(ns);
  if (!deadline.Infinite() && deadline.End() < end) end = deadline.End();
  std::this_thread::sleep_until(end);
}

}  // namespace

const char* NetFailureText(SystemError code) {
  if (code == 0) return nullptr;
  if (code == NetFailureCode(NetFailure::kNotTelnetServer))
    return "The server does not speak Telnet (RFC 2217)";
  if (code == NetFailureCode(NetFailure::kTelnetServer))
    return "The server speaks Telnet (RFC 2217) on a raw port";
  return nullptr;
}

SystemError NetWaitCode(NetWait wait, SystemError failure) {
  switch (wait) {
    case NetWait::kTimeout: return NetFailureCode(NetFailure::kTimedOut);
    case NetWait::kCancelled: return CancelledError();
    default: return failure;
  }
}

struct NetPort::Impl {
  std::unique_ptr<NetSocket> socket;
  bool telnet = false;
  TelnetCodec codec;
  uint32_t readTotalMs = 0;
  uint32_t writeTotalMs = 0;
  uint32_t openTimeoutMs = 0;
  // Outlives the port. The waits of the set-up (the negotiation at open, the
  // acknowledgements of ApplySettings, whenever it is called) end by it, and
  // so do reads and writes that wait without a time limit.
  const OpenCancel* cancel = nullptr;
  LineSettings settings;
  // Nanoseconds a character takes on the line at the rate last applied.
  uint64_t charNs = 11000000000u / 9600u;
  // Before this no answer to the bytes written last can have come.
  Deadline::Clock::time_point answerNotBefore{};
  // The server closed the connection: every later operation fails.
  bool closed = false;
  // The server speaks the other protocol (NetFailure): every later
  // operation fails with this code.
  SystemError mismatch = 0;
  // No byte received yet: a raw port looks at the first ones.
  bool firstBytes = true;
  // Received and not yet asked for (the second byte of a raw port's first
  // receive).
  TelnetCodec::Bytes held;
  // No write yet on this connection (TakeNewConnection).
  bool fresh = true;
  // Bytes owed to the server ahead of anything else: the rest of an escape
  // or a negotiation reply that the socket took only in part. Sending half
  // of either would change the meaning of every byte behind it.
  TelnetCodec::Bytes owed;

  void TakeSettings(const LineSettings& s) {
    settings = s;
    charNs = 11000000000u / (s.baudRate ? s.baudRate : 9600u);
  }

  // Sends what is owed within the deadline; 0, or the code with *left set
  // when some is still owed.
  SystemError PayOwed(const Deadline& deadline, const OpenCancel* waitCancel) {
    if (owed.empty()) return 0;
    size_t sent = 0;
    const SystemError code = SendAll(owed.data(), owed.size(), deadline, waitCancel, &sent, false);
    owed.erase(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(sent));
    return code;
  }

  // Keeps bytes of one unit (a reply, the rest of an escape) that must go
  // out whole; a reply past the limit is dropped whole.
  void Owe(const uint8_t* bytes, size_t length, bool mustKeep) {
    if (!mustKeep && owed.size() + length > kOwedLimit) return;
    owed.insert(owed.end(), bytes, bytes + length);
  }

  // Sends all of bytes within the deadline, after what is owed unless
  // payFirst is false; 0 or the code, *sent the count of bytes.
  SystemError SendAll(const uint8_t* bytes, size_t length, const Deadline& deadline,
                      const OpenCancel* waitCancel, size_t* sent, bool payFirst = true) {
    size_t done = 0;
    SystemError failure = 0;
    if (payFirst && !owed.empty()) {
      failure = PayOwed(deadline, waitCancel);
      if (!owed.empty()) {
        if (sent) *sent = 0;
        return failure;
      }
    }
    while (done < length) {
      size_t n = 0;
      const NetIo io = socket->Send(bytes + done, length - done, &n, &failure);
      if (io == NetIo::kDone) {
        done += n;
        continue;
      }
      if (io == NetIo::kClosed) closed = true;
      if (io != NetIo::kWouldBlock) break;
      const NetWait wait = socket->WaitWritable(deadline, waitCancel, &failure);
      if (wait == NetWait::kTimeout) break;  // fewer bytes: out of time
      if (wait != NetWait::kReady) {
        failure = NetWaitCode(wait, failure);
        break;
      }
    }
    if (sent) *sent = done;
    return failure;
  }

  // Takes what the socket holds, up to want line bytes, into data: kDone (no
  // byte may be there after Telnet's commands), kWouldBlock when nothing is
  // there, or the failure with its code.
  NetIo Receive(size_t want, TelnetCodec::Bytes* data, SystemError* error) {
    if (mismatch) {
      *error = mismatch;
      return NetIo::kFailed;
    }
    if (closed) {
      *error = NetFailureCode(NetFailure::kClosed);
      return NetIo::kClosed;
    }
    if (!held.empty()) {
      const size_t n = std::min(want, held.size());
      data->insert(data->end(), held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
      return NetIo::kDone;
    }
    uint8_t buffer[4096];
    // Telnet never makes more line bytes than it received, so a read never
    // takes bytes beyond the ones asked for; a raw port's first receive takes
    // two at least, to look at them, and holds what was not asked for.
    const bool first = firstBytes && !telnet;
    const size_t take = std::min(first ? std::max<size_t>(want, 2) : want, sizeof buffer);
    size_t n = 0;
    const NetIo io = socket->Receive(buffer, take, &n, error);
    if (io == NetIo::kClosed) closed = true;
    if (io != NetIo::kDone) return io;
    firstBytes = false;
    if (!telnet) {
      // A server that opens with a Telnet negotiation wants rfc2217://.
      if (first && TelnetCodec::StartsNegotiation(buffer, n)) {
        mismatch = NetFailureCode(NetFailure::kTelnetServer);
        *error = mismatch;
        return NetIo::kFailed;
      }
      const size_t given = std::min(n, want);
      data->insert(data->end(), buffer, buffer + given);
      held.insert(held.end(), buffer + given, buffer + n);
      return io;
    }
    TelnetCodec::Bytes reply;
    codec.Decode(buffer, n, data, &reply);
    if (!reply.empty() || !owed.empty()) {
      // Answers to the server's negotiation go out now, behind what is owed;
      // what the socket cannot take now is owed, never cut.
      const Deadline now(0);
      size_t sent = 0;
      SendAll(reply.data(), reply.size(), now, nullptr, &sent);
      if (sent < reply.size()) Owe(reply.data() + sent, reply.size() - sent, sent > 0);
    }
    return io;
  }

  // Receives and decodes until done() holds, within the deadline. Until the
  // server has sent a Telnet command, line bytes or silence past
  // answerDeadline (when given) tell a server that does not speak Telnet.
  template <typename Done>
  SystemError Negotiate(const Deadline& deadline, Done done,
                        const Deadline* answerDeadline = nullptr) {
    TelnetCodec::Bytes ignored;
    while (!done()) {
      ignored.clear();
      SystemError code = 0;
      const NetIo io = Receive(4096, &ignored, &code);
      if (answerDeadline && !codec.SawCommand() && !ignored.empty()) {
        mismatch = NetFailureCode(NetFailure::kNotTelnetServer);
        return mismatch;
      }
      if (io == NetIo::kDone) continue;
      if (io != NetIo::kWouldBlock) return code;
      const bool answerDue = answerDeadline && !codec.SawCommand();
      const Deadline& until =
          answerDue && answerDeadline->End() < deadline.End() ? *answerDeadline : deadline;
      SystemError failure = 0;
      const NetWait wait = socket->WaitReadable(until, cancel, &failure);
      if (wait == NetWait::kTimeout && &until == answerDeadline) {
        mismatch = NetFailureCode(NetFailure::kNotTelnetServer);
        return mismatch;
      }
      if (wait != NetWait::kReady) return NetWaitCode(wait, failure);
    }
    return 0;
  }

  // Sends bytes whole within the deadline, then receives until done() holds.
  template <typename Done>
  SystemError Exchange(const TelnetCodec::Bytes& bytes, const Deadline& deadline, Done done,
                       const Deadline* answerDeadline = nullptr) {
    size_t sent = 0;
    SystemError code = SendAll(bytes.data(), bytes.size(), deadline, cancel, &sent);
    if (code == 0 && sent < bytes.size()) code = NetFailureCode(NetFailure::kTimedOut);
    if (code != 0) return code;
    return Negotiate(deadline, done, answerDeadline);
  }
};

NetPort::NetPort(Impl* impl) : impl_(impl) {}

NetPort::~NetPort() {
  delete impl_;
}

NetPort* NetPort::Open(const char* path, uint32_t timeoutMs, OpenCancel* cancel,
                       SystemError* error) {
  auto fail = [&](SystemError code) -> NetPort* {
    if (error) *error = code;
    return nullptr;
  };
  const SystemError noMemory = NetFailureCode(NetFailure::kNoMemory);
  std::unique_ptr<Impl> impl;
  PortUrl url;
  try {
    if (!ParsePortUrl(path, &url)) return fail(NetFailureCode(NetFailure::kInvalidPath));
    impl.reset(new Impl);
  } catch (...) {
    return fail(noMemory);
  }
  if (cancel && cancel->Cancelled()) return fail(CancelledError());
  if (ReservedInvalid(url.host)) return fail(NetFailureCode(NetFailure::kUnknownHost));
  const Deadline deadline(timeoutMs);
  SystemError code = 0;
  impl->socket.reset(NetSocket::Connect(url, deadline, cancel, &code));
  if (!impl->socket) return fail(code);

  impl->telnet = url.scheme == PortScheme::kRfc2217;
  impl->openTimeoutMs = timeoutMs;
  impl->cancel = cancel;
  auto* port = new (std::nothrow) NetPort(impl.get());
  if (!port) return fail(noMemory);
  static_cast<void>(impl.release());  // the port owns it now
  if (port->impl_->telnet) {
    Impl& p = *port->impl_;
    try {
      TelnetCodec::Bytes opening;
      p.codec.AppendOpening(&opening);
      const Deadline answer(std::min(timeoutMs, kTelnetAnswerMs));
      code = p.Exchange(
          opening, deadline, [&] { return p.codec.ComPortState() != TelnetCodec::ComPort::kAsked; },
          &answer);
      // A server that declines the COM-PORT-OPTION cannot set the line.
      if (code == 0 && p.codec.ComPortState() == TelnetCodec::ComPort::kRefused) {
        code = NetFailureCode(NetFailure::kNoComPort);
      }
    } catch (...) {
      code = noMemory;
    }
    if (code != 0) {
      delete port;
      return fail(code);
    }
  }
  return port;
}

SystemError NetPort::GetSettings(LineSettings* settings) {
  if (!settings) return NetFailureCode(NetFailure::kInvalidValue);
  *settings = impl_->settings;
  return 0;
}

SystemError NetPort::ApplySettings(const LineSettings& settings) {
  Impl& p = *impl_;
  if (!p.telnet) {
    p.TakeSettings(settings);
    return 0;
  }
  try {
    TelnetCodec::Bytes request;
    TelnetCodec::AppendSettings(settings, &request);
    p.codec.ClearAcks();
    bool match = false;
    const SystemError code = p.Exchange(request, Deadline(p.openTimeoutMs),
                                        [&] { return p.codec.AcksComplete(settings, &match); });
    if (code != 0) return code;
    if (!match) return NetFailureCode(NetFailure::kInvalidValue);
  } catch (...) {
    return NetFailureCode(NetFailure::kNoMemory);
  }
  p.TakeSettings(settings);
  return 0;
}

SystemError NetPort::SetTimeouts(uint32_t readTotalMs, uint32_t writeTotalMs) {
  impl_->readTotalMs = readTotalMs;
  impl_->writeTotalMs = writeTotalMs;
  return 0;
}

SystemError NetPort::DiscardInput() {
  try {
    TelnetCodec::Bytes dropped;
    // Bounded: a server that sends without pause cannot hold the caller.
    for (int i = 0; i < 256; ++i) {
      dropped.clear();
      SystemError code = 0;
      const NetIo io = impl_->Receive(4096, &dropped, &code);
      if (io == NetIo::kWouldBlock) return 0;
      if (io != NetIo::kDone) return code;
    }
  } catch (...) {
    return NetFailureCode(NetFailure::kNoMemory);
  }
  return 0;
}

SystemError NetPort::ClearError() {
  if (impl_->mismatch) return impl_->mismatch;
  if (impl_->closed) return NetFailureCode(NetFailure::kClosed);
  return impl_->socket->Check();
}

bool NetPort::TakeNewConnection() {
  const bool fresh = impl_->fresh;
  impl_->fresh = false;
  return fresh;
}

bool NetPort::Read(void* buffer, uint32_t length, uint32_t* moved, SystemError* error) {
  Impl& p = *impl_;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // A total of 0 takes only what has already arrived; a read without limit
  // ends when the line is closed (the cancel).
  const Deadline deadline(p.readTotalMs);
  const OpenCancel* waitCancel = deadline.Infinite() ? p.cancel : nullptr;
  uint32_t got = 0;
  SystemError failure = 0;
  try {
    TelnetCodec::Bytes data;
    // Before the answer to the last write can have come, the read sleeps;
    // once bytes are under way it sleeps for all but the last of those still
    // due, then waits in the socket for the rest.
    bool slept = false;
    while (got < length) {
      data.clear();
      SystemError code = 0;
      const NetIo io = p.Receive(length - got, &data, &code);
      if (!data.empty()) {
        std::memcpy(bytes + got, data.data(), data.size());
        got += static_cast<uint32_t>(data.size());
      }
      if (io == NetIo::kDone) continue;
      if (io != NetIo::kWouldBlock) {
        failure = code;
        break;
      }
      if (deadline.Expired()) break;
      if (!slept) {
        slept = true;
        const auto now = Deadline::Clock::now();
        uint64_t ns = 0;
        if (got == 0 && now < p.answerNotBefore) {
          ns = static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(p.answerNotBefore - now)
                  .count());
        }
        const uint32_t due = length - got;
        if (due > 1) ns += (due - 1) * p.charNs;
        if (ns > kSleepAllowanceNs) {
          SleepFor(ns - kSleepAllowanceNs, deadline);
          continue;
        }
      }
      // Out of time: fewer bytes; a failed wait leaves its code.
      const NetWait wait = p.socket->WaitReadable(deadline, waitCancel, &failure);
      if (wait == NetWait::kCancelled) failure = CancelledError();
      if (wait != NetWait::kReady) break;
    }
  } catch (...) {
    failure = NetFailureCode(NetFailure::kNoMemory);
  }
  // A connection the server closed never brings the rest: the read fails,
  // so that it cannot pass for one that ran out of time.
  if (failure && (got == 0 || p.closed || p.mismatch)) {
    if (moved) *moved = 0;
    if (error) *error = failure;
    return false;
  }
  if (moved) *moved = got;
  return true;
}

bool NetPort::Write(const void* buffer, uint32_t length, uint32_t* moved, SystemError* error) {
  Impl& p = *impl_;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  p.fresh = false;
  if (p.mismatch || p.closed) {
    if (error) *error = p.mismatch ? p.mismatch : NetFailureCode(NetFailure::kClosed);
    return false;
  }
  // A total of 0 sets no limit; such a write ends when the line is closed
  // (the cancel) as well.
  const Deadline deadline(p.writeTotalMs ? p.writeTotalMs : kInfinite);
  const OpenCancel* waitCancel = deadline.Infinite() ? p.cancel : nullptr;
  size_t sent = 0;
  SystemError failure = 0;
  uint32_t lineBytes = 0;
  try {
    if (!p.telnet) {
      failure = p.SendAll(bytes, length, deadline, waitCancel, &sent);
      lineBytes = static_cast<uint32_t>(sent);
    } else {
      TelnetCodec::Bytes encoded;
      TelnetCodec::AppendEscaped(bytes, length, &encoded);
      failure = p.SendAll(encoded.data(), encoded.size(), deadline, waitCancel, &sent);
      // The line bytes whose encoding went out, whole or in part: a doubled
      // IAC cut after its first byte owes the second, which goes out ahead
      // of anything else, so that the byte counts as written.
      size_t at = 0;
      while (lineBytes < length && at < sent) {
        const size_t size = bytes[lineBytes] == TelnetCodec::kIac ? 2 : 1;
        if (at + size > sent) p.Owe(encoded.data() + sent, at + size - sent, true);
        at += size;
        ++lineBytes;
      }
    }
  } catch (...) {
    failure = NetFailureCode(NetFailure::kNoMemory);
  }
  if (lineBytes > 0) {
    p.answerNotBefore =
        Deadline::Clock::now() + std::chrono::nanoseconds((uint64_t{lineBytes} + 1) * p.charNs);
  }
  if (failure && lineBytes == 0) {
    if (moved) *moved = 0;
    if (error) *error = failure;
    return false;
  }
  if (moved) *moved = lineBytes;
  return true;
}

}  // namespace kiv::platform
