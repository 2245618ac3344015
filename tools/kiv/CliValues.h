// Variable addresses and values as the command line gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kiv/JobData.h>

namespace kivcli {

// The transport size whose length counts bits; every other one counts bytes.
constexpr uint8_t kTransportSizeBits = 4;

// One address block as hex bytes: item spec, address length, then exactly
// address-length address bytes (at most 10). False with a reason otherwise.
bool ParseItem(const std::string& text, KivVarAdrBlock* item, std::string* error);

// Hex of the address block as it goes on the wire (addressLength + 2 bytes).
std::string FormatItem(const KivVarAdrBlock& item);

// A value to write: "TS/HEX" or "TS/HEX/LENGTH", with the transport size and
// the length in decimal or 0x-hex. Without a length it is filled in as the
// transport size requires: bits for transport size 4, else bytes.
struct WriteValue {
  uint8_t transportSize = 0;
  uint16_t length = 0;
  std::vector<uint8_t> bytes;  // at most 255
};
bool ParseWriteValue(const std::string& text, WriteValue* value, std::string* error);

// The length a value of `byteCount` bytes carries on the wire.
uint32_t WireLength(uint8_t transportSize, size_t byteCount);

}  // namespace kivcli
