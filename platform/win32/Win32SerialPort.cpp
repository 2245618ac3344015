// The serial port on Win32: a COM port opened for overlapped I/O, not shared.
//
// Every read and write goes through a buffer of the port's own and a duplicate
// of the caller's event handle, so that an operation still out when the caller
// has stopped waiting for it can never touch the caller's memory or a closed
// handle. Such an operation is cancelled before the next one of its direction
// starts; bytes a read had already taken are kept and delivered, in order, to
// the next read, as if they had stayed in the driver's buffer.
//
// A network path, given or mapped to a port number by KivMapComPort, opens the
// network backend (NetPort) instead; every operation of such a port goes to it.
#include <windows.h>

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Deadline.h"
#include "NetPort.h"
#include "PortUrl.h"
#include "SerialPort.h"
#include "Win32Event.h"

namespace kiv::platform {

namespace {

struct Operation {
  OVERLAPPED overlapped{};
  HANDLE event = nullptr;  // our duplicate of the caller's event while issued
  bool issued = false;     // a ReadFile/WriteFile is out, its outcome not collected
  bool ready = false;      // a read served entirely from kept bytes, not collected
  std::vector<uint8_t> buffer;
  uint32_t kept = 0;  // bytes at the start of buffer that came from kept bytes
  void* target = nullptr;

  void ReleaseEvent() {
    if (event) ::CloseHandle(event);
    event = nullptr;
  }
};

// Bytes that an operation moved before it ended by timeout or cancellation.
DWORD PartialBytes(const OVERLAPPED& overlapped) {
  return static_cast<DWORD>(overlapped.InternalHigh);
}

bool EndedByTimeoutOrCancel(DWORD code) {
  return code == ERROR_TIMEOUT || code == ERROR_OPERATION_ABORTED;
}

// "COMn" names the system's port n; from COM10 on it needs the device prefix.
std::string DevicePath(const char* name) {
  std::string text(name);
  if (text.size() > 3 && (text[0] == 'C' || text[0] == 'c') && (text[1] == 'O' || text[1] == 'o') &&
      (text[2] == 'M' || text[2] == 'm')) {
    bool digits = true;
    for (size_t i = 3; i < text.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) digits = false;
    }
    if (digits && std::strtoul(text.c_str() + 3, nullptr, 10) >= 10) return "\\\\.\\" + text;
  }
  return text;
}

// Port numbers mapped to network paths; never destroyed, so that ports may
// still be mapped and opened while the process ends.
std::mutex gPortMapGuard;
std::map<int, std::string>& PortMap() {
  static auto* map = new std::map<int, std::string>;
  return *map;
}

// The network path a port name stands for, or empty for a device.
std::string NetworkPathOf(const char* name) {
  if (IsNetworkPath(name)) return name;
  const std::string text(name);
  if (text.size() < 4 || text.size() > 10 || (text[0] != 'C' && text[0] != 'c') ||
      (text[1] != 'O' && text[1] != 'o') || (text[2] != 'M' && text[2] != 'm')) {
    return {};
  }
  for (size_t i = 3; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return {};
  }
  const int portNumber = static_cast<int>(std::strtoul(text.c_str() + 3, nullptr, 10)) - 1;
  std::lock_guard<std::mutex> lock(gPortMapGuard);
  const auto found = PortMap().find(portNumber);
  return found == PortMap().end() ? std::string() : found->second;
}

// The outcome of a network port's read or write, which completed already.
IoStart NetOutcome(bool ok, SystemError failure, Event* done, SystemError* error) {
  if (!ok) {
    if (error) *error = failure;
    return IoStart::kFailed;
  }
  if (done && done->handle) ::SetEvent(done->handle);
  return IoStart::kCompleted;
}

}  // namespace

struct SerialPort::Impl {
  NetPort* net = nullptr;  // a network port: everything goes to it
  bool netReadOk = false, netWriteOk = false;
  uint32_t netRead = 0, netWritten = 0;
  SystemError netReadError = 0, netWriteError = 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  Operation read;
  Operation write;
  std::vector<uint8_t> keptBytes;  // read by an abandoned read, not yet delivered

