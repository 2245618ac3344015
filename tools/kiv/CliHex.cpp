/*
 * Converts between bytes or numbers and their text form for the command line. Parsing of byte
 * strings is handed to the shared codec, while numbers are read here digit by digit against a
 * limit given by the caller. The formatting functions write upper-case digits and keep no state.
 */
#include "CliHex.h"

#include <cctype>
#include <cstdio>

#include "ValueCodec.h"

namespace kivcli {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseHex(const std::string& text, std::vector<uint8_t>* out, std::string* error) {
  return kivtools::ParseHexBytes(text, out, error);
}

std::string FormatHex(const uint8_t* bytes, size_t count, char separator) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    // The separator goes before every byte but the first, so none trails at the end.
    if (i != 0 && separator != 0) text += separator;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value & 0xFF));
  return text;
}

std::string Hex16(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value & 0xFFFF));
  return text;
}

bool ParseNumber(const std::string& text, uint32_t max, uint32_t* out) {
  if (text.empty()) return false;
  size_t i = 0;
  unsigned base = 10;
  // A bare "0x" is too short for the prefix, is read as decimal and fails at the "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    value = value * base + static_cast<unsigned>(digit);
    // Checking after each digit keeps the value within 32 bits before the next step, so the 64-bit
    // sum cannot overflow. With max 255, "300" runs 3, 30, 300 and is refused, leaving *out
    // untouched.
    if (value > max) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace kivcli
