// Hex text for the command-line tool: bytes given as hex digits with optional
// separators, and bytes shown as hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivcli {

// Parses hex bytes. Separators (white space, ':', '-', ',', '.', '_') may stand
// between bytes, and a group may carry a "0x" prefix; inside a group the
// digits pair up from the left ("12ab" is 0x12 0xAB). False with a reason in
// *error for an odd group or a character that is no hex digit.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out, std::string* error);

// "12 AB 00": upper-case pairs joined by `separator` (none when 0).
std::string FormatHex(const uint8_t* bytes, size_t count, char separator = ' ');
inline std::string FormatHex(const std::vector<uint8_t>& bytes, char separator = ' ') {
  return FormatHex(bytes.data(), bytes.size(), separator);
}

// "1 sample", "2 samples": the count and the noun in the number it takes
// (`many` when the plural is not the noun with an "s").
inline std::string Counted(uint64_t count, const std::string& one, const std::string& many = "") {
  return std::to_string(count) + " " + (count == 1 ? one : many.empty() ? one + "s" : many);
}

// "0x1A" for one byte, "0x011A" for a 16-bit value.
std::string Hex8(uint32_t value);
std::string Hex16(uint32_t value);

// A number in decimal or with a "0x" prefix in hex, within [0, max]. False when
// the text is no such number.
bool ParseNumber(const std::string& text, uint32_t max, uint32_t* out);

}  // namespace kivcli
