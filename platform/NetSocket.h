// The system calls of a network port, one implementation per backend: a TCP
// connection with TCP_NODELAY (a frame is a few bytes that wait for an answer:
// no coalescing) whose sends and receives never block, and the waits for it.
// NetPort builds the port's timed reads and writes and the Telnet of RFC 2217
// on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SystemError.h"

namespace kiv::platform {

class Deadline;
class OpenCancel;
struct PortUrl;

// How a send or a receive ended.
enum class NetIo : uint8_t {
  kDone,        // bytes moved
  kWouldBlock,  // none can move now
  kClosed,      // the connection is gone; the code says how
  kFailed,      // another failure; the code
};

enum class NetWait : uint8_t { kReady, kTimeout, kCancelled, kFailed };

// The outcomes the portable part reports, each the backend's system code.
enum class NetFailure : uint8_t {
  kClosed,        // the server closed the connection
  kTimedOut,      // the deadline passed
  kNoMemory,      // an allocation failed
  kInvalidPath,   // a port path that is not well formed
  kInvalidValue,  // an argument, or a setting the server changed
  kNoComPort,     // the server declines the COM-PORT-OPTION
  kUnknownHost,   // a name that never resolves
  kBusy,          // too many name lookups still run (OpenCancel::kMaxHelpers)
  // The server on the other end speaks the other protocol: an rfc2217://
  // server that does not answer the Telnet negotiation in time, or answers
  // with bytes that are not Telnet; a tcp:// server whose first bytes are a
  // Telnet negotiation. Codes of their own, in a range no system uses.
  kNotTelnetServer,
  kTelnetServer,
};
SystemError NetFailureCode(NetFailure failure);
// The text of the two codes of a server of the other protocol; nullptr for
// every other code.
const char* NetFailureText(SystemError code);

// The code of a wait that did not end ready: timed out, cancelled (as
// CancelledError), or the failure's own.
SystemError NetWaitCode(NetWait wait, SystemError failure);

class NetSocket {
 public:
  // Resolves the host and connects to the first of its addresses that
  // accepts, within the deadline; cancel (may be null) ends it at once. A
  // name (not a numeric address) is looked up on a helper thread of cancel,
  // so that the deadline and the cancel bound the wait for the resolver;
  // without a cancel the lookup runs on the calling thread. nullptr with the
  // system code on failure.
  static NetSocket* Connect(const PortUrl& url, const Deadline& deadline, OpenCancel* cancel,
                            SystemError* error);
  ~NetSocket();  // closes the connection
  NetSocket(const NetSocket&) = delete;
  NetSocket& operator=(const NetSocket&) = delete;

  // What the socket takes now of length bytes (*sent), without waiting.
  NetIo Send(const uint8_t* bytes, size_t length, size_t* sent, SystemError* error);
  // What has arrived, up to capacity bytes (*got), without waiting; the
  // server's end of the stream is kClosed.
  NetIo Receive(uint8_t* buffer, size_t capacity, size_t* got, SystemError* error);
  // Waits until a receive or a send may move bytes, the deadline passes or
  // cancel (may be null) is cancelled; the code in *failure for kFailed.
  NetWait WaitReadable(const Deadline& deadline, const OpenCancel* cancel, SystemError* failure);
  NetWait WaitWritable(const Deadline& deadline, const OpenCancel* cancel, SystemError* failure);
  // 0 while the connection stands, else the code of its end.
  SystemError Check();

 private:
  struct Impl;
  explicit NetSocket(Impl* impl);
  Impl* impl_;
};

}  // namespace kiv::platform
