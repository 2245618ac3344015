// The value types an item may have: how its bytes on the wire become the
// value published (big-endian, as the stations send them, times the item's
// scale) and how a value asked for on a /set topic becomes the bytes written,
// refused when it does not fit the type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivgw {

class ValueType {
 public:
  // bool, uint8, int8, uint16, int16, uint32, int32, uint64, int64, real32,
  // real64, text, hex.
  static bool Known(const std::string& name);
  static std::string Names();  // for messages

  explicit ValueType(const std::string& name, double scale = 1);

  // The transport size written with the value (and expected in answers).
  uint8_t TransportSize() const;
  // The length field of a value of `byteCount` bytes (bits for size 4).
  uint16_t WireLength(size_t byteCount) const;

  // The value of the bytes read: a number, true/false, a string; null when
  // the bytes do not fit the type (the raw bytes still tell them).
  nlohmann::json Decode(const std::vector<uint8_t>& bytes) const;

  // The bytes for a value asked for: false with a reason when its JSON type,
  // range or form does not fit the item's type.
  bool Encode(const nlohmann::json& value, std::vector<uint8_t>* bytes, std::string* why) const;

 private:
  enum Kind { kBool, kUnsigned, kSigned, kReal, kText, kHex };
  Kind kind_ = kHex;
  size_t size_ = 0;  // bytes; 0 for text and hex
  double scale_ = 1;
  std::string name_;
};

// "41 AC 00 00".
std::string HexBytes(const std::vector<uint8_t>& bytes);

}  // namespace kivgw
