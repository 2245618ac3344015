/*
 * Converts between an item's big-endian bytes and JSON, driven by a type name and a scale. The
 * constructor looks the name up in kTypes, and the kind and size found there steer the later
 * calls. Decode multiplies the raw number by the scale and Encode divides by it, so the two mirror
 * each other. Decode answers null for bytes that do not fit the type, while Encode returns false
 * with a reason in *why. TransportSize and WireLength give the size code and length that belong to
 * the bytes.
 */
#include "GatewayValueType.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kivgw {

namespace {

// The kind is cast to ValueType's Kind, so the numbers in kTypes have to match that enum's values.
// Size 0 means a variable length, for which Decode skips its length check.
struct TypeRow {
  const char* name;
  int kind;
  size_t size;
};

// Transport sizes: 3 bit, 4 unsigned (length in bits), 5 signed, 7 real,
// 9 text; hex is written as bytes of size 4.
constexpr uint8_t kTsBit = 3, kTsUnsigned = 4, kTsSigned = 5, kTsReal = 7, kTsText = 9;

// The bytes 00 2A give 42. More than eight bytes would push the first ones out; Decode's length
// check keeps the numeric types to eight at most.
uint64_t BigEndian(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// Fills from the last byte backwards and drops the bits above `size`, so -42 widened to 64 bits
// still comes out as FF D6 for an int16.
void PutBigEndian(uint64_t v, size_t size, std::vector<uint8_t>* bytes) {
  bytes->resize(size);
  for (size_t i = 0; i < size; ++i) (*bytes)[size - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

static const TypeRow kTypes[] = {
    {"bool", 0, 1},   {"uint8", 1, 1}, {"int8", 2, 1},   {"uint16", 1, 2}, {"int16", 2, 2},
    {"uint32", 1, 4}, {"int32", 2, 4}, {"uint64", 1, 8}, {"int64", 2, 8},  {"real32", 3, 4},
    {"real64", 3, 8}, {"text", 4, 0},  {"hex", 5, 0},
};

bool ValueType::Known(const std::string& name) {
  for (const auto& row : kTypes)
    if (name == row.name) return true;
  return false;
}

std::string ValueType::Names() {
  std::string out;
  for (const auto& row : kTypes) out += std::string(out.empty() ? "" : ", ") + row.name;
  return out;
}

// A name not in the table leaves kind_ and size_ at their initial values without an error; Known
// tells beforehand.
ValueType::ValueType(const std::string& name, double scale) : scale_(scale), name_(name) {
  for (const auto& row : kTypes) {
    if (name == row.name) {
      kind_ = static_cast<Kind>(row.kind);
      size_ = row.size;
    }
  }
}

uint8_t ValueType::TransportSize() const {
  switch (kind_) {
    case kBool: return kTsBit;
    case kSigned: return kTsSigned;
    case kReal: return kTsReal;
    case kText: return kTsText;
    default: return kTsUnsigned;
  }
}

// Two bytes give 16 for a uint16 but 2 for an int16. Hex counts in bits too, so its byteCount has
// to stay below 8192 for the result to fit 16 bits.
uint16_t ValueType::WireLength(size_t byteCount) const {
  return static_cast<uint16_t>(TransportSize() == kTsUnsigned ? byteCount * 8 : byteCount);
}

nlohmann::json ValueType::Decode(const std::vector<uint8_t>& bytes) const {
  // For a bool this also guarantees that bytes[0] exists.
  if (size_ != 0 && bytes.size() != size_) return nullptr;
  switch (kind_) {
    case kBool: return bytes[0] != 0;
    case kUnsigned: {
      const uint64_t v = BigEndian(bytes);
      // Unscaled values stay integers, as a double would round 64-bit values above 2^53.
      if (scale_ == 1) return v;
      return static_cast<double>(v) * scale_;
    }
    case kSigned: {
      uint64_t v = BigEndian(bytes);
      const unsigned bits = static_cast<unsigned>(size_ * 8);
      // An int16 read as FF D6 has its top bit set, so the upper 48 bits are filled with ones and
      // the result is -42. A 64-bit value needs no filling, and a shift by 64 would be undefined.
      if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~uint64_t(0) << bits;  // sign extension
      const auto s = static_cast<int64_t>(v);
      if (scale_ == 1) return s;
      return static_cast<double>(s) * scale_;
    }
    case kReal: {
      double d = 0;
      if (size_ == 4) {
        // The bits are copied, not converted: 41 AC 00 00 becomes 21.5.
        const auto u = static_cast<uint32_t>(BigEndian(bytes));
        float f;
        std::memcpy(&f, &u, 4);
        d = f;
      } else {
        const uint64_t u = BigEndian(bytes);
        std::memcpy(&d, &u, 8);
      }
      if (!std::isfinite(d)) return nullptr;  // JSON has no NaN; raw keeps the bytes
      return d * scale_;
    }
    case kText: {
      std::string text;
      for (uint8_t b : bytes) {
        // One byte outside printable ASCII makes the whole value null rather than a shortened
        // text.
        if (b < 0x20 || b > 0x7E) return nullptr;
        text += static_cast<char>(b);
      }
      return text;
    }
    case kHex: return HexBytes(bytes);
  }
  return nullptr;
}

bool ValueType::Encode(const nlohmann::json& value, std::vector<uint8_t>* bytes,
                       std::string* why) const {
  const std::string want = "a " + name_ + " item";
  switch (kind_) {
    case kBool:
      if (value.is_boolean()) {
        *bytes = {static_cast<uint8_t>(value.get<bool>() ? 1 : 0)};
        return true;
      }
      // 1.0 is refused here, because JSON keeps it as a floating-point number.
      if (value.is_number_integer() && (value.get<int64_t>() == 0 || value.get<int64_t>() == 1)) {
        *bytes = {static_cast<uint8_t>(value.get<int64_t>())};
        return true;
      }
      *why = want + " takes true, false, 0 or 1";
      return false;
    case kUnsigned:
    case kSigned: {
      if (!value.is_number()) {
        *why = want + " takes a number, e.g. {\"value\": 42}";
        return false;
      }
      const unsigned bits = static_cast<unsigned>(size_ * 8);
      // 64 bits are treated apart because shifting by the full width is undefined. For 16 bits
      // umax is 65535, smax 32767 and smin -32768.
      const uint64_t umax = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
      const int64_t smax = static_cast<int64_t>(umax >> 1), smin = -smax - 1;
      const std::string range = kind_ == kUnsigned
                                    ? "0.." + std::to_string(umax)
                                    : std::to_string(smin) + ".." + std::to_string(smax);
      uint64_t v = 0;
      bool fits = false;
      // Whole numbers without a scale avoid double, so that 64-bit values keep all their digits.
      if (value.is_number_integer() && scale_ == 1) {
        if (kind_ == kUnsigned) {
          if (value.is_number_unsigned()) {
            v = value.get<uint64_t>();
            fits = v <= umax;
          } else {
            const int64_t s = value.get<int64_t>();
            v = static_cast<uint64_t>(s);
            // The sign is tested as well, since -5 cast to uint64_t is a huge number that would
            // pass as a uint64.
            fits = s >= 0 && v <= umax;
          }
        } else if (value.is_number_unsigned()) {
          // Non-negative JSON integers are parsed as unsigned, so 42 for an int16 comes this way.
          // The comparison is made unsigned before the value is taken.
          fits = value.get<uint64_t>() <= static_cast<uint64_t>(smax);
          if (fits) v = value.get<uint64_t>();
        } else {
          const int64_t s = value.get<int64_t>();
          fits = s >= smin && s <= smax;
          v = static_cast<uint64_t>(s);
        }
      } else {
        const double raw = value.get<double>() / scale_;
        const double r = std::round(raw);
        // The tolerance absorbs division error: 0.3 at scale 0.1 gives 2.9999999999999996 and is
        // taken as 3, while 21.55 gives 215.5 and is refused. A scale of 0 yields infinity or NaN
        // and is refused too.
        if (!std::isfinite(raw) || std::fabs(raw - r) > 1e-9 * std::max(1.0, std::fabs(raw))) {
          *why = want + (scale_ == 1 ? " takes a whole number"
                                     : " takes a multiple of its scale " + std::to_string(scale_));
          return false;
        }
        if (kind_ == kUnsigned) {
          // For 64 bits umax as a double rounds up to 2^64, which the cast cannot hold; the strict
          // comparison shuts that value out. The signed case does the same with 2^63.
          fits = r >= 0 && r <= static_cast<double>(umax) && r < 18446744073709551616.0;
          if (fits) v = static_cast<uint64_t>(r);
        } else {
          fits = r >= static_cast<double>(smin) && r <= static_cast<double>(smax) &&
                 r < 9223372036854775808.0;
          if (fits) v = static_cast<uint64_t>(static_cast<int64_t>(r));
        }
      }
      if (!fits) {
        *why = want + " takes " + range + (scale_ == 1 ? "" : " times its scale");
        return false;
      }
      PutBigEndian(v, size_, bytes);
      return true;
    }
    case kReal: {
      if (!value.is_number()) {
        *why = want + " takes a number, e.g. {\"value\": 21.5}";
        return false;
      }
      const double d = value.get<double>() / scale_;
      if (size_ == 4) {
        // Tested before the cast, as converting a double beyond float's range is undefined.
        if (std::fabs(d) > std::numeric_limits<float>::max()) {
          *why = want + " takes a number within the range of 32-bit reals";
          return false;
        }
        const auto f = static_cast<float>(d);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        PutBigEndian(u, 4, bytes);
      } else {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        PutBigEndian(u, 8, bytes);
      }
      return true;
    }
    case kText: {
      if (!value.is_string()) {
        *why = want + " takes a string, e.g. {\"value\": \"ON\"}";
        return false;
      }
      const std::string text = value.get<std::string>();
      if (text.size() > 200) {
        *why = want + " takes at most 200 characters";
        return false;
      }
      // Taken as unsigned char so that bytes from 0x80 up compare as large values, not as negative
      // ones.
      for (unsigned char ch : text) {
        if (ch < 0x20 || ch > 0x7E) {
          *why = want + " takes printable ASCII only";
          return false;
        }
      }
      bytes->assign(text.begin(), text.end());
      return true;
    }
    case kHex: {
      if (!value.is_string()) {
        *why = want + " takes hex bytes in a string, e.g. {\"value\": \"00 2A\"}";
        return false;
      }
      std::string digits;
      for (char ch : value.get<std::string>()) {
        if (ch == ' ') continue;
        // "x" is no hex digit, so as a marker for bad input it cannot be mistaken for collected
        // digits.
        if (!std::isxdigit(static_cast<unsigned char>(ch))) digits = "x";
        if (digits == "x") break;
        digits += ch;
      }
      // 400 digits are 200 bytes, the same limit as for text.
      if (digits == "x" || digits.empty() || digits.size() % 2 != 0 || digits.size() > 400) {
        *why = want + " takes hex bytes in a string, e.g. {\"value\": \"00 2A\"}";
        return false;
      }
      bytes->clear();
      // Each pair is known to be two hex digits by now, so stoul cannot throw; "00 2A" gives the
      // bytes 0 and 42.
      for (size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
      return true;
    }
  }
  return false;
}

// The spaced form, such as "00 2A", is one that Encode accepts back for a hex item; no bytes give
// an empty string, which it refuses.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace kivgw
