// The serial port on Win32: a COM port opened for overlapped I/O, not shared.
//
// Every read and write goes through a buffer of the port's own and a duplicate
// of the caller's event handle, so that an operation still out when the caller
// has stopped waiting for it can never touch the caller's memory or a closed
// handle. Such an operation is cancelled before the next one of its direction
// starts; bytes a read had already taken are kept and delivered, in order, to
// the next read, as if they had stayed in the driver's buffer.
#include <windows.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Deadline.h"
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

}  // namespace

struct SerialPort::Impl {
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

// Network paths have no backend here yet: they open as names, and fail.
SerialPort* SerialPort::Open(const char* name, const OpenOptions&, SystemError* error) {
  return Open(name, error);
}

SerialPort* SerialPort::Open(const char* name, SystemError* error) {
  if (!name || !*name) {
    if (error) *error = ERROR_INVALID_NAME;
    return nullptr;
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
  impl_->Abandon(impl_->read, true);
  impl_->Abandon(impl_->write, false);
  ::CloseHandle(impl_->handle);
  delete impl_;
}

SystemError SerialPort::GetSettings(LineSettings* settings) {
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
  DWORD errors = 0;
  COMSTAT status{};
  return ::ClearCommError(impl_->handle, &errors, &status) ? 0 : ::GetLastError();
}

SystemError SerialPort::DiscardInput() {
  return ::PurgeComm(impl_->handle, PURGE_RXCLEAR) ? 0 : ::GetLastError();
}

IoStart SerialPort::StartRead(void* buffer, uint32_t length, Event* done, SystemError* error) {
  return impl_->Start(impl_->read, true, buffer, nullptr, length, done, error);
}

IoStart SerialPort::StartWrite(const void* buffer, uint32_t length, Event* done,
                               SystemError* error) {
  return impl_->Start(impl_->write, false, nullptr, buffer, length, done, error);
}

bool SerialPort::ReadResult(uint32_t* moved, SystemError* error) {
  return impl_->Result(impl_->read, true, moved, error);
}

bool SerialPort::WriteResult(uint32_t* moved, SystemError* error) {
  return impl_->Result(impl_->write, false, moved, error);
}

}  // namespace kiv::platform

// COM names are the system's on Windows: nothing to map.
extern "C" KIV_API void KivMapComPort(int, const char*) {}
