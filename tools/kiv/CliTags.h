// Items as the command line names them: item bytes in hex, or the name of a
// tag in the tag file (--tags FILE, else the default location when a file is
// there). A tag brings its station, line, type, unit, scale and whether it
// may be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <kiv/JobData.h>
#include "TagFile.h"

namespace kivcli {

struct NamedItem {
  std::string name;  // the tag's name; the item's hex for item bytes
  KivVarAdrBlock block;
  std::optional<uint8_t> station;  // the tag's; else the command line's
  std::string line;                // the tag's line name, or empty
  kivtools::ValueType type;        // kAuto unless the tag gives one
  std::string unit;
  double scale = 1;
  bool fromTag = false;
  bool writable = true;  // item bytes may always be written; a tag says so itself
  std::optional<double> min;  // the tag's range for a write
  std::optional<double> max;

  NamedItem() = default;
  // The address block has an assignment of its own and no copy constructor.
  NamedItem(const NamedItem& other) { *this = other; }
  NamedItem& operator=(const NamedItem& other);
};

// Loads the tag file: `path` (an error when it cannot be read), or, for an
// empty `path`, the default location when a file is there (no tags when
// not). False with "FILE:LINE:COLUMN: FIELD: what is wrong".
bool LoadTags(const std::string& path, kivtools::TagFile* tags, std::string* error);

// `text` as item bytes (hex), or else as a tag's name. False with a reason
// that says which of the two was expected.
bool ResolveItem(const std::string& text, const kivtools::TagFile& tags, NamedItem* item,
                 std::string* error);

// The station an item is read from: its tag's, else `fallback`.
inline uint8_t StationOf(const NamedItem& item, uint8_t fallback) {
  return item.station ? *item.station : fallback;
}

}  // namespace kivcli
