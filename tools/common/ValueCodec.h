// Values of station variables in plain terms: decoding the bytes of a read by
// their transport size (or by a declared type), encoding a typed value for a
// write in the byte order of the wire (big-endian), and the words for an
// item's return code. The raw bytes always stay beside the decoded value.
//
// Shared by `kiv read`, `kiv write`, `kiv watch` and `kiv gateway`; it knows
// nothing of the library and holds no state. Every function may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivtools {

// Transport sizes this tool reads and writes. Only 4 counts its length in
// bits on the wire; every other one counts bytes.
constexpr uint8_t kTransportBit = 3;       // one byte, 0 or 1
constexpr uint8_t kTransportUnsigned = 4;  // unsigned big-endian, length in bits
constexpr uint8_t kTransportInteger = 5;   // signed big-endian (two's complement)
constexpr uint8_t kTransportReal = 7;      // IEEE 754 big-endian, 4 or 8 bytes
constexpr uint8_t kTransportText = 9;      // characters, one byte each

// An item's return code of a read or a write answer.
constexpr uint8_t kReturnOk = 0xFF;

// Words for an item's return code: "ok" for 0xFF, "no such variable" for
// 0x0A, "type or length does not fit the variable" for 0x07, and for any
// other code "refused by the station". Never null.
const char* ReturnCodeText(uint8_t returnCode);

// The length a value of `byteCount` bytes carries on the wire: bits for
// transport size 4, else bytes.
uint32_t WireLength(uint8_t transportSize, size_t byteCount);

// The type of a value. kAuto decodes by the transport size the station sent.
enum class ValueKind { kAuto, kBit, kUnsigned, kInteger, kReal, kText, kHex };

// A declared type: a kind and, for numbers, the width in bytes (1, 2, 4, 8;
// 4 or 8 for reals).
struct ValueType {
  ValueKind kind = ValueKind::kAuto;
  size_t width = 0;
};

// Type names, as the tag file and the `TYPE:VALUE` form of `kiv write` spell
// them: "bit", "int8" "int16" "int32" "int64", "uint8" ... "uint64", "real32"
// "real64", "text", "hex"; and the short forms "int" (int16), "uint" (uint16),
// "real" (real32). False for anything else.
bool ParseValueType(const std::string& name, ValueType* type);
// The name ParseValueType takes back ("int16", "real32", "auto", ...).
std::string ValueTypeName(const ValueType& type);
// "bit, int8, int16, ..." for messages.
const char* ValueTypeNames();

// A decoded value. `text` is empty when there were no bytes; `numeric` tells
// that `number` holds the value (already multiplied by the scale).
struct DecodedValue {
  std::string text;
  bool numeric = false;
  double number = 0;
};

// Decodes by the transport size: 3 a bit; 4 an unsigned and 5 a signed
// integer of 1, 2, 4 or 8 bytes; 7 a real of 4 or 8 bytes; 9 text when every
// byte is printable ASCII. Anything else, and every width that does not fit,
// as hex ("41 BC" without spaces: "41BC").
DecodedValue DecodeValue(uint8_t transportSize, const std::vector<uint8_t>& bytes);

// Decodes as the declared type when its width fits the bytes (else as
// DecodeValue does); kAuto is DecodeValue. A numeric value is multiplied by
// `scale` (1 leaves it as it is).
DecodedValue DecodeAs(const ValueType& type, uint8_t transportSize,
                      const std::vector<uint8_t>& bytes, double scale = 1);

// A value ready for a write: what goes into the value block.
struct EncodedValue {
  uint8_t transportSize = 0;
  uint16_t length = 0;         // bits or bytes, as WireLength gives it
  std::vector<uint8_t> bytes;  // at most 255
};

// Encodes `text` as `type`, big-endian. A number is divided by `scale` first
// (the tag file's scale turns a raw value into the shown one) and must then
// fit the type exactly (an integer type takes no fraction, nothing out of
// range). "hex" takes "TS/HEX" or "TS/HEX/LENGTH" (transport size and length
// in decimal or 0x-hex). kAuto is refused. False with a reason that shows an
// example of the right form.
bool EncodeValue(const ValueType& type, const std::string& text, EncodedValue* value,
                 std::string* error, double scale = 1);

// "TYPE:VALUE" (e.g. "real:21.5", "int16:-3", "text:on", "hex:4/0102"), or
// the plain "TS/HEX[/LENGTH]" form. False with a reason and an example.
bool EncodeTypedValue(const std::string& text, EncodedValue* value, std::string* error);

// Hex bytes with or without spaces ("81 0A 10", "810A10", "0x81 0x0A").
// False with a reason.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes, std::string* error);
// "81 0A 10", or without spaces for `separator` 0.
std::string FormatHexBytes(const std::vector<uint8_t>& bytes, char separator = ' ');

}  // namespace kivtools
