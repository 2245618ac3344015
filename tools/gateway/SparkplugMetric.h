// The Sparkplug B pieces that hold no state: topics, the datatype of a tag,
// a metric from a reading as the line queued it, the JSON value a command's
// metric asks for, and the station records a line queues in the Sparkplug
// mode beside its readings.
//   spBv1.0/GROUP/NBIRTH|NDEATH|NDATA|NCMD/EDGE
//   spBv1.0/GROUP/DBIRTH|DDEATH|DDATA|DCMD/EDGE/DEVICE
//   spBv1.0/STATE/HOST     the primary host's state (retained JSON)
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "GatewayConfig.h"
#include "GatewayPayload.h"
#include "SparkplugPayload.pb.h"

namespace kivgw {

std::string SparkplugTopic(const SparkplugConfig& sp, const std::string& type,
                           const std::string& device = "");
std::string SparkplugStateTopic(const std::string& hostId);

// Milliseconds since 1970 (UTC), as the payloads count time.
uint64_t EpochMs(WallClock::time_point time);
// "2027-01-02T14:30:00.123Z" (IsoUtc's form) to milliseconds; false for another form.
bool ParseIsoMs(const std::string& text, uint64_t* ms);

// The datatype of a tag's metric: its type's, or Double when a scale is set
// (the metric carries the scaled value, as the JSON mode's value); String for
// text, hex and a tag without a type.
spb::DataType TagDataType(const ItemConfig& item);

// Sets the metric's value from the JSON value of a reading; is_null when it
// is null or does not fit the datatype.
void SetMetricValue(spb::Payload::Metric* metric, uint32_t datatype, const nlohmann::json& value);

// The value a command's metric carries, as the JSON value a /set request
// takes (its datatype tells how to read int_value and long_value); null
// when it carries none.
nlohmann::json MetricValueJson(const spb::Payload::Metric& metric);

// A station's state as a line queues it in the Sparkplug mode: on the topic
// PREFIX/LINE/STATION (an item's has one level more), {"online", "reason",
// "time"}. Never published as it is.
std::string StationRecordTopic(const std::string& prefix, const std::string& line,
                               const std::string& station);
std::string StationRecordPayload(bool online, const std::string& reason, WallClock::time_point at);

}  // namespace kivgw
