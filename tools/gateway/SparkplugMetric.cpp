#include "SparkplugMetric.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kivgw {

namespace {

using spb::DataType;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Whole(const nlohmann::json& v, double lo, double hi, double* out) {
  if (!v.is_number()) return false;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi) return false;
  *out = d;
  return true;
}

}  // namespace

std::string SparkplugTopic(const SparkplugConfig& sp, const std::string& type,
                           const std::string& device) {
  return "spBv1.0/" + sp.groupId + "/" + type + "/" + sp.edgeNodeId +
         (device.empty() ? "" : "/" + device);
}

std::string SparkplugStateTopic(const std::string& hostId) {
  return "spBv1.0/STATE/" + hostId;
}

uint64_t EpochMs(WallClock::time_point time) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

bool ParseIsoMs(const std::string& text, uint64_t* ms) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, frac = 0;
  char z = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3u%c", &y, &mo, &d, &h, &mi, &s, &frac,
                  &z) != 8 ||
      z != 'Z' || y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return false;
  const int64_t days = DaysFromCivil(y, mo, d);
  *ms = static_cast<uint64_t>(((days * 24 + h) * 60 + mi) * 60 + s) * 1000 + frac;
  return true;
}

DataType TagDataType(const ItemConfig& item) {
  using kivtools::ValueKind;
  const size_t w = item.type.width;
  switch (item.type.kind) {
    case ValueKind::kBit: return spb::Boolean;
    case ValueKind::kUnsigned:
    case ValueKind::kInteger: {
      if (item.scale != 1) return spb::Double;
      const bool u = item.type.kind == ValueKind::kUnsigned;
      if (w == 1) return u ? spb::UInt8 : spb::Int8;
      if (w == 2) return u ? spb::UInt16 : spb::Int16;
      if (w == 4) return u ? spb::UInt32 : spb::Int32;
      return u ? spb::UInt64 : spb::Int64;
    }
    case ValueKind::kReal:
      if (item.scale != 1) return spb::Double;
      return w == 4 ? spb::Float : spb::Double;
    case ValueKind::kText:
    case ValueKind::kHex:
    case ValueKind::kAuto: break;
  }
  return spb::String;
}

void SetMetricValue(spb::Payload::Metric* m, uint32_t datatype, const nlohmann::json& v) {
  m->set_datatype(datatype);
  double n = 0;
  bool ok = true;
  switch (datatype) {
    case spb::Int8: ok = Whole(v, -128, 127, &n); break;
    case spb::Int16: ok = Whole(v, -32768, 32767, &n); break;
    case spb::Int32: ok = Whole(v, -2147483648.0, 2147483647.0, &n); break;
    case spb::UInt8: ok = Whole(v, 0, 255, &n); break;
    case spb::UInt16: ok = Whole(v, 0, 65535, &n); break;
    case spb::UInt32: ok = Whole(v, 0, 4294967295.0, &n); break;
    case spb::Int64:
      if (v.is_number_integer()) {
        m->set_long_value(static_cast<uint64_t>(v.get<int64_t>()));
        return;
      }
      ok = Whole(v, -9223372036854775808.0, 9223372036854774784.0, &n);
      if (ok) m->set_long_value(static_cast<uint64_t>(static_cast<int64_t>(n)));
      break;
    case spb::UInt64:
      if (v.is_number_unsigned()) {
        m->set_long_value(v.get<uint64_t>());
        return;
      }
      ok = Whole(v, 0, 18446744073709549568.0, &n);
      if (ok) m->set_long_value(static_cast<uint64_t>(n));
      break;
    case spb::Float:
    case spb::Double:
      ok = v.is_number();
      if (ok && datatype == spb::Float) m->set_float_value(v.get<float>());
      if (ok && datatype == spb::Double) m->set_double_value(v.get<double>());
      break;
    case spb::Boolean:
      ok = v.is_boolean() || v.is_number();
      if (ok) m->set_boolean_value(v.is_boolean() ? v.get<bool>() : v.get<double>() != 0);
      break;
    default:  // String
      ok = !v.is_null();
      if (ok) m->set_string_value(v.is_string() ? v.get<std::string>() : v.dump());
      break;
  }
  if (!ok) {
    m->clear_value();
    m->set_is_null(true);
    return;
  }
  switch (datatype) {
    case spb::Int8:
    case spb::Int16:
    case spb::Int32: m->set_int_value(static_cast<uint32_t>(static_cast<int32_t>(n))); break;
    case spb::UInt8:
    case spb::UInt16:
    case spb::UInt32: m->set_int_value(static_cast<uint32_t>(n)); break;
    default: break;
  }
}

nlohmann::json MetricValueJson(const spb::Payload::Metric& m) {
  if (m.is_null()) return nullptr;
  const uint32_t t = m.datatype();
  switch (m.value_case()) {
    case spb::Payload::Metric::kIntValue:
      // Int8..Int32 travel as their two's complement in the 32 bits.
      if (t == spb::Int8 || t == spb::Int16 || t == spb::Int32)
        return static_cast<int32_t>(m.int_value());
      return m.int_value();
    case spb::Payload::Metric::kLongValue:
      if (t == spb::Int64) return static_cast<int64_t>(m.long_value());
      return m.long_value();
    case spb::Payload::Metric::kFloatValue: return static_cast<double>(m.float_value());
    case spb::Payload::Metric::kDoubleValue: return m.double_value();
    case spb::Payload::Metric::kBooleanValue: return m.boolean_value();
    case spb::Payload::Metric::kStringValue: return m.string_value();
    default: return nullptr;
  }
}

std::string StationRecordTopic(const std::string& prefix, const std::string& line,
                               const std::string& station) {
  return prefix + "/" + line + "/" + station;
}

std::string StationRecordPayload(bool online, const std::string& reason, WallClock::time_point at) {
  const nlohmann::json j = {{"online", online}, {"reason", reason}, {"time", IsoUtc(at)}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kivgw
