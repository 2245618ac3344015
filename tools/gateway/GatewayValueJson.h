// Values as the broker sees them: the JSON value published for the bytes an
// item was read with (through the tools' value codec, with the tag's type
// and scale), and the bytes written for the JSON value asked for on a /set
// topic, refused when its JSON type, range or form does not fit the tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ValueCodec.h"

namespace kivgw {

// A number, true/false for a bit, a string for text and hex; null when there
// is no value (no bytes, a real that is not finite).
nlohmann::json ValueJson(const kivtools::ValueType& type, uint8_t transportSize,
                         const std::vector<uint8_t>& bytes, double scale);

// The value block for `value` (a JSON number for the numeric types, also
// true/false for a bit, a string for text and for hex as "TS/HEX"). False
// with a reason that shows the right form.
bool EncodeJson(const kivtools::ValueType& type, const nlohmann::json& value, double scale,
                kivtools::EncodedValue* out, std::string* why);

}  // namespace kivgw