  // Ends an operation whose outcome nobody collected; a read's bytes are kept.
  void Abandon(Operation& op, bool isRead) {
    if (op.ready) {
      keptBytes.insert(keptBytes.begin(), op.buffer.begin(), op.buffer.begin() + op.kept);
      op.ready = false;
    }
    if (!op.issued) return;
    if (!HasOverlappedIoCompleted(&op.overlapped)) ::CancelIoEx(handle, &op.overlapped);
    DWORD moved = 0;
    if (!::GetOverlappedResult(handle, &op.overlapped, &moved, TRUE)) {
      moved = EndedByTimeoutOrCancel(::GetLastError()) ? PartialBytes(op.overlapped) : 0;
    }
    if (isRead) {
      keptBytes.insert(keptBytes.end(), op.buffer.begin(), op.buffer.begin() + op.kept + moved);
    }
    op.issued = false;
    op.ReleaseEvent();
  }

  IoStart Start(Operation& op, bool isRead, void* target, const void* source, uint32_t length,
                Event* done, SystemError* error) {
    auto fail = [&](SystemError code) {
      if (error) *error = code;
      return IoStart::kFailed;
    };
    if (!done || !done->handle) return fail(ERROR_INVALID_PARAMETER);
    if (length && !(isRead ? target : source)) return fail(ERROR_INVALID_PARAMETER);
    Abandon(op, isRead);
    try {
      op.buffer.resize(length ? length : 1);
    } catch (const std::bad_alloc&) {
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    op.target = target;
    op.kept = 0;
    if (isRead && !keptBytes.empty()) {
      op.kept = static_cast<uint32_t>(keptBytes.size() < length ? keptBytes.size() : length);
      std::memcpy(op.buffer.data(), keptBytes.data(), op.kept);
      keptBytes.erase(keptBytes.begin(), keptBytes.begin() + op.kept);
      if (op.kept == length) {
        op.ready = true;
        ::SetEvent(done->handle);
        return IoStart::kCompleted;
      }
    }
    if (!isRead && length) std::memcpy(op.buffer.data(), source, length);

    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, done->handle, self, &op.event, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      SystemError code = ::GetLastError();
      if (op.kept) {
        keptBytes.insert(keptBytes.begin(), op.buffer.begin(), op.buffer.begin() + op.kept);
        op.kept = 0;
      }
      return fail(code);
    }
    op.overlapped = OVERLAPPED{};
    op.overlapped.hEvent = op.event;
    BOOL ok = isRead ? ::ReadFile(handle, op.buffer.data() + op.kept, length - op.kept, nullptr,
                                  &op.overlapped)
                     : ::WriteFile(handle, op.buffer.data(), length, nullptr, &op.overlapped);
    if (ok) {
      op.issued = true;
      return IoStart::kCompleted;
    }
    SystemError code = ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      op.issued = true;
      return IoStart::kPending;
    }
    op.ReleaseEvent();
    if (op.kept) {
      keptBytes.insert(keptBytes.begin(), op.buffer.begin(), op.buffer.begin() + op.kept);
      op.kept = 0;
    }
    return fail(code);
  }

  bool Result(Operation& op, bool isRead, uint32_t* moved, SystemError* error) {
    if (moved) *moved = 0;
    uint32_t total = 0;
    if (op.ready) {
      op.ready = false;
      total = op.kept;
    } else {
      if (!op.issued) {
        if (error) *error = ERROR_INVALID_FUNCTION;
        return false;
      }
      DWORD got = 0;
      if (!::GetOverlappedResult(handle, &op.overlapped, &got, FALSE)) {
        SystemError code = ::GetLastError();
        if (code == ERROR_IO_INCOMPLETE) {
          if (error) *error = code;
          return false;  // still out; collected or abandoned later
        }
        // Wine ends a read by its total timeout with ERROR_TIMEOUT where Windows
        // reports success; either way it moved what it moved.
        if (code != ERROR_TIMEOUT) {
          op.issued = false;
          op.ReleaseEvent();
          if (error) *error = code;
          return false;
        }
        got = PartialBytes(op.overlapped);
      }
      op.issued = false;
      op.ReleaseEvent();
      total = op.kept + got;
    }
    if (isRead && total) std::memcpy(op.target, op.buffer.data(), total);
    if (moved) *moved = total;
    return true;
  }
};

