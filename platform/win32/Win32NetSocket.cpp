// The network backend on Win32: a Winsock socket with TCP_NODELAY whose events
// (WSAEventSelect) are waited for beside the open's cancel event. A name is
// resolved on a helper thread, so that the open's timeout and cancel bound the
// resolver too.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "Deadline.h"
#include "NetPort.h"
#include "OpenCancel.h"
#include "PortUrl.h"
#include "TelnetCodec.h"

namespace kiv::platform {

namespace {

// Winsock for the life of the process.
SystemError StartWinsock() {
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return static_cast<SystemError>(started);
}

DWORD WaitMs(const Deadline& deadline) {
  return deadline.Infinite() ? WSA_INFINITE : deadline.RemainingMs();
}

enum class Wait { kReady, kTimeout, kCancelled, kFailed };

// Waits for the event (a socket's, or a lookup's), or for the cancel.
Wait WaitFor(HANDLE event, const Deadline& deadline, const OpenCancel* cancel,
             SystemError* failure) {
  HANDLE handles[2] = {event, nullptr};
  DWORD count = 1;
  if (cancel) {
    if (cancel->Cancelled()) return Wait::kCancelled;
    handles[1] = reinterpret_cast<HANDLE>(cancel->Handle());
    count = 2;
  }
  const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, WaitMs(deadline));
  if (cancel && cancel->Cancelled()) return Wait::kCancelled;
  if (r == WAIT_OBJECT_0) return Wait::kReady;
  if (r == WAIT_TIMEOUT) return Wait::kTimeout;
  if (r == WAIT_OBJECT_0 + 1) return Wait::kCancelled;
  *failure = ::GetLastError();
  return Wait::kFailed;
}

SystemError WaitError(Wait wait, SystemError failure) {
  switch (wait) {
    case Wait::kTimeout: return WSAETIMEDOUT;
    case Wait::kCancelled: return CancelledError();
    default: return failure;
  }
}

// Names under .invalid never resolve: answered without a lookup.
bool ReservedInvalid(const std::string& host) {
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "invalid" ||
         (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list) ::freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One lookup on its helper thread, which owns a reference, so that a lookup
// given up on (timeout, cancel) ends on its own.
struct Lookup {
  std::mutex guard;
  AddrList result;
  int code = WSATRY_AGAIN;
  HANDLE done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Lookup() {
    if (done) ::CloseHandle(done);
  }
};

SystemError Resolve(const PortUrl& url, const Deadline& deadline, const OpenCancel* cancel,
                    AddrList* out) {
  if (ReservedInvalid(url.host)) return WSAHOST_NOT_FOUND;
  const std::string service = std::to_string(url.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &list) == 0) {
    out->reset(list);
    return 0;
  }
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done) return ::GetLastError();
  hints.ai_flags = 0;
  try {
    std::thread([lookup, host = url.host, service, hints] {
      addrinfo* found = nullptr;
      const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      std::lock_guard<std::mutex> lock(lookup->guard);
      lookup->result.reset(found);
      lookup->code = code;
      ::SetEvent(lookup->done);
    }).detach();
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  SystemError failure = 0;
  const Wait wait = WaitFor(lookup->done, deadline, cancel, &failure);
  if (wait != Wait::kReady) return WaitError(wait, failure);
  std::lock_guard<std::mutex> lock(lookup->guard);
  if (lookup->code != 0) return static_cast<SystemError>(lookup->code);
  *out = std::move(lookup->result);
  return 0;
}

}  // namespace

struct NetPort::Impl {
  SOCKET fd = INVALID_SOCKET;
  WSAEVENT event = WSA_INVALID_EVENT;  // the socket's network events
  bool telnet = false;
  TelnetCodec codec;
  uint32_t readTotalMs = 0;
  uint32_t writeTotalMs = 0;
  uint32_t openTimeoutMs = 0;
  const OpenCancel* cancel = nullptr;  // outlives the port; used while it is set up
  LineSettings settings;
  bool closed = false;  // the server closed the connection

  ~Impl() {
    if (fd != INVALID_SOCKET) ::closesocket(fd);
    if (event != WSA_INVALID_EVENT) ::WSACloseEvent(event);
  }

