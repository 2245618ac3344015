// The network backend's system calls on POSIX: a non-blocking TCP socket
// with TCP_NODELAY, every wait in poll() beside the open's cancel. A name is
// resolved on a helper thread of the open's cancel, so that the open's
// timeout and cancel bound the resolver too.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "Deadline.h"
#include "NetSocket.h"
#include "OpenCancel.h"
#include "PortUrl.h"
#include "PosixResolveError.h"

namespace kiv::platform {

namespace {

// poll() takes its timeout as an int and waits without end on a negative one. A plain cast of
// 3000000000 ms would come out negative, so anything above INT_MAX is cut to INT_MAX.
int PollMs(const Deadline& deadline) {
  if (deadline.Infinite()) return -1;
  const uint32_t ms = deadline.RemainingMs();
  return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Waits for events on fd, or for the cancel; EINTR restarts with the time left.
// The cancel's descriptor is readable only while it is cancelled (OpenCancel
// raises both together), so a wake-up by it always ends the wait.
NetWait WaitFor(int fd, short events, const Deadline& deadline, const OpenCancel* cancel,
                SystemError* failure) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    if (cancel) {
      // Asked before every poll(), so that an open cancelled earlier does not begin another wait.
      if (cancel->Cancelled()) return NetWait::kCancelled;
      p[1].fd = static_cast<int>(cancel->Handle());
      count = 2;
    }
    const int r = ::poll(p, count, PollMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      *failure = errno;
      return NetWait::kFailed;
    }
    // Asked again before the socket's events are looked at: when both come in one wake-up, the
    // cancel wins.
    if (cancel && cancel->Cancelled()) return NetWait::kCancelled;
    // r > 0 without events on fd means that the cancel's descriptor woke the poll but its flag is
    // down again, as while Reset lowers the flag before it drains the pipe. The wait then goes on
    // with the time left.
    if (r == 0 || (p[0].revents == 0 && deadline.Expired())) return NetWait::kTimeout;
    if (p[0].revents == 0) continue;
    // Ready also covers POLLERR and POLLHUP, which poll() reports unasked; the caller's next call
    // on the socket brings out the error.
    return NetWait::kReady;
  }
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list) ::freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One lookup on its helper thread. The thread owns a reference, so that a
// lookup given up on (timeout, cancel) ends on its own; the cancel joins it.
struct Lookup {
  // Held by the helper while it stores the three results and by Resolve while it takes them.
  std::mutex guard;
  AddrList result;
  int code = EAI_AGAIN;
  int savedErrno = 0;
  // Resolve polls done[0]; the helper writes one byte to done[1]. Both stay open until the last
  // reference goes, so a helper that ends late never writes to a descriptor number that has been
  // reused.
  int done[2] = {-1, -1};
  ~Lookup() {
    if (done[0] >= 0) ::close(done[0]);
    if (done[1] >= 0) ::close(done[1]);
  }
};

// Tries the host as a numeric address first, which asks no name server and so can run on the
// calling thread. Only a real name goes on to the second lookup.
SystemError Resolve(const PortUrl& url, const Deadline& deadline, OpenCancel* cancel,
                    AddrList* out) {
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
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  // The helper thread belongs to the cancel. Without one the lookup runs here and returns when the
  // resolver does.
  if (!cancel) {
    const int code = ::getaddrinfo(url.host.c_str(), service.c_str(), &hints, &list);
    if (code != 0) return ResolveError(code, errno);
    out->reset(list);
    return 0;
  }

  auto lookup = std::make_shared<Lookup>();
  if (::pipe2(lookup->done, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  SystemError refused = 0;
  const bool started = cancel->StartHelper(
      [lookup, host = url.host, service, hints] {
        addrinfo* found = nullptr;
        const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        // errno belongs to the thread and later calls may change it, so it is kept at once and
        // handed over with the code; ResolveError needs it for EAI_SYSTEM.
        const int saved = errno;
        std::lock_guard<std::mutex> lock(lookup->guard);
        lookup->result.reset(found);
        lookup->code = code;
        lookup->savedErrno = saved;
        // Written after the results are stored, with the lock still held: Resolve may wake at
        // once, but reads them only when the lock is free.
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(lookup->done[1], &byte, 1);
      },
      &refused);
  if (!started) return refused;
  SystemError failure = 0;
  const NetWait wait = WaitFor(lookup->done[0], POLLIN, deadline, cancel, &failure);
  if (wait != NetWait::kReady) {
    // The helper may still be inside getaddrinfo, which cannot be interrupted; it writes to its
    // own reference, not to *out.
    cancel->NoteAbandoned();
    return NetWaitCode(wait, failure);
  }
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
  // After EINPROGRESS or EINTR the connection attempt carries on in the kernel, so it is waited
  // for below and connect() is not called again.
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  if (r != 0) {
    SystemError failure = 0;
    const NetWait wait = WaitFor(fd, POLLOUT, deadline, cancel, &failure);
    if (wait != NetWait::kReady) {
      *error = NetWaitCode(wait, failure);
      ::close(fd);
      return -1;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 when connected,
    // otherwise the reason, such as ECONNREFUSED.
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

// Unknown host and busy go through ResolveError, so they give the same codes as a failed lookup.
// The two protocol mismatches become 0x80010001 and 0x80010002.
SystemError NetFailureCode(NetFailure failure) {
  switch (failure) {
    case NetFailure::kClosed: return ECONNRESET;
    case NetFailure::kTimedOut: return ETIMEDOUT;
    case NetFailure::kNoMemory: return ENOMEM;
    case NetFailure::kNoComPort: return EPROTONOSUPPORT;
    case NetFailure::kUnknownHost: return ResolveError(EAI_NONAME, 0);
    case NetFailure::kBusy: return ResolveError(EAI_AGAIN, 0);
    case NetFailure::kNotTelnetServer: return kNetCodeBase | 1u;
    case NetFailure::kTelnetServer: return kNetCodeBase | 2u;
    default: return EINVAL;
  }
}

struct NetSocket::Impl {
  int fd = -1;
};

NetSocket::NetSocket(Impl* impl) : impl_(impl) {}

NetSocket::~NetSocket() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  delete impl_;
}

// Both objects are allocated before any network call. From then on the socket owns impl, so
// deleting it is the whole cleanup on failure.
NetSocket* NetSocket::Connect(const PortUrl& url, const Deadline& deadline, OpenCancel* cancel,
                              SystemError* error) {
  auto* impl = new (std::nothrow) Impl;
  auto* socket = impl ? new (std::nothrow) NetSocket(impl) : nullptr;
  if (!socket) {
    delete impl;
    *error = ENOMEM;
    return nullptr;
  }
  AddrList addresses;
  SystemError code = Resolve(url, deadline, cancel, &addresses);
  if (code == 0) {
    // Stays the result only if the list is empty; each address that fails overwrites it, so the
    // last failure is the one reported.
    code = EHOSTUNREACH;
    for (const addrinfo* a = addresses.get(); a && impl->fd < 0; a = a->ai_next) {
      impl->fd = ConnectOne(*a, deadline, cancel, &code);
      // All addresses share one deadline and one cancel, so after either the next address is not
      // tried.
      if (code == ETIMEDOUT || code == CancelledError()) break;
    }
  }
  // The descriptor decides, not the code: if the first address refuses and the second connects,
  // code still holds the refusal.
  if (impl->fd < 0) {
    delete socket;
    *error = code;
    return nullptr;
  }
  return socket;
}

// Makes one transfer, which may take fewer bytes than given; the caller goes on from *sent, which
// is set only with kDone.
NetIo NetSocket::Send(const uint8_t* bytes, size_t length, size_t* sent, SystemError* error) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends the
    // process by default, instead of returning EPIPE.
    n = ::send(impl_->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *sent = static_cast<size_t>(n);
    return NetIo::kDone;
  }
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return NetIo::kWouldBlock;
  // Writing to a connection the server closed: told as the reads tell it.
  if (errno == EPIPE || errno == ECONNRESET) {
    *error = ECONNRESET;
    return NetIo::kClosed;
  }
  *error = errno;
  return NetIo::kFailed;
}

// The capacity must not be 0: recv() would then return 0, which is taken below for the server's
// close.
NetIo NetSocket::Receive(uint8_t* buffer, size_t capacity, size_t* got, SystemError* error) {
  ssize_t n;
  do {
    n = ::recv(impl_->fd, buffer, capacity, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return NetIo::kDone;
  }
  if (n == 0) {
    *error = ECONNRESET;
    return NetIo::kClosed;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return NetIo::kWouldBlock;
  *error = errno;
  return errno == ECONNRESET || errno == EPIPE ? NetIo::kClosed : NetIo::kFailed;
}

NetWait NetSocket::WaitReadable(const Deadline& deadline, const OpenCancel* cancel,
                                SystemError* failure) {
  return WaitFor(impl_->fd, POLLIN, deadline, cancel, failure);
}

NetWait NetSocket::WaitWritable(const Deadline& deadline, const OpenCancel* cancel,
                                SystemError* failure) {
  return WaitFor(impl_->fd, POLLOUT, deadline, cancel, failure);
}

// Looks at the connection without waiting and without taking any received bytes.
SystemError NetSocket::Check() {
  // POLLRDHUP shows that the server has closed its side even while unread bytes are still
  // buffered.
  pollfd p{impl_->fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return errno;
  if (p.revents & POLLNVAL) return EBADF;
  if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) {
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(impl_->fd, SOL_SOCKET, SO_ERROR, &soError, &length);
    // Reading SO_ERROR also clears it. An orderly close leaves it 0 and is reported as ECONNRESET,
    // as Receive does.
    return soError != 0 ? static_cast<SystemError>(soError) : ECONNRESET;
  }
  return 0;
}

}  // namespace kiv::platform