SerialPort::SerialPort(Impl* impl) : impl_(impl) {}

SerialPort* SerialPort::Open(const char* name, SystemError* error) {
  return Open(name, OpenOptions{}, error);
}

SerialPort* SerialPort::Open(const char* name, const OpenOptions& options, SystemError* error) {
  if (!name || !*name) {
    if (error) *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  std::string network;
  try {
    network = NetworkPathOf(name);
  } catch (...) {
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (!network.empty()) {
    SystemError code = 0;
    NetPort* net = NetPort::Open(network.c_str(), options.connectTimeoutMs, options.cancel, &code);
    auto* impl = net ? new (std::nothrow) Impl : nullptr;
    SerialPort* port = impl ? new (std::nothrow) SerialPort(impl) : nullptr;
    if (!port) {
      delete impl;
      delete net;
      if (error) *error = net ? ERROR_NOT_ENOUGH_MEMORY : code;
      return nullptr;
    }
    impl->net = net;
    return port;
  }
  std::string path = DevicePath(name);
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = ::GetLastError();
    return nullptr;
  }
  Impl* impl = new (std::nothrow) Impl;
  SerialPort* port = impl ? new (std::nothrow) SerialPort(impl) : nullptr;
  if (!port) {
    delete impl;
    ::CloseHandle(h);
    if (error) *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  impl->handle = h;
  // Bytes a former user of the port left unread (the rest of an answer that
  // failed a job before the line was reset) are not for this user.
  port->DiscardInput();
  return port;
}

SerialPort::~SerialPort() {
  if (impl_->net) {
    delete impl_->net;
    delete impl_;
    return;
  }
  impl_->Abandon(impl_->read, true);
  impl_->Abandon(impl_->write, false);
  ::CloseHandle(impl_->handle);
  delete impl_;
}

SystemError SerialPort::GetSettings(LineSettings* settings) {
  if (impl_->net) return impl_->net->GetSettings(settings);
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!::GetCommState(impl_->handle, &dcb)) return ::GetLastError();
  if (!settings) return 0;
  settings->baudRate = dcb.BaudRate;
  settings->dataBits = dcb.ByteSize;
  settings->parity = dcb.Parity == ODDPARITY    ? Parity::kOdd
                     : dcb.Parity == EVENPARITY ? Parity::kEven
                                                : Parity::kNone;
  settings->stopBits = dcb.StopBits == TWOSTOPBITS ? StopBits::kTwo : StopBits::kOne;
  settings->ctsOutputFlow = dcb.fOutxCtsFlow != 0;
  return 0;
}

SystemError SerialPort::ApplySettings(const LineSettings& settings) {
  if (impl_->net) return impl_->net->ApplySettings(settings);
  // Read the block again, so that every setting not named here stays as it is.
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!::GetCommState(impl_->handle, &dcb)) return ::GetLastError();
  dcb.BaudRate = settings.baudRate;
  dcb.ByteSize = settings.dataBits;
  dcb.Parity = settings.parity == Parity::kOdd    ? ODDPARITY
               : settings.parity == Parity::kEven ? EVENPARITY
                                                  : NOPARITY;
  dcb.StopBits = settings.stopBits == StopBits::kTwo ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fOutxCtsFlow = settings.ctsOutputFlow ? TRUE : FALSE;
  if (!::SetCommState(impl_->handle, &dcb)) return ::GetLastError();
  return 0;
}

SystemError SerialPort::SetTimeouts(uint32_t readTotalMs, uint32_t writeTotalMs) {
  if (impl_->net) return impl_->net->SetTimeouts(readTotalMs, writeTotalMs);
  COMMTIMEOUTS timeouts{};
  // All zero would mean "no limit" for reads; a read with no time given ends
  // after 1 ms with what has arrived (Wine leaves the documented "return at
  // once" form, MAXDWORD as the interval, pending).
  timeouts.ReadTotalTimeoutConstant =
      readTotalMs == kInfinite ? 0 : (readTotalMs == 0 ? 1 : readTotalMs);
  timeouts.WriteTotalTimeoutConstant = writeTotalMs == kInfinite ? 0 : writeTotalMs;
  if (!::SetCommTimeouts(impl_->handle, &timeouts)) return ::GetLastError();
  return 0;
}

