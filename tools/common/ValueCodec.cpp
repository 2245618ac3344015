#include "ValueCodec.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kivtools {

namespace {

constexpr uint8_t kReturnNoSuchVariable = 0x0A;
constexpr uint8_t kReturnDoesNotFit = 0x07;

struct TypeName {
  const char* name;
  ValueKind kind;
  size_t width;
};

constexpr TypeName kTypeNames[] = {
    {"bit", ValueKind::kBit, 1},         {"int8", ValueKind::kInteger, 1},
    {"int16", ValueKind::kInteger, 2},   {"int32", ValueKind::kInteger, 4},
    {"int64", ValueKind::kInteger, 8},   {"uint8", ValueKind::kUnsigned, 1},
    {"uint16", ValueKind::kUnsigned, 2}, {"uint32", ValueKind::kUnsigned, 4},
    {"uint64", ValueKind::kUnsigned, 8}, {"real32", ValueKind::kReal, 4},
    {"real64", ValueKind::kReal, 8},     {"text", ValueKind::kText, 0},
    {"hex", ValueKind::kHex, 0},         {"int", ValueKind::kInteger, 2},
    {"uint", ValueKind::kUnsigned, 2},   {"real", ValueKind::kReal, 4},
};

uint64_t BigEndian(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  for (const uint8_t b : bytes) value = value << 8 | b;
  return value;
}

bool IntegerWidth(size_t size) {
  return size == 1 || size == 2 || size == 4 || size == 8;
}

std::string Shortest(double value, int digits) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

void SetNumber(DecodedValue* value, double number, std::string text) {
  value->numeric = true;
  value->number = number;
  value->text = std::move(text);
}

void DecodeUnsigned(const std::vector<uint8_t>& bytes, DecodedValue* value) {
  const uint64_t bits = BigEndian(bytes);
  SetNumber(value, static_cast<double>(bits), std::to_string(bits));
}

void DecodeSigned(const std::vector<uint8_t>& bytes, DecodedValue* value) {
  // Sign-extended from the value's own width.
  const unsigned shift = static_cast<unsigned>(64 - 8 * bytes.size());
  const int64_t number = static_cast<int64_t>(BigEndian(bytes) << shift) >> shift;
  SetNumber(value, static_cast<double>(number), std::to_string(number));
}

// The fewest digits that read back as the same value of its own width: a
// real32 of 0.1 is "0.1", not the 0.100000001490116 its double holds.
std::string RoundTrip(double real, bool single) {
  for (int digits = 1; digits <= 17; ++digits) {
    const std::string text = Shortest(real, digits);
    const double back = std::strtod(text.c_str(), nullptr);
    if (single ? static_cast<float>(back) == static_cast<float>(real) : back == real) return text;
  }
  return Shortest(real, 17);
}

void DecodeReal(const std::vector<uint8_t>& bytes, DecodedValue* value) {
  const uint64_t bits = BigEndian(bytes);
  double real = 0;
  bool single = false;
  if (bytes.size() == 4) {
    float word32 = 0;
    const auto word = static_cast<uint32_t>(bits);
    std::memcpy(&word32, &word, sizeof word32);
    real = word32;
    single = true;
  } else {
    std::memcpy(&real, &bits, sizeof real);
  }
  if (std::isfinite(real)) {
    // The number is the text's, so that JSON shows what read shows.
    const std::string text = RoundTrip(real, single);
    SetNumber(value, std::strtod(text.c_str(), nullptr), text);
  } else {
    value->text = std::isnan(real) ? "nan" : real > 0 ? "inf" : "-inf";
  }
}

void DecodeText(bool asText, const std::vector<uint8_t>& bytes, DecodedValue* value) {
  bool printable = asText;
  for (const uint8_t b : bytes) printable = printable && b >= 0x20 && b < 0x7F;
  value->text = printable ? std::string(bytes.begin(), bytes.end()) : FormatHexBytes(bytes, 0);
}

void Scale(DecodedValue* value, double scale) {
  if (!value->numeric || scale == 1) return;
  // Ten digits: 215 * 0.1 is 21.5, not 21.500000000000004; the number
  // is the text's, for JSON.
  value->text = Shortest(value->number * scale, 10);
  value->number = std::strtod(value->text.c_str(), nullptr);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '-' || c == ',' ||
         c == '.' || c == '_';
}

// A whole number in decimal or 0x-hex within [0, max].
bool ParseCount(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' ||
      std::isspace(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

void PutBigEndian(uint64_t bits, size_t width, std::vector<uint8_t>* bytes) {
  bytes->clear();
  for (size_t i = width; i-- > 0;) bytes->push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// A finite number, the whole text of it.
bool ParseReal(const std::string& text, double* out) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return false;
  *out = value;
  return true;
}

std::string Example(const ValueType& type) {
  switch (type.kind) {
    case ValueKind::kBit: return "bit:1 (0 or 1)";
    case ValueKind::kUnsigned: return ValueTypeName(type) + ":42";
    case ValueKind::kInteger: return ValueTypeName(type) + ":-42";
    case ValueKind::kReal: return ValueTypeName(type) + ":21.5";
    case ValueKind::kText: return "text:PUMP ON";
    case ValueKind::kHex: return "hex:4/00 2A (transport size/hex bytes[/length])";
    case ValueKind::kAuto: break;
  }
  return "real:21.5";
}

bool EncodeHex(const std::string& text, EncodedValue* value, std::string* error) {
  const size_t first = text.find('/');
  if (first == std::string::npos) {
    *error = "\"" + text + "\" is not TS/HEX or TS/HEX/LENGTH, e.g. 4/00 2A";
    return false;
  }
  const size_t second = text.find('/', first + 1);
  const std::string size = text.substr(0, first);
  const std::string hex =
      text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  EncodedValue parsed;
  uint64_t number = 0;
  if (!ParseCount(size, 0xFF, &number)) {
    *error =
        "\"" + text + "\": transport size \"" + size + "\" is not a number 0..255, e.g. 4/00 2A";
    return false;
  }
  parsed.transportSize = static_cast<uint8_t>(number);
  std::string why;
  if (!ParseHexBytes(hex, &parsed.bytes, &why)) {
    *error = "\"" + text + "\": " + why + ", e.g. 4/00 2A";
    return false;
  }
  if (parsed.bytes.size() > 0xFF) {
    *error = "\"" + text + "\" has more than 255 bytes";
    return false;
  }
  if (second != std::string::npos) {
    const std::string length = text.substr(second + 1);
    if (!ParseCount(length, 0xFFFF, &number)) {
      *error =
          "\"" + text + "\": length \"" + length + "\" is not a number 0..65535, e.g. 4/00 2A/16";
      return false;
    }
  } else {
    const uint32_t wire = WireLength(parsed.transportSize, parsed.bytes.size());
    if (wire > 0xFFFF) {
      *error = "\"" + text + "\": its length in bits does not fit 16 bits";
      return false;
    }
    number = wire;
  }
  parsed.length = static_cast<uint16_t>(number);
  *value = std::move(parsed);
  return true;
}

}  // namespace

const char* ReturnCodeText(uint8_t returnCode) {
  switch (returnCode) {
    case kReturnOk: return "ok";
    case kReturnNoSuchVariable: return "no such variable";
    case kReturnDoesNotFit: return "type or length does not fit the variable";
    default: return "refused by the station";
  }
}

uint32_t WireLength(uint8_t transportSize, size_t byteCount) {
  return static_cast<uint32_t>(transportSize == kTransportUnsigned ? byteCount * 8 : byteCount);
}

bool ParseValueType(const std::string& name, ValueType* type) {
  for (const auto& entry : kTypeNames) {
    if (name == entry.name) {
      *type = ValueType{entry.kind, entry.width};
      return true;
    }
  }
  return false;
}

std::string ValueTypeName(const ValueType& type) {
  for (const auto& entry : kTypeNames) {
    if (entry.kind == type.kind && entry.width == type.width) return entry.name;
  }
  return "auto";
}

const char* ValueTypeNames() {
  return "bit, int8, int16, int32, int64, uint8, uint16, uint32, uint64, real32, real64, text, "
         "hex; int, uint and real stand for int16, uint16 and real32";
}

DecodedValue DecodeValue(uint8_t transportSize, const std::vector<uint8_t>& bytes) {
  DecodedValue value;
  if (bytes.empty()) return value;
  const size_t size = bytes.size();
  if (transportSize == kTransportBit && size == 1) {
    SetNumber(&value, bytes[0] != 0 ? 1 : 0, bytes[0] != 0 ? "1" : "0");
  } else if (transportSize == kTransportUnsigned && IntegerWidth(size)) {
    DecodeUnsigned(bytes, &value);
  } else if (transportSize == kTransportInteger && IntegerWidth(size)) {
    DecodeSigned(bytes, &value);
  } else if (transportSize == kTransportReal && (size == 4 || size == 8)) {
    DecodeReal(bytes, &value);
  } else {
    DecodeText(transportSize == kTransportText, bytes, &value);
  }
  return value;
}

DecodedValue DecodeAs(const ValueType& type, uint8_t transportSize,
                      const std::vector<uint8_t>& bytes, double scale) {
  DecodedValue value;
  if (bytes.empty()) return value;
  const bool fits = type.width == 0 || type.width == bytes.size();
  switch (fits ? type.kind : ValueKind::kAuto) {
    case ValueKind::kBit:
      SetNumber(&value, bytes[0] != 0 ? 1 : 0, bytes[0] != 0 ? "1" : "0");
      break;
    case ValueKind::kUnsigned: DecodeUnsigned(bytes, &value); break;
    case ValueKind::kInteger: DecodeSigned(bytes, &value); break;
    case ValueKind::kReal: DecodeReal(bytes, &value); break;
    case ValueKind::kText: DecodeText(true, bytes, &value); break;
    case ValueKind::kHex: value.text = FormatHexBytes(bytes, 0); break;
    case ValueKind::kAuto: value = DecodeValue(transportSize, bytes); break;
  }
  Scale(&value, scale);
  return value;
}

bool EncodeValue(const ValueType& type, const std::string& text, EncodedValue* value,
                 std::string* error, double scale) {
  const std::string example = "; write it as " + Example(type);
  EncodedValue encoded;
  double number = 0;
  const bool numberType = type.kind == ValueKind::kBit || type.kind == ValueKind::kUnsigned ||
                          type.kind == ValueKind::kInteger || type.kind == ValueKind::kReal;
  if (numberType) {
    if (!ParseReal(text, &number)) {
      *error = "value \"" + text + "\" is not a number" + example;
      return false;
    }
    if (scale != 1) {
      if (scale == 0 || !std::isfinite(scale)) {
        *error = "the scale " + Shortest(scale, 10) + " cannot be undone for a write";
        return false;
      }
      number /= scale;
    }
  }
  switch (type.kind) {
    case ValueKind::kBit:
      if (number != 0 && number != 1) {
        *error = "value \"" + text + "\" is no bit" + example;
        return false;
      }
      encoded.transportSize = kTransportBit;
      encoded.bytes = {static_cast<uint8_t>(number)};
      break;
    case ValueKind::kUnsigned:
    case ValueKind::kInteger: {
      const bool isSigned = type.kind == ValueKind::kInteger;
      const unsigned bits = static_cast<unsigned>(8 * type.width);
      // Bounds as doubles; the largest 64-bit ones round up to 2^63 / 2^64,
      // which the comparisons below exclude.
      const double high = isSigned ? std::ldexp(1.0, static_cast<int>(bits) - 1)
                                   : std::ldexp(1.0, static_cast<int>(bits));
      const double low = isSigned ? -high : 0;
      if (number != std::floor(number) || number < low || number >= high) {
        *error = "value \"" + text + "\" is not a whole number that fits " + ValueTypeName(type) +
                 example;
        return false;
      }
      const uint64_t raw = isSigned ? static_cast<uint64_t>(static_cast<int64_t>(number))
                                    : static_cast<uint64_t>(number);
      PutBigEndian(raw, type.width, &encoded.bytes);
      encoded.transportSize = isSigned ? kTransportInteger : kTransportUnsigned;
      break;
    }
    case ValueKind::kReal: {
      uint64_t bits = 0;
      if (type.width == 4) {
        const auto single = static_cast<float>(number);
        if (!std::isfinite(single)) {
          *error = "value \"" + text + "\" does not fit real32" + example;
          return false;
        }
        uint32_t word = 0;
        std::memcpy(&word, &single, sizeof word);
        bits = word;
      } else {
        std::memcpy(&bits, &number, sizeof bits);
      }
      PutBigEndian(bits, type.width, &encoded.bytes);
      encoded.transportSize = kTransportReal;
      break;
    }
    case ValueKind::kText:
      if (text.size() > 0xFF) {
        *error = "text of " + std::to_string(text.size()) + " characters: at most 255";
        return false;
      }
      encoded.transportSize = kTransportText;
      encoded.bytes.assign(text.begin(), text.end());
      break;
    case ValueKind::kHex: {
      std::string why;
      if (!EncodeHex(text, &encoded, &why)) {
        *error = "value " + why;
        return false;
      }
      *value = std::move(encoded);
      return true;
    }
    case ValueKind::kAuto:
      *error = "a value to write needs a type; write it as real:21.5 (types: " +
               std::string(ValueTypeNames()) + ")";
      return false;
  }
  encoded.length = static_cast<uint16_t>(WireLength(encoded.transportSize, encoded.bytes.size()));
  *value = std::move(encoded);
  return true;
}

bool EncodeTypedValue(const std::string& text, EncodedValue* value, std::string* error) {
  const size_t colon = text.find(':');
  const size_t slash = text.find('/');
  ValueType type;
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash) &&
      ParseValueType(text.substr(0, colon), &type)) {
    return EncodeValue(type, text.substr(colon + 1), value, error);
  }
  if (slash != std::string::npos && (colon == std::string::npos || slash < colon)) {
    if (!EncodeHex(text, value, error)) {
      *error = "value " + *error;
      return false;
    }
    return true;
  }
  *error = "value \"" + text +
           "\" has no type: write it as TYPE:VALUE, e.g. real:21.5, int16:-3, bit:1, text:ON "
           "or hex:4/00 2A (types: " +
           ValueTypeNames() + ")";
  return false;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out, std::string* error) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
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

std::string FormatHexBytes(const std::vector<uint8_t>& bytes, char separator) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && separator != 0) text += separator;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace kivtools
