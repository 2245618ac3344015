// Helpers shared by the CKivManager source files: the exception boundary of an
// operation, the length texts of the download calls and the serial tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "KivErrors.h"
#include "SerialPort.h"
#include "SystemError.h"

namespace kiv::manager {

// All ones: a one-byte member of a record that was left unset.
constexpr uint8_t kUnset8 = 0xFF;

// Size of the length texts sent in a download begin request.
constexpr size_t kLengthTextSize = 13;
// File downloads with a length text carry at most seven digits.
constexpr uint32_t kFileLengthTextLimit = 10000000u;
// HMI downloads: lengths from this value on are refused.
constexpr uint32_t kHmiDownloadLimit = 99999999u;

// Runs body and turns an escaping exception into a result: 1 with 769 for a
// failed allocation, 1 with 61439 for anything else, the code stored in
// *lastError.
template <typename ErrorCell, typename Body>
int Guarded(ErrorCell* lastError, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    *lastError = kErrAllocation;
  } catch (...) {
    *lastError = kErrException;
  }
  return kResultFailed;
}

// The length text of the file calls: 0x00, then the size in decimal digits
// ending at byte 6, left-padded with '0' (a seven-digit size begins at byte 0),
// then six 0x00. size must be below kFileLengthTextLimit.
void BuildFileLengthText(uint32_t size, uint8_t (&text)[kLengthTextSize]);

// The length text of the HMI calls: 0x00, then the length as twelve decimal
// digits, left-padded with '0'.
void BuildHmiLengthText(uint32_t length, uint8_t (&text)[kLengthTextSize]);

// "COM" followed by portNumber + 1.
std::string PortName(int portNumber);

// True when every index of the settings lies inside the serial tables and the
// port number names COM1..COM99.
bool ValidLineSettings(int portNumber, int baudRateIndex, int stopBitsIndex, int byteSizeIndex,
                       int parityIndex);

// Applies the table values of valid indices to settings, with CTS output flow
// control on; every other setting is kept.
void FillLineSettings(int baudRateIndex, int stopBitsIndex, int byteSizeIndex, int parityIndex,
                      kiv::platform::LineSettings* settings);

// Writes the whole buffer into a new file (replacing an existing one), flushes
// and closes it. 0 or the system code.
kiv::platform::SystemError WriteWholeFile(const char* path, const uint8_t* bytes, uint32_t length);

// The system code reported when a file moved fewer bytes than asked without a
// code of its own.
kiv::platform::SystemError ShortTransferError();

}  // namespace kiv::manager