SystemError SerialPort::Flush() {
  if (impl_->net) return 0;  // TCP hands the bytes on by itself
  // FlushFileBuffers waits for the output queue to drain; with the output held
  // by flow control (no CTS from a missing peer) it would wait for ever, so a
  // held queue is reported as a timeout instead.
  DWORD errors = 0;
  COMSTAT status{};
  if (::ClearCommError(impl_->handle, &errors, &status) && status.cbOutQue > 0 &&
      (status.fCtsHold || status.fDsrHold || status.fRlsdHold || status.fXoffHold)) {
    return ERROR_TIMEOUT;
  }
  return ::FlushFileBuffers(impl_->handle) ? 0 : ::GetLastError();
}

SystemError SerialPort::ClearError() {
  if (impl_->net) return impl_->net->ClearError();
  DWORD errors = 0;
  COMSTAT status{};
  return ::ClearCommError(impl_->handle, &errors, &status) ? 0 : ::GetLastError();
}

bool SerialPort::TakeNewConnection() {
  return impl_->net != nullptr && impl_->net->TakeNewConnection();
}

SystemError SerialPort::DiscardInput() {
  if (impl_->net) return impl_->net->DiscardInput();
  return ::PurgeComm(impl_->handle, PURGE_RXCLEAR) ? 0 : ::GetLastError();
}

IoStart SerialPort::StartRead(void* buffer, uint32_t length, Event* done, SystemError* error) {
  if (impl_->net) {
    impl_->netReadOk = impl_->net->Read(buffer, length, &impl_->netRead, &impl_->netReadError);
    return NetOutcome(impl_->netReadOk, impl_->netReadError, done, error);
  }
  return impl_->Start(impl_->read, true, buffer, nullptr, length, done, error);
}

IoStart SerialPort::StartWrite(const void* buffer, uint32_t length, Event* done,
                               SystemError* error) {
  if (impl_->net) {
    impl_->netWriteOk =
        impl_->net->Write(buffer, length, &impl_->netWritten, &impl_->netWriteError);
    return NetOutcome(impl_->netWriteOk, impl_->netWriteError, done, error);
  }
  return impl_->Start(impl_->write, false, nullptr, buffer, length, done, error);
}

bool SerialPort::ReadResult(uint32_t* moved, SystemError* error) {
  if (impl_->net) {
    if (moved) *moved = impl_->netReadOk ? impl_->netRead : 0;
    if (!impl_->netReadOk && error) *error = impl_->netReadError;
    return impl_->netReadOk;
  }
  return impl_->Result(impl_->read, true, moved, error);
}

bool SerialPort::WriteResult(uint32_t* moved, SystemError* error) {
  if (impl_->net) {
    if (moved) *moved = impl_->netWriteOk ? impl_->netWritten : 0;
    if (!impl_->netWriteOk && error) *error = impl_->netWriteError;
    return impl_->netWriteOk;
  }
  return impl_->Result(impl_->write, false, moved, error);
}

bool IsPortMapped(int portNumber) {
  std::lock_guard<std::mutex> lock(gPortMapGuard);
  return PortMap().count(portNumber) != 0;
}

}  // namespace kiv::platform

// COM names are the system's on Windows: only network paths are mapped.
extern "C" KIV_API void KivMapComPort(int portNumber, const char* devicePath) {
  using namespace kiv::platform;
  if (portNumber < 0) return;
  try {
    std::lock_guard<std::mutex> lock(gPortMapGuard);
    if (!devicePath || !IsNetworkPath(devicePath)) {
      PortMap().erase(portNumber);
    } else {
      PortMap()[portNumber] = devicePath;
    }
  } catch (...) {
    // Out of memory: the mapping stays as it was.
  }
}
