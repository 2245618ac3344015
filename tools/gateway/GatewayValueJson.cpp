/*
 * Translates between JSON values and the tools' value codec. Reading decodes the bytes and picks
 * the JSON type from the result; writing checks the JSON type against the tag, turns the value
 * into the codec's text form and lets EncodeValue make the block. Ranges are not checked here but
 * left to that call, whose error text is passed on with a JSON example in place of its own.
 */
#include "GatewayValueJson.h"

#include <cmath>

namespace kivgw {

namespace {

using kivtools::ValueKind;

std::string Example(const kivtools::ValueType& type) {
  switch (type.kind) {
    case ValueKind::kBit: return "true";
    case ValueKind::kUnsigned: return "42";
    case ValueKind::kInteger: return "-42";
    case ValueKind::kReal: return "21.5";
    case ValueKind::kText: return "\"PUMP ON\"";
    case ValueKind::kHex: return "\"4/00 2A\" (transport size/hex bytes)";
    case ValueKind::kAuto: break;
  }
  return "21.5";
}

bool IsBit(const kivtools::ValueType& type, uint8_t transportSize) {
  return type.kind == ValueKind::kBit ||
         (type.kind == ValueKind::kAuto && transportSize == kivtools::kTransportBit);
}

}  // namespace

nlohmann::json ValueJson(const kivtools::ValueType& type, uint8_t transportSize,
                         const std::vector<uint8_t>& bytes, double scale) {
  if (bytes.empty()) return nullptr;
  const kivtools::DecodedValue d = kivtools::DecodeAs(type, transportSize, bytes, scale);
  if (!d.numeric) {
    // A real that is not finite: JSON has no such number; the raw bytes tell it.
    if (d.text == "nan" || d.text == "inf" || d.text == "-inf") return nullptr;
    return d.text;
  }
  // With another scale a bit goes out as a number, since true or false could not carry the scaled
  // value.
  if (IsBit(type, transportSize) && scale == 1) return d.number != 0;
  // The limit below is 2^53, under which a double holds whole numbers exactly; larger ones stay
  // floating point.
  if (!std::isfinite(d.number)) return nullptr;
  // Whole numbers as integers, so that a consumer reads 42 and not 42.0.
  if (d.number == std::floor(d.number) && std::fabs(d.number) < 9007199254740992.0)
    return static_cast<int64_t>(d.number);
  return d.number;
}

bool EncodeJson(const kivtools::ValueType& type, const nlohmann::json& value, double scale,
                kivtools::EncodedValue* out, std::string* why) {
  const std::string name = kivtools::ValueTypeName(type);
  const std::string form = "; send {\"value\": " + Example(type) + "}";
  std::string text;
  switch (type.kind) {
    case ValueKind::kAuto:
      *why = "the tag has no type, so the gateway cannot write it";
      return false;
    case ValueKind::kText:
    case ValueKind::kHex:
      if (!value.is_string()) {
        *why = "a " + name + " tag takes a string" + form;
        return false;
      }
      text = value.get<std::string>();
      break;
    default:
      // A boolean is taken for a bit tag alone; for the other numeric types it falls through to
      // the refusal.
      if (type.kind == ValueKind::kBit && value.is_boolean()) {
        text = value.get<bool>() ? "1" : "0";
      } else if (value.is_number_unsigned()) {
        // Asked before is_number_integer, which is also true for unsigned values:
        // 18446744073709551615 read as int64_t would turn into -1.
        text = std::to_string(value.get<uint64_t>());
      } else if (value.is_number_integer()) {
        text = std::to_string(value.get<int64_t>());
      } else if (value.is_number_float()) {
        text = value.dump();  // the shortest text that reads back as the same double
      } else {
        *why = "a " + name + " tag takes a number" + form;
        return false;
      }
      break;
  }
  std::string error;
  if (!kivtools::EncodeValue(type, text, out, &error, scale)) {
    // The codec's example is the command line's; the broker's form replaces it.
    const size_t cut = error.find("; write it as");
    *why = error.substr(0, cut) + form;
    return false;
  }
  return true;
}

}  // namespace kivgw
