// The network port over the backend's NetSocket: the timed reads and writes
// of a port, and for rfc2217:// the Telnet of TelnetCodec (IAC escaped both
// ways, the COM-PORT-OPTION negotiated at open, the line settings sent and
// their acknowledgements awaited).
#include "NetPort.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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

}  // namespace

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
  const OpenCancel* cancel = nullptr;  // outlives the port; used while it is set up
  LineSettings settings;
  // The server closed the connection: every later operation fails.
  bool closed = false;

  // Sends all of bytes within the deadline; 0 or the code, *sent the count.
  SystemError SendAll(const uint8_t* bytes, size_t length, const Deadline& deadline,
                      const OpenCancel* waitCancel, size_t* sent) {
    size_t done = 0;
    SystemError failure = 0;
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
    if (closed) {
      *error = NetFailureCode(NetFailure::kClosed);
      return NetIo::kClosed;
    }
    uint8_t buffer[4096];
    // Telnet never makes more line bytes than it received, so a read never
    // takes bytes beyond the ones asked for.
    const size_t take = std::min(want, sizeof buffer);
    size_t n = 0;
    const NetIo io = socket->Receive(buffer, take, &n, error);
    if (io == NetIo::kClosed) closed = true;
    if (io != NetIo::kDone) return io;
    if (!telnet) {
      data->insert(data->end(), buffer, buffer + n);
      return io;
    }
    TelnetCodec::Bytes reply;
    codec.Decode(buffer, n, data, &reply);
    if (!reply.empty()) {
      // Answers to the server's negotiation are a few bytes: the socket's
      // buffer has room for them; what it cannot take now is dropped.
      const Deadline now(0);
      size_t sent = 0;
      SendAll(reply.data(), reply.size(), now, nullptr, &sent);
    }
    return io;
  }

  // Receives and decodes until done() holds, within the deadline.
  template <typename Done>
  SystemError Negotiate(const Deadline& deadline, Done done) {
    TelnetCodec::Bytes ignored;
    while (!done()) {
      ignored.clear();
      SystemError code = 0;
      const NetIo io = Receive(4096, &ignored, &code);
      if (io == NetIo::kDone) continue;
      if (io != NetIo::kWouldBlock) return code;
      SystemError failure = 0;
      const NetWait wait = socket->WaitReadable(deadline, cancel, &failure);
      if (wait != NetWait::kReady) return NetWaitCode(wait, failure);
    }
    return 0;
  }

  // Sends bytes whole within the deadline, then receives until done() holds.
  template <typename Done>
  SystemError Exchange(const TelnetCodec::Bytes& bytes, const Deadline& deadline, Done done) {
    size_t sent = 0;
    SystemError code = SendAll(bytes.data(), bytes.size(), deadline, cancel, &sent);
    if (code == 0 && sent < bytes.size()) code = NetFailureCode(NetFailure::kTimedOut);
    if (code != 0) return code;
    return Negotiate(deadline, done);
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
      code = p.Exchange(opening, deadline,
                        [&] { return p.codec.ComPortState() != TelnetCodec::ComPort::kAsked; });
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
    p.settings = settings;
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
  p.settings = settings;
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
  if (impl_->closed) return NetFailureCode(NetFailure::kClosed);
  return impl_->socket->Check();
}

bool NetPort::Read(void* buffer, uint32_t length, uint32_t* moved, SystemError* error) {
  Impl& p = *impl_;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // A total of 0 takes only what has already arrived.
  const Deadline deadline(p.readTotalMs);
  uint32_t got = 0;
  SystemError failure = 0;
  try {
    TelnetCodec::Bytes data;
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
      // Out of time: fewer bytes; a failed wait leaves its code.
      if (p.socket->WaitReadable(deadline, nullptr, &failure) != NetWait::kReady) break;
    }
  } catch (...) {
    failure = NetFailureCode(NetFailure::kNoMemory);
  }
  // A connection the server closed never brings the rest: the read fails,
  // so that it cannot pass for one that ran out of time.
  if (failure && (got == 0 || p.closed)) {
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
  if (p.closed) {
    if (error) *error = NetFailureCode(NetFailure::kClosed);
    return false;
  }
  // A total of 0 sets no limit.
  const Deadline deadline(p.writeTotalMs ? p.writeTotalMs : kInfinite);
  size_t sent = 0;
  SystemError failure = 0;
  uint32_t lineBytes = 0;
  try {
    if (!p.telnet) {
      failure = p.SendAll(bytes, length, deadline, nullptr, &sent);
      lineBytes = static_cast<uint32_t>(sent);
    } else {
      TelnetCodec::Bytes encoded;
      TelnetCodec::AppendEscaped(bytes, length, &encoded);
      failure = p.SendAll(encoded.data(), encoded.size(), deadline, nullptr, &sent);
      // The line bytes whose encoding went out whole.
      size_t at = 0;
      while (lineBytes < length) {
        const size_t size = bytes[lineBytes] == TelnetCodec::kIac ? 2 : 1;
        if (at + size > sent) break;
        at += size;
        ++lineBytes;
      }
    }
  } catch (...) {
    failure = NetFailureCode(NetFailure::kNoMemory);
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
