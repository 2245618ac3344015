#include "CliVariables.h"

#include "CliHex.h"
#include "CliSession.h"
#include "CliTags.h"
#include "CliValues.h"
#include "ValueCodec.h"

namespace kivcli {

namespace {

using nlohmann::json;

Outcome Usage(Report* report, const std::string& reason) {
  report->lines.push_back(reason);
  report->json["usageError"] = reason;
  Outcome outcome;
  outcome.result = -1;
  return outcome;
}

// The items' indexes per station, stations in order of first appearance.
std::vector<std::pair<uint8_t, std::vector<size_t>>> ByStation(const std::vector<NamedItem>& items,
                                                               uint8_t fallback) {
  std::vector<std::pair<uint8_t, std::vector<size_t>>> groups;
  for (size_t i = 0; i < items.size(); ++i) {
    const uint8_t station = StationOf(items[i], fallback);
    auto group = groups.begin();
    while (group != groups.end() && group->first != station) ++group;
    if (group == groups.end()) {
      groups.push_back({station, {}});
      group = groups.end() - 1;
    }
    group->second.push_back(i);
  }
  return groups;
}

bool ResolveAll(const std::vector<std::string>& texts, const kivtools::TagFile& tags,
                std::vector<NamedItem>* items, std::string* error) {
  for (const auto& text : texts) {
    NamedItem item;
    if (!ResolveItem(text, tags, &item, error)) return false;
    items->push_back(item);
  }
  return true;
}

// The flag's type, or the tag's when the tag has one of the same kind (its
// width then counts).
kivtools::ValueType FlagType(const std::string& flag, const NamedItem& item) {
  kivtools::ValueType type;
  kivtools::ParseValueType(flag, &type);
  if (item.type.kind == type.kind) return item.type;
  return type;
}

// The items and the values to write, from either form of the command line.
bool WritePlan(const Invocation& inv, const kivtools::TagFile& tags, std::vector<NamedItem>* items,
               std::vector<kivtools::EncodedValue>* values, std::string* error) {
  std::vector<std::string> itemTexts, valueTexts;
  if (!inv.typedValues.empty()) {
    if (inv.items.size() != inv.typedValues.size()) {
      *error = "write: give one ITEM per typed value, e.g. kiv write ITEM --int 42";
      return false;
    }
    itemTexts = inv.items;
  } else {
    if (inv.items.size() % 2 != 0 || inv.items.empty()) {
      *error =
          "write takes ITEM VALUE pairs (VALUE as TYPE:VALUE, e.g. real:21.5) or "
          "ITEM --int 42";
      return false;
    }
    for (size_t i = 0; i < inv.items.size(); i += 2) {
      itemTexts.push_back(inv.items[i]);
      valueTexts.push_back(inv.items[i + 1]);
    }
  }
  if (!ResolveAll(itemTexts, tags, items, error)) return false;
  for (size_t i = 0; i < items->size(); ++i) {
    const NamedItem& item = (*items)[i];
    if (!item.writable) {
      *error = "write: the tag " + item.name + " is not writable (writable = true in " +
               tags.Path() + " allows it)";
      return false;
    }
    kivtools::EncodedValue value;
    std::string why;
    bool ok = false;
    if (!inv.typedValues.empty()) {
      const auto& [flag, text] = inv.typedValues[i];
      ok = flag == "hex"
               ? kivtools::EncodeTypedValue("hex:" + text, &value, &why)
               : kivtools::EncodeValue(FlagType(flag, item), text, &value, &why, item.scale);
    } else if (item.type.kind != kivtools::ValueKind::kAuto &&
               valueTexts[i].find(':') == std::string::npos) {
      // A tag's own type takes a plain value.
      ok = kivtools::EncodeValue(item.type, valueTexts[i], &value, &why, item.scale);
    } else {
      ok = kivtools::EncodeTypedValue(valueTexts[i], &value, &why);
    }
    if (!ok) {
      *error = "write " + item.name + ": " + why;
      return false;
    }
    values->push_back(std::move(value));
  }
  return true;
}

}  // namespace

bool CheckVariables(const Invocation& inv, std::string* error) {
  kivtools::TagFile tags;
  if (!LoadTags(inv.tags, &tags, error)) return false;
  std::vector<NamedItem> items;
  if (inv.command == "read") return ResolveAll(inv.items, tags, &items, error);
  std::vector<kivtools::EncodedValue> values;
  return WritePlan(inv, tags, &items, &values, error);
}

Outcome ReadVariables(Session& session, const Invocation& inv, Report* report) {
  kivtools::TagFile tags;
  std::vector<NamedItem> items;
  std::string error;
  if (!LoadTags(inv.tags, &tags, &error) || !ResolveAll(inv.items, tags, &items, &error)) {
    return Usage(report, error);
  }
  json values = json::array();
  std::vector<json> entries(items.size());
  std::vector<std::string> lines(items.size());
  std::vector<std::string> failed;
  Outcome outcome;
  for (const auto& [station, indexes] : ByStation(items, session.Station())) {
    std::vector<KivVarAdrBlock> blocks;
    for (const size_t i : indexes) blocks.push_back(items[i].block);
    JobData job(kJobReadVar);
    job.masterAddress = session.Master();
    job.stationAddress = station;
    job.data.readVar.varAddresses = blocks.data();
    job.data.readVar.varCount = static_cast<uint32_t>(blocks.size());
    outcome = session.JobOutcome(session.Manager().ReadVar(&job), job);
    if (outcome.Ok() && job.data.readVar.varValues == nullptr) outcome.result = 1;
    if (!outcome.Ok()) return outcome;
    for (size_t k = 0; k < indexes.size(); ++k) {
      const NamedItem& item = items[indexes[k]];
      // The records are byte-packed: their members are copied out first.
      const KivVarValueBlock& value = job.data.readVar.varValues[k];
      const std::vector<uint8_t> bytes(value.data, value.data + (value.data ? value.byteCount : 0));
      const uint8_t returnCode = value.returnCode;
      const uint8_t transportSize = value.transportSize;
      const unsigned length = value.length;
      const kivtools::DecodedValue decoded =
          kivtools::DecodeAs(item.type, transportSize, bytes, item.scale);
      const bool ok = returnCode == kivtools::kReturnOk;
      json entry = {{"item", FormatItem(item.block)},
                    {"returnCode", returnCode},
                    {"transportSize", transportSize},
                    {"length", length},
                    {"data", FormatHex(bytes, 0)},
                    {"name", item.name},
                    {"station", station},
                    {"ok", ok},
                    {"returnCodeText", kivtools::ReturnCodeText(returnCode)}};
      if (decoded.text.empty()) {
        entry["value"] = nullptr;
      } else if (decoded.numeric) {
        entry["value"] = decoded.number;
      } else {
        entry["value"] = decoded.text;
      }
      if (!item.unit.empty()) entry["unit"] = item.unit;
      entries[indexes[k]] = std::move(entry);
      const std::string code =
          "return code " + Hex8(returnCode) + " (" + kivtools::ReturnCodeText(returnCode) + ")";
      if (ok) {
        lines[indexes[k]] =
            item.name + ": " + (decoded.text.empty() ? "(no value)" : decoded.text) +
            (item.unit.empty() ? "" : " " + item.unit) + "  (raw " +
            (bytes.empty() ? "none" : FormatHex(bytes)) + ", transport size " +
            std::to_string(transportSize) + ", length " + std::to_string(length) + ")";
      } else {
        lines[indexes[k]] = item.name + ": " + code;
        failed.push_back(item.name + ": " + code);
      }
    }
  }
  for (auto& entry : entries) values.push_back(std::move(entry));
  report->json["values"] = values;
  for (auto& line : lines) report->lines.push_back(std::move(line));
  if (!failed.empty()) {
    report->itemFailure = "read: " + std::to_string(failed.size()) + " of " +
                          std::to_string(items.size()) + " items failed: " + failed.front() +
                          (failed.size() > 1 ? ", ..." : "");
  }
  return outcome;
}

Outcome WriteVariables(Session& session, const Invocation& inv, Report* report) {
  kivtools::TagFile tags;
  std::vector<NamedItem> items;
  std::vector<kivtools::EncodedValue> encoded;
  std::string error;
  if (!LoadTags(inv.tags, &tags, &error) || !WritePlan(inv, tags, &items, &encoded, &error)) {
    return Usage(report, error);
  }
  std::vector<uint8_t> allResults;
  std::vector<int> answers(items.size(), -1);
  Outcome outcome;
  for (const auto& [station, indexes] : ByStation(items, session.Station())) {
    std::vector<KivVarAdrBlock> blocks;
    std::vector<KivVarValueBlock> values(indexes.size());
    for (size_t k = 0; k < indexes.size(); ++k) {
      const kivtools::EncodedValue& value = encoded[indexes[k]];
      blocks.push_back(items[indexes[k]].block);
      values[k].returnCode = 0;
      values[k].transportSize = value.transportSize;
      values[k].length = value.length;
      values[k].data = const_cast<uint8_t*>(value.bytes.data());
      values[k].byteCount = static_cast<uint8_t>(value.bytes.size());
    }
    JobData job(kJobWriteVar);
    job.masterAddress = session.Master();
    job.stationAddress = station;
    job.data.writeVar.varAddresses = blocks.data();
    job.data.writeVar.varValues = values.data();
    job.data.writeVar.varCount = static_cast<uint32_t>(blocks.size());
    outcome = session.JobOutcome(session.Manager().WriteVar(&job), job);
    if (!outcome.Ok()) return outcome;
    const uint8_t* results = job.data.writeVar.writeResults;
    const size_t count = results != nullptr ? job.data.writeVar.writeResultCount : 0;
    allResults.insert(allResults.end(), results, results + count);
    for (size_t k = 0; k < indexes.size() && count == indexes.size(); ++k) {
      answers[indexes[k]] = results[k];
    }
  }
  report->json["results"] = FormatHex(allResults, 0);
  json itemsJson = json::array();
  std::vector<std::string> failed;
  for (size_t i = 0; i < items.size(); ++i) {
    const NamedItem& item = items[i];
    json entry = {{"name", item.name},
                  {"item", FormatItem(item.block)},
                  {"station", StationOf(item, session.Station())},
                  {"value", FormatHex(encoded[i].bytes, 0)},
                  {"transportSize", encoded[i].transportSize}};
    if (answers[i] < 0) {
      entry["returnCode"] = nullptr;
      report->lines.push_back(item.name +
                              ": written; the station's answer does not have one "
                              "byte per item: " +
                              FormatHex(allResults));
    } else {
      const auto code = static_cast<uint8_t>(answers[i]);
      entry["returnCode"] = code;
      entry["returnCodeText"] = kivtools::ReturnCodeText(code);
      entry["ok"] = code == kivtools::kReturnOk;
      const std::string text =
          "station answered " + Hex8(code) + " (" + kivtools::ReturnCodeText(code) + ")";
      report->lines.push_back(item.name + ": " + text);
      if (code != kivtools::kReturnOk) failed.push_back(item.name + ": " + text);
    }
    itemsJson.push_back(std::move(entry));
  }
  report->json["items"] = std::move(itemsJson);
  if (!failed.empty()) {
    report->itemFailure = "write: " + std::to_string(failed.size()) + " of " +
                          std::to_string(items.size()) + " items failed: " + failed.front() +
                          (failed.size() > 1 ? ", ..." : "");
  }
  return outcome;
}

}  // namespace kivcli
