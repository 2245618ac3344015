// The network backend's system calls on Win32: a Winsock socket with
// TCP_NODELAY whose events (WSAEventSelect) are waited for beside the open's
// cancel event. A name is resolved on a helper thread of the open's cancel,
// so that the open's timeout and cancel bound the resolver too.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "Deadline.h"
#include "NetSocket.h"
#include "OpenCancel.h"
#include "PortUrl.h"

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

// Waits for the event (a socket's, or a lookup's), or for the cancel.
NetWait WaitFor(HANDLE event, const Deadline& deadline, const OpenCancel* cancel,
                SystemError* failure) {
  HANDLE handles[2] = {event, nullptr};
  DWORD count = 1;
  if (cancel) {
    if (cancel->Cancelled()) return NetWait::kCancelled;
    handles[1] = reinterpret_cast<HANDLE>(cancel->Handle());
    count = 2;
  }
  const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, WaitMs(deadline));
  if (cancel && cancel->Cancelled()) return NetWait::kCancelled;
  if (r == WAIT_OBJECT_0) return NetWait::kReady;
  if (r == WAIT_TIMEOUT) return NetWait::kTimeout;
  if (r == WAIT_OBJECT_0 + 1) return NetWait::kCancelled;
  *failure = ::GetLastError();
  return NetWait::kFailed;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list) ::freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One lookup on its helper thread, which owns a reference, so that a lookup
// given up on (timeout, cancel) ends on its own; the cancel joins it.
struct Lookup {
  std::mutex guard;
  AddrList result;
  int code = WSATRY_AGAIN;
  HANDLE done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Lookup() {
    if (done) ::CloseHandle(done);
  }
};

SystemError Resolve(const PortUrl& url, const Deadline& deadline, OpenCancel* cancel,
                    AddrList* out) {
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
  hints.ai_flags = 0;
  if (!cancel) {
    const int code = ::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &list);
    if (code != 0) return static_cast<SystemError>(code);
    out->reset(list);
    return 0;
  }
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done) return ::GetLastError();
  SystemError refused = 0;
  const bool started = cancel->StartHelper(
      [lookup, host = url.host, service, hints] {
        addrinfo* found = nullptr;
        const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard<std::mutex> lock(lookup->guard);
        lookup->result.reset(found);
        lookup->code = code;
        ::SetEvent(lookup->done);
      },
      &refused);
  if (!started) return refused;
  SystemError failure = 0;
  const NetWait wait = WaitFor(lookup->done, deadline, cancel, &failure);
  if (wait != NetWait::kReady) {
    cancel->NoteAbandoned();
    return NetWaitCode(wait, failure);
  }
  std::lock_guard<std::mutex> lock(lookup->guard);
  if (lookup->code != 0) return static_cast<SystemError>(lookup->code);
  *out = std::move(lookup->result);
  return 0;
}

}  // namespace

SystemError NetFailureCode(NetFailure failure) {
  switch (failure) {
    case NetFailure::kClosed: return WSAECONNRESET;
    case NetFailure::kTimedOut: return WSAETIMEDOUT;
    case NetFailure::kNoMemory: return ERROR_NOT_ENOUGH_MEMORY;
    case NetFailure::kInvalidPath: return ERROR_INVALID_NAME;
    case NetFailure::kNoComPort: return WSAEPROTONOSUPPORT;
    case NetFailure::kUnknownHost: return WSAHOST_NOT_FOUND;
    case NetFailure::kBusy: return WSATRY_AGAIN;
    // Application codes carry bit 29; no system code does.
    case NetFailure::kNotTelnetServer: return 0x20004B01u;
    case NetFailure::kTelnetServer: return 0x20004B02u;
    default: return ERROR_INVALID_PARAMETER;
  }
}

struct NetSocket::Impl {
  SOCKET fd = INVALID_SOCKET;
  WSAEVENT event = WSA_INVALID_EVENT;  // the socket's network events

  ~Impl() {
    CloseSocket();
    if (event != WSA_INVALID_EVENT) ::WSACloseEvent(event);
  }

