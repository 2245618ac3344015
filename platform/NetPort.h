// The network backend of SerialPort: a port of a device server reached by a
// path of PortUrl.h, raw or through Telnet with the COM-PORT-OPTION. The same
// timed reads and writes as a device; a connection the server closes makes
// the next read or write fail with the system's code.
//
// Portable, over the backend's system calls (NetSocket.h). Only backends use
// it: above platform/ a port is a SerialPort.
#pragma once

#include <cstdint>

#include "SerialPort.h"

namespace kiv::platform {

class OpenCancel;

class NetPort {
 public:
  // Resolves the host, connects and, for rfc2217://, negotiates the
  // COM-PORT-OPTION, all within timeoutMs; cancel (may be null) ends it at
  // once. nullptr with the system code on failure.
  static NetPort* Open(const char* path, uint32_t timeoutMs, OpenCancel* cancel,
                       SystemError* error);
  ~NetPort();
  NetPort(const NetPort&) = delete;
  NetPort& operator=(const NetPort&) = delete;

  // The settings last applied (9600 8N1 before the first).
  SystemError GetSettings(LineSettings* settings);
  // A raw port takes them as they are (the server's own configuration sets
  // the line); an RFC 2217 port sends them and waits for the server to
  // acknowledge each (within the open's timeout): a refused or changed value
  // fails with EINVAL, silence with ETIMEDOUT.
  SystemError ApplySettings(const LineSettings& settings);
  SystemError SetTimeouts(uint32_t readTotalMs, uint32_t writeTotalMs);
  // Drops what has arrived and is not read yet.
  SystemError DiscardInput();
  // 0 while the connection stands.
  SystemError ClearError();
  // True once, before the first write of the connection.
  bool TakeNewConnection();
  // As SerialPort's reads and writes; they complete before they return. One
  // without a time limit ends by the open's cancel too (ECANCELED). A server
  // of the other protocol fails them with NetFailure's code for it.
  bool Read(void* buffer, uint32_t length, uint32_t* moved, SystemError* error);
  bool Write(const void* buffer, uint32_t length, uint32_t* moved, SystemError* error);

 private:
  struct Impl;
  explicit NetPort(Impl* impl);
  Impl* impl_;
};

}  // namespace kiv::platform
