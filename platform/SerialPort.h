// The serial port, opened by its name "COMn" (or a device path), exclusively,
// in raw mode. Reads and writes follow the overlapped pattern: issued with an
// event, completed or timed out, the event signalled, the outcome collected.
//
// A read of n bytes completes when n bytes have arrived or the total read
// timeout has passed (then with fewer bytes, possibly 0); a write completes when
// all bytes are handed to the device or the total write timeout has passed
// (then with fewer bytes: a write that moved fewer than asked ran out of time).
// A device that goes away makes the operation fail with the system's code.
//
// A path of PortUrl.h ("tcp://HOST:PORT", "rfc2217://HOST:PORT") opens a port
// of a device server over the network instead, with the same operations: a
// connection the server closes fails them as a device that went away does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>

#include "KivPlatform.h"
#include "SystemError.h"

namespace kiv::platform {

class Event;
class OpenCancel;

enum class Parity : uint8_t { kNone, kOdd, kEven };
enum class StopBits : uint8_t { kOne, kTwo };

// The serial settings the library reads and applies (the device control block).
// Settings the library does not name are kept as read by the backend.
struct LineSettings {
  uint32_t baudRate = 9600;
  uint8_t dataBits = 8;
  Parity parity = Parity::kNone;
  StopBits stopBits = StopBits::kOne;
  bool ctsOutputFlow = false;
};

// State a higher layer keeps with one open line for as long as the port lives
// (the link's frame counts per station). The port owns it, one slot per type
// (SerialPort::LineStateOf); opaque here.
class LineState {
 public:
  virtual ~LineState() = default;
};

enum class IoStart {
  kCompleted,  // the operation is done; its event is set
  kPending,    // in progress; its event is set when it is done
  kFailed,     // refused; the code is in *error
};

// How a network port is opened; a device ignores them.
struct OpenOptions {
  // Name resolution, connecting and the RFC 2217 negotiation together, and
  // later each wait for the server to acknowledge line settings (ms).
  uint32_t connectTimeoutMs = 60000;
  // Ends the open at once when cancelled; null: none. Must outlive the port.
  OpenCancel* cancel = nullptr;
};

class SerialPort {
 public:
  // Opens a port by name: "COMn" through the port map (see KivMapComPort) or
  // the backend's default device for it, or a device path. Returns nullptr with
  // the system code in *error on failure (a port in use fails too). Input that
  // was waiting in the device before the open is discarded.
  static SerialPort* Open(const char* name, SystemError* error);
  static SerialPort* Open(const char* name, const OpenOptions& options, SystemError* error);
  ~SerialPort();  // closes the device
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Each returns 0 or the system code.
  SystemError GetSettings(LineSettings* settings);
  SystemError ApplySettings(const LineSettings& settings);
  // Total timeouts of the next reads and writes in ms (0: no limit for writes,
  // as on Win32 a total write constant of 0 means none; a read with 0 takes only
  // what has already arrived; kInfinite: no limit for either).
  SystemError SetTimeouts(uint32_t readTotalMs, uint32_t writeTotalMs);
  // Waits until all written bytes have gone out; bounded where the backend can
  // bound it (POSIX: a peer that holds the output off gives ETIMEDOUT).
  SystemError Flush();
  // Clears the device's error state.
  SystemError ClearError();
  // Drops every byte received and not yet read, so that the next read sees
  // only what arrives from now on. A device that is not a terminal keeps them.
  SystemError DiscardInput();
  // True once, before the first write on a network connection: whatever the
  // server sent since the connection was made came before any request, and
  // is the caller's to drop (a device's open drops it itself).
  bool TakeNewConnection();

  // One read and one write at a time; the buffer must live until the outcome
  // is collected. The event is reset by the caller after the wait. A read that
  // the device's going away cuts short fails with the system's code.
  IoStart StartRead(void* buffer, uint32_t length, Event* done, SystemError* error);
  IoStart StartWrite(const void* buffer, uint32_t length, Event* done, SystemError* error);
  // The outcome of the last read or write, without waiting: true with the bytes
  // moved, or false with the system code.
  bool ReadResult(uint32_t* moved, SystemError* error);
  bool WriteResult(uint32_t* moved, SystemError* error);

  // The state of type T (a LineState) kept with this line, made on first use
  // and destroyed with the port. Each type has a slot of its own, so that two
  // users of the line never find or replace each other's state.
  template <typename T>
  T* LineStateOf() {
    std::unique_ptr<LineState>& slot = lineStates_[std::type_index(typeid(T))];
    if (slot == nullptr) slot = std::make_unique<T>();
    return static_cast<T*>(slot.get());
  }

 private:
  struct Impl;
  explicit SerialPort(Impl* impl);
  Impl* impl_;
  std::map<std::type_index, std::unique_ptr<LineState>> lineStates_;
};

}  // namespace kiv::platform

// KivMapComPort, the host's map of port numbers to devices: KivPlatform.h.
namespace kiv::platform {
// True when the host mapped the port number to a path.
bool IsPortMapped(int portNumber);
}  // namespace kiv::platform