  // Waits for the socket's next network event; clears the event.
  Wait WaitSocket(const Deadline& deadline, const OpenCancel* waitCancel, SystemError* failure,
                  WSANETWORKEVENTS* events = nullptr) {
    const Wait wait = WaitFor(event, deadline, waitCancel, failure);
    if (wait != Wait::kReady) return wait;
    WSANETWORKEVENTS happened{};
    if (::WSAEnumNetworkEvents(fd, event, &happened) != 0) {
      *failure = static_cast<SystemError>(::WSAGetLastError());
      return Wait::kFailed;
    }
    if (events) *events = happened;
    return Wait::kReady;
  }

  SystemError SendAll(const uint8_t* bytes, size_t length, const Deadline& deadline,
                      const OpenCancel* waitCancel, size_t* sent) {
    size_t done = 0;
    SystemError failure = 0;
    while (done < length) {
      const int n = ::send(fd, reinterpret_cast<const char*>(bytes + done),
                           static_cast<int>(length - done), 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int code = ::WSAGetLastError();
      if (code != WSAEWOULDBLOCK) {
        failure = static_cast<SystemError>(code);
        if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN) {
          failure = WSAECONNRESET;
          closed = true;
        }
        break;
      }
      const Wait wait = WaitSocket(deadline, waitCancel, &failure);
      if (wait == Wait::kTimeout) break;
      if (wait != Wait::kReady) {
        failure = WaitError(wait, failure);
        break;
      }
    }
    if (sent) *sent = done;
    return failure;
  }

