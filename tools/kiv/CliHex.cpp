/*
 * Converts between hex text and bytes for the command line, and reads numbers in decimal or hex.
 * Both parsers collect into a local and store into *out once the whole text has passed, so a
 * failed parse leaves the caller's value as it was; ParseHex also gives a reason.
 */
#include "CliHex.h"

#include <cctype>
#include <cstdio>

namespace kivcli {

namespace {

bool IsSeparator(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '-' || c == ',' ||
         c == '.' || c == '_';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Text that is empty or holds separators alone succeeds with no bytes, which lets CheckInvocation
// run it over options that were not given. "0x1A2b:03" gives 1A 2B 03.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out, std::string* error) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    // A prefix counts at the start of a group; start moves behind it so that the parity test sees
    // the digits alone.
    if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      i += 2;
      start = i;
    }
    while (i < text.size() && !IsSeparator(text[i])) {
      if (DigitValue(text[i]) < 0) {
        *error = "'" + std::string(1, text[i]) + "' is no hex digit in \"" + text + "\"";
        return false;
      }
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0) {
      *error = "\"0x\" without digits in \"" + text + "\"";
      return false;
    }
    if (digits % 2 != 0) {
      *error = "hex group \"" + text.substr(start, digits) + "\" has an odd number of digits";
      return false;
    }
    for (size_t k = start; k < i; k += 2) {
      bytes.push_back(static_cast<uint8_t>(DigitValue(text[k]) * 16 + DigitValue(text[k + 1])));
    }
  }
  *out = std::move(bytes);
  return true;
}

std::string FormatHex(const uint8_t* bytes, size_t count, char separator) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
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
  // "0x" alone stays decimal and then fails on its 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    value = value * base + static_cast<unsigned>(digit);
    // Tested after each digit, value is at most max before the next multiplication, so a text of
    // any length cannot overflow 64 bits.
    if (value > max) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace kivcli
