// The network backend on POSIX: a non-blocking TCP socket with TCP_NODELAY
// (a frame is a few bytes that wait for an answer: no coalescing), every wait
// in poll() beside the open's cancel. A name is resolved on a helper thread,
// so that the open's timeout and cancel bound the resolver too.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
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
#include "PosixResolveError.h"
#include "TelnetCodec.h"

namespace kiv::platform {

namespace {

int PollMs(const Deadline& deadline) {
  if (deadline.Infinite()) return -1;
  const uint32_t ms = deadline.RemainingMs();
  return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

enum class Wait { kReady, kTimeout, kCancelled, kFailed };

// Waits for events on fd, or for the cancel; EINTR restarts with the time left.
Wait WaitFor(int fd, short events, const Deadline& deadline, const OpenCancel* cancel,
             short* revents, SystemError* failure) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (cancel) {
      if (cancel->Cancelled()) return Wait::kCancelled;
      p[1].fd = static_cast<int>(cancel->Handle());
      count = 2;
    }
    const int r = ::poll(p, count, PollMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      *failure = errno;
      return Wait::kFailed;
    }
    if (cancel && cancel->Cancelled()) return Wait::kCancelled;
    if (r == 0 || (p[0].revents == 0 && deadline.Expired())) return Wait::kTimeout;
    if (p[0].revents == 0) continue;
    if (revents) *revents = p[0].revents;
    return Wait::kReady;
  }
}

SystemError WaitError(Wait wait, SystemError failure) {
  switch (wait) {
    case Wait::kTimeout: return ETIMEDOUT;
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

// One lookup on its helper thread. The thread owns a reference, so that a
// lookup given up on (timeout, cancel) ends on its own.
struct Lookup {
  std::mutex guard;
  AddrList result;
  int code = EAI_AGAIN;
  int savedErrno = 0;
  int done[2] = {-1, -1};
  ~Lookup() {
    if (done[0] >= 0) ::close(done[0]);
    if (done[1] >= 0) ::close(done[1]);
  }
};

SystemError Resolve(const PortUrl& url, const Deadline& deadline, const OpenCancel* cancel,
                    AddrList* out) {
  if (ReservedInvalid(url.host)) return ResolveError(EAI_NONAME, 0);
  const std::string service = std::to_string(url.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &list) == 0) {
    out->reset(list);
    return 0;
  }

  auto lookup = std::make_shared<Lookup>();
  if (::pipe2(lookup->done, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  try {
    std::thread([lookup, host = url.host, service, hints] {
      addrinfo* found = nullptr;
      const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      const int saved = errno;
      std::lock_guard<std::mutex> lock(lookup->guard);
      lookup->result.reset(found);
      lookup->code = code;
      lookup->savedErrno = saved;
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(lookup->done[1], &byte, 1);
    }).detach();
  } catch (...) {
    return EAGAIN;
  }
  SystemError failure = 0;
  const Wait wait = WaitFor(lookup->done[0], POLLIN, deadline, cancel, nullptr, &failure);
  if (wait != Wait::kReady) return WaitError(wait, failure);
  std::lock_guard<std::mutex> lock(lookup->guard);
  if (lookup->code != 0) return ResolveError(lookup->code, lookup->savedErrno);
  *out = std::move(lookup->result);
  return 0;
}

// Connects to one address; the socket, or -1 with the code.
int ConnectOne(const addrinfo& address, const Deadline& deadline, const OpenCancel* cancel,
               SystemError* error) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int r = ::connect(fd, address.ai_addr, address.ai_addrlen);
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  if (r != 0) {
    SystemError failure = 0;
    const Wait wait = WaitFor(fd, POLLOUT, deadline, cancel, nullptr, &failure);
    if (wait != Wait::kReady) {
      *error = WaitError(wait, failure);
      ::close(fd);
      return -1;
    }
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
    if (soError != 0) {
      *error = static_cast<SystemError>(soError);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

struct NetPort::Impl {
  int fd = -1;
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
      const ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        failure = errno;
        // Writing to a connection the server closed: told as the reads tell it.
        if (failure == EPIPE) failure = ECONNRESET;
        if (failure == ECONNRESET) closed = true;
        break;
      }
      const Wait wait = WaitFor(fd, POLLOUT, deadline, waitCancel, nullptr, &failure);
      if (wait == Wait::kTimeout) break;  // fewer bytes: out of time
      if (wait != Wait::kReady) {
        failure = WaitError(wait, failure);
        break;
      }
    }
    if (sent) *sent = done;
    return failure;
  }

  // Takes what the socket holds, up to want line bytes, into data. 0, EAGAIN
  // when nothing is there, or the code (ECONNRESET once the server closed).
  SystemError Receive(size_t want, TelnetCodec::Bytes* data) {
    if (closed) return ECONNRESET;
    uint8_t buffer[4096];
    // Telnet never makes more line bytes than it received, so a read never
    // takes bytes beyond the ones asked for.
    const size_t take = std::min(want, sizeof buffer);
    ssize_t n;
    do {
      n = ::recv(fd, buffer, take, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      closed = true;
      return ECONNRESET;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
      if (errno == ECONNRESET || errno == EPIPE) closed = true;
      return errno;
    }
    if (!telnet) {
      data->reserve(data->size() + static_cast<size_t>(n));
      for (ssize_t i = 0; i < n; ++i) data->push_back(buffer[i]);
      return 0;
    }
    TelnetCodec::Bytes reply;
    codec.Decode(buffer, static_cast<size_t>(n), data, &reply);
    if (!reply.empty()) {
      // Answers to the server's negotiation are a few bytes: the socket's
      // buffer has room for them; what it cannot take now is dropped.
      const Deadline now(0);
      size_t sent = 0;
      SendAll(reply.data(), reply.size(), now, nullptr, &sent);
    }
    return 0;
  }

  // Receives and decodes until done() holds, within the deadline.
  template <typename Done>
  SystemError Negotiate(const Deadline& deadline, Done done) {
    TelnetCodec::Bytes ignored;
    while (!done()) {
      ignored.clear();
      const SystemError r = Receive(4096, &ignored);
      if (r == 0) continue;
      if (r != EAGAIN) return r;
      SystemError failure = 0;
      const Wait wait = WaitFor(fd, POLLIN, deadline, cancel, nullptr, &failure);
      if (wait != Wait::kReady) return WaitError(wait, failure);
    }
    return 0;
  }
};

NetPort::NetPort(Impl* impl) : impl_(impl) {}

NetPort::~NetPort() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  delete impl_;
}

NetPort* NetPort::Open(const char* path, uint32_t timeoutMs, OpenCancel* cancel,
                       SystemError* error) {
  auto fail = [&](SystemError code) -> NetPort* {
    if (error) *error = code;
    return nullptr;
  };
  std::unique_ptr<Impl> impl;
  PortUrl url;
  try {
    if (!ParsePortUrl(path, &url)) return fail(EINVAL);
    impl.reset(new Impl);
  } catch (...) {
    return fail(ENOMEM);
  }
  if (cancel && cancel->Cancelled()) return fail(CancelledError());
  const Deadline deadline(timeoutMs);
  AddrList addresses;
  SystemError code = Resolve(url, deadline, cancel, &addresses);
  if (code != 0) return fail(code);
  int fd = -1;
  code = EHOSTUNREACH;
  for (const addrinfo* a = addresses.get(); a && fd < 0; a = a->ai_next) {
    fd = ConnectOne(*a, deadline, cancel, &code);
    if (code == ETIMEDOUT || code == CancelledError()) break;
  }
  if (fd < 0) return fail(code);

  impl->fd = fd;
  impl->telnet = url.scheme == PortScheme::kRfc2217;
  impl->openTimeoutMs = timeoutMs;
  impl->cancel = cancel;
  auto* port = new (std::nothrow) NetPort(impl.get());
  if (!port) {
    ::close(fd);
    return fail(ENOMEM);
  }
  static_cast<void>(impl.release());  // the port owns it now
  if (port->impl_->telnet) {
    Impl& p = *port->impl_;
    try {
      TelnetCodec::Bytes opening;
      p.codec.AppendOpening(&opening);
      size_t sent = 0;
      code = p.SendAll(opening.data(), opening.size(), deadline, cancel, &sent);
      if (code == 0 && sent < opening.size()) code = ETIMEDOUT;
      if (code == 0) {
        code = p.Negotiate(deadline,
                           [&] { return p.codec.ComPortState() != TelnetCodec::ComPort::kAsked; });
      }
      // A server that declines the COM-PORT-OPTION cannot set the line.
      if (code == 0 && p.codec.ComPortState() == TelnetCodec::ComPort::kRefused) {
        code = EPROTONOSUPPORT;
      }
    } catch (...) {
      code = ENOMEM;
    }
    if (code != 0) {
      delete port;
      return fail(code);
    }
  }
  return port;
}

SystemError NetPort::GetSettings(LineSettings* settings) {
  if (!settings) return EINVAL;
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
    if (code == 0 && sent < request.size()) code = ETIMEDOUT;
    if (code != 0) return code;
    bool match = false;
    code = p.Negotiate(deadline, [&] { return p.codec.AcksComplete(settings, &match); });
    if (code != 0) return code;
    if (!match) return EINVAL;
  } catch (...) {
    return ENOMEM;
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
      const SystemError r = impl_->Receive(4096, &dropped);
      if (r == EAGAIN) return 0;
      if (r != 0) return r;
    }
  } catch (...) {
    return ENOMEM;
  }
  return 0;
}

SystemError NetPort::ClearError() {
  if (impl_->closed) return ECONNRESET;
  pollfd p{impl_->fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return errno;
  if (p.revents & POLLNVAL) return EBADF;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) {
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(impl_->fd, SOL_SOCKET, SO_ERROR, &soError, &length);
    return soError != 0 ? static_cast<SystemError>(soError) : ECONNRESET;
  }
  return 0;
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
      const SystemError r = p.Receive(length - got, &data);
      if (!data.empty()) {
        std::memcpy(bytes + got, data.data(), data.size());
        got += static_cast<uint32_t>(data.size());
      }
      if (r == 0) continue;
      if (r != EAGAIN) {
        failure = r;
        break;
      }
      const Wait wait = WaitFor(p.fd, POLLIN, deadline, nullptr, nullptr, &failure);
      if (wait == Wait::kTimeout) break;
      if (wait == Wait::kFailed) break;
    }
  } catch (...) {
    failure = ENOMEM;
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
    if (error) *error = ECONNRESET;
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
    failure = ENOMEM;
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