  // Waits for the socket's next network event; clears the event.
  NetWait WaitSocket(const Deadline& deadline, const OpenCancel* cancel, SystemError* failure,
                     WSANETWORKEVENTS* events = nullptr) {
    const NetWait wait = WaitFor(event, deadline, cancel, failure);
    if (wait != NetWait::kReady) return wait;
    WSANETWORKEVENTS happened{};
    if (::WSAEnumNetworkEvents(fd, event, &happened) != 0) {
      *failure = static_cast<SystemError>(::WSAGetLastError());
      return NetWait::kFailed;
    }
    if (events) *events = happened;
    return NetWait::kReady;
  }

  // Connects to one address within the deadline; 0 or the code.
  SystemError Connect(const addrinfo& address, const Deadline& deadline, const OpenCancel* cancel) {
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
      const NetWait wait = WaitSocket(deadline, cancel, &failure, &events);
      if (wait != NetWait::kReady) return NetWaitCode(wait, failure);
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

NetSocket::NetSocket(Impl* impl) : impl_(impl) {}

NetSocket::~NetSocket() {
  delete impl_;
}

NetSocket* NetSocket::Connect(const PortUrl& url, const Deadline& deadline, OpenCancel* cancel,
                              SystemError* error) {
  SystemError code = StartWinsock();
  if (code != 0) {
    *error = code;
    return nullptr;
  }
  auto* impl = new (std::nothrow) Impl;
  auto* socket = impl ? new (std::nothrow) NetSocket(impl) : nullptr;
  if (!socket) {
    delete impl;
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  AddrList addresses;
  code = Resolve(url, deadline, cancel, &addresses);
  if (code == 0) {
    code = WSAEHOSTUNREACH;
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
      code = impl->Connect(*a, deadline, cancel);
      if (code == 0) break;
      impl->CloseSocket();
      if (code == WSAETIMEDOUT || code == CancelledError()) break;
    }
  }
  if (code != 0) {
    delete socket;
    *error = code;
    return nullptr;
  }
  return socket;
}

NetIo NetSocket::Send(const uint8_t* bytes, size_t length, size_t* sent, SystemError* error) {
  const int n =
      ::send(impl_->fd, reinterpret_cast<const char*>(bytes), static_cast<int>(length), 0);
  if (n > 0) {
    *sent = static_cast<size_t>(n);
    return NetIo::kDone;
  }
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return NetIo::kWouldBlock;
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN) {
    *error = WSAECONNRESET;
    return NetIo::kClosed;
  }
  *error = static_cast<SystemError>(code);
  return NetIo::kFailed;
}

NetIo NetSocket::Receive(uint8_t* buffer, size_t capacity, size_t* got, SystemError* error) {
  const int n = ::recv(impl_->fd, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return NetIo::kDone;
  }
  if (n == 0) {
    *error = WSAECONNRESET;
    return NetIo::kClosed;
  }
  const int code = ::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return NetIo::kWouldBlock;
  if (code == WSAECONNRESET || code == WSAECONNABORTED) {
    *error = WSAECONNRESET;
    return NetIo::kClosed;
  }
  *error = static_cast<SystemError>(code);
  return NetIo::kFailed;
}

// Every network event of the socket wakes either wait; the caller tries again.
NetWait NetSocket::WaitReadable(const Deadline& deadline, const OpenCancel* cancel,
                                SystemError* failure) {
  return impl_->WaitSocket(deadline, cancel, failure);
}

NetWait NetSocket::WaitWritable(const Deadline& deadline, const OpenCancel* cancel,
                                SystemError* failure) {
  return impl_->WaitSocket(deadline, cancel, failure);
}

SystemError NetSocket::Check() {
  // An orderly close by the server leaves no socket error: a peek tells it
  // (0 bytes), without taking a byte or a network event from the reads.
  char byte = 0;
  const int n = ::recv(impl_->fd, &byte, 1, MSG_PEEK);
  if (n == 0) return WSAECONNRESET;
  if (n < 0) {
    const int code = ::WSAGetLastError();
    if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN)
      return WSAECONNRESET;
    if (code != WSAEWOULDBLOCK) return static_cast<SystemError>(code);
  }
  int soError = 0;
  int length = sizeof soError;
  if (::getsockopt(impl_->fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) !=
      0) {
    return static_cast<SystemError>(::WSAGetLastError());
  }
  return static_cast<SystemError>(soError);
}

}  // namespace kiv::platform