  // As the POSIX backend's: 0, WSAEWOULDBLOCK when nothing is there, or the
  // code (WSAECONNRESET once the server closed).
  SystemError Receive(size_t want, TelnetCodec::Bytes* data) {
    if (closed) return WSAECONNRESET;
    char buffer[4096];
    const int take = static_cast<int>(std::min(want, sizeof buffer));
    const int n = ::recv(fd, buffer, take, 0);
    if (n == 0) {
      closed = true;
      return WSAECONNRESET;
    }
    if (n < 0) {
      const int code = ::WSAGetLastError();
      if (code == WSAEWOULDBLOCK) return WSAEWOULDBLOCK;
      if (code == WSAECONNRESET || code == WSAECONNABORTED) {
        closed = true;
        return WSAECONNRESET;
      }
      return static_cast<SystemError>(code);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    if (!telnet) {
      data->reserve(data->size() + static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) data->push_back(bytes[i]);
      return 0;
    }
    TelnetCodec::Bytes reply;
    codec.Decode(bytes, static_cast<size_t>(n), data, &reply);
    if (!reply.empty()) {
      const Deadline now(0);
      size_t sent = 0;
      SendAll(reply.data(), reply.size(), now, nullptr, &sent);
    }
    return 0;
  }

  template <typename Done>
  SystemError Negotiate(const Deadline& deadline, Done done) {
    TelnetCodec::Bytes ignored;
    while (!done()) {
      ignored.clear();
      const SystemError r = Receive(4096, &ignored);
      if (r == 0) continue;
      if (r != WSAEWOULDBLOCK) return r;
      SystemError failure = 0;
      const Wait wait = WaitSocket(deadline, cancel, &failure);
      if (wait != Wait::kReady) return WaitError(wait, failure);
    }
    return 0;
  }

  // Connects to one address within the deadline; 0 or the code.
  SystemError Connect(const addrinfo& address, const Deadline& deadline) {
    fd = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (fd == INVALID_SOCKET) return static_cast<SystemError>(::WSAGetLastError());
    if (event == WSA_INVALID_EVENT) event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT) return static_cast<SystemError>(::WSAGetLastError());
    // Makes the socket non-blocking and signals the event on these.
    if (::WSAEventSelect(fd, event, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
      return static_cast<SystemError>(::WSAGetLastError());
    }
    const BOOL one = TRUE;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (::connect(fd, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return 0;
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return static_cast<SystemError>(code);
    for (;;) {
      SystemError failure = 0;
      WSANETWORKEVENTS events{};
      const Wait wait = WaitSocket(deadline, cancel, &failure, &events);
      if (wait != Wait::kReady) return WaitError(wait, failure);
      if (events.lNetworkEvents & FD_CONNECT) {
        return static_cast<SystemError>(events.iErrorCode[FD_CONNECT_BIT]);
      }
    }
  }

  void CloseSocket() {
    if (fd != INVALID_SOCKET) ::closesocket(fd);
    fd = INVALID_SOCKET;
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
  SystemError code = StartWinsock();
  if (code != 0) return fail(code);
  std::unique_ptr<Impl> impl;
  PortUrl url;
  try {
    if (!ParsePortUrl(path, &url)) return fail(ERROR_INVALID_NAME);
    impl.reset(new Impl);
  } catch (...) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (cancel && cancel->Cancelled()) return fail(CancelledError());
  impl->cancel = cancel;
  const Deadline deadline(timeoutMs);
  AddrList addresses;
  code = Resolve(url, deadline, cancel, &addresses);
  if (code != 0) return fail(code);
  code = WSAEHOSTUNREACH;
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    code = impl->Connect(*a, deadline);
    if (code == 0) break;
    impl->CloseSocket();
    if (code == WSAETIMEDOUT || code == CancelledError()) break;
  }
  if (code != 0) return fail(code);

  impl->telnet = url.scheme == PortScheme::kRfc2217;
  impl->openTimeoutMs = timeoutMs;
  auto* port = new (std::nothrow) NetPort(impl.get());
  if (!port) return fail(ERROR_NOT_ENOUGH_MEMORY);
  static_cast<void>(impl.release());  // the port owns it now
  if (port->impl_->telnet) {
    Impl& p = *port->impl_;
    try {
      TelnetCodec::Bytes opening;
      p.codec.AppendOpening(&opening);
      size_t sent = 0;
      code = p.SendAll(opening.data(), opening.size(), deadline, cancel, &sent);
      if (code == 0 && sent < opening.size()) code = WSAETIMEDOUT;
      if (code == 0) {
        code = p.Negotiate(deadline,
                           [&] { return p.codec.ComPortState() != TelnetCodec::ComPort::kAsked; });
      }
      if (code == 0 && p.codec.ComPortState() == TelnetCodec::ComPort::kRefused) {
        code = WSAEPROTONOSUPPORT;
      }
    } catch (...) {
      code = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code != 0) {
      delete port;
      return fail(code);
    }
  }
  return port;
}

SystemError NetPort::GetSettings(LineSettings* settings) {
  if (!settings) return ERROR_INVALID_PARAMETER;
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
    const Deadline deadline(p.openTimeoutMs);
    size_t sent = 0;
    SystemError code = p.SendAll(request.data(), request.size(), deadline, p.cancel, &sent);
    if (code == 0 && sent < request.size()) code = WSAETIMEDOUT;
    if (code != 0) return code;
    bool match = false;
    code = p.Negotiate(deadline, [&] { return p.codec.AcksComplete(settings, &match); });
    if (code != 0) return code;
    if (!match) return ERROR_INVALID_PARAMETER;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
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
    for (int i = 0; i < 256; ++i) {
      dropped.clear();
      const SystemError r = impl_->Receive(4096, &dropped);
      if (r == WSAEWOULDBLOCK) return 0;
      if (r != 0) return r;
    }
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

SystemError NetPort::ClearError() {
  if (impl_->closed) return WSAECONNRESET;
  int soError = 0;
  int length = sizeof soError;
  if (::getsockopt(impl_->fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) !=
      0) {
    return static_cast<SystemError>(::WSAGetLastError());
  }
  return static_cast<SystemError>(soError);
}

bool NetPort::Read(void* buffer, uint32_t length, uint32_t* moved, SystemError* error) {
  Impl& p = *impl_;
  auto* bytes = static_cast<uint8_t*>(buffer);
  const Deadline deadline(p.readTotalMs);
  uint32_t got = 0;
  SystemError failure = 0;
  try {
    TelnetCodec::Bytes data;
    while (got < length) {
      data.clear();
      const SystemError r = p.Receive(length - got, &data);
      if (!data.empty()) {
        std::memcpy(bytes + got, data.data(), data.size());
        got += static_cast<uint32_t>(data.size());
      }
      if (r == 0) continue;
      if (r != WSAEWOULDBLOCK) {
        failure = r;
        break;
      }
      const Wait wait = p.WaitSocket(deadline, nullptr, &failure);
      if (wait != Wait::kReady) break;
    }
  } catch (...) {
    failure = ERROR_NOT_ENOUGH_MEMORY;
  }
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
    if (error) *error = WSAECONNRESET;
    return false;
  }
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
      size_t at = 0;
      while (lineBytes < length) {
        const size_t size = bytes[lineBytes] == TelnetCodec::kIac ? 2 : 1;
        if (at + size > sent) break;
        at += size;
        ++lineBytes;
      }
    }
  } catch (...) {
    failure = ERROR_NOT_ENOUGH_MEMORY;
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
