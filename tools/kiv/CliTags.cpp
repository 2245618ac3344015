/*
 * Turns what a user names on the command line into a NamedItem. LoadTags fills the tag list, and
 * having no file at the default location counts as success. ResolveItem then searches that list
 * and, failing a match, parses the text as item bytes. Both report mistakes through an error
 * string.
 */
#include "CliTags.h"

#include <cstring>
#include <filesystem>

#include "CliValues.h"

namespace kivcli {

// The copy constructor goes through this assignment, so a new field has to be added here or copies
// silently lose it.
NamedItem& NamedItem::operator=(const NamedItem& other) {
  name = other.name;
  block = other.block;
  station = other.station;
  line = other.line;
  type = other.type;
  unit = other.unit;
  scale = other.scale;
  fromTag = other.fromTag;
  writable = other.writable;
  min = other.min;
  max = other.max;
  return *this;
}

bool LoadTags(const std::string& path, kivtools::TagFile* tags, std::string* error) {
  std::string file = path;
  if (file.empty()) {
    file = kivtools::TagFile::DefaultPath();
    std::error_code ignored;
    // The error_code overload does not throw, and a path that cannot be examined counts as absent.
    if (file.empty() || !std::filesystem::exists(file, ignored)) return true;
  }
  std::vector<kivtools::FileError> failures;
  if (!kivtools::TagFile::Load(file, tags, &failures)) {
    if (failures.size() == 1) {
      *error = "tag file " + failures.front().Text();
    } else {
      // Every mistake at once, one a line.
      *error = "tag file " + file + ": " + std::to_string(failures.size()) + " mistakes:";
      for (const auto& failure : failures) *error += "\n  " + failure.Text();
    }
    return false;
  }
  return true;
}

bool ResolveItem(const std::string& text, const kivtools::TagFile& tags, NamedItem* item,
                 std::string* error) {
  // Tags are tried first, so a tag whose name also reads as hex wins over the item bytes.
  if (const kivtools::Tag* tag = tags.Find(text)) {
    NamedItem named;
    named.name = tag->name;
    std::memset(named.block.address, 0, sizeof named.block.address);
    // Item byte 0 is the specification and byte 1 the address length; the rest is the address. Of
    // 12 bytes, 10 are copied over the zeroed field.
    named.block.itemSpec = tag->item[0];
    named.block.addressLength = tag->item[1];
    std::memcpy(named.block.address, tag->item.data() + 2, tag->item.size() - 2);
    named.station = tag->station;
    named.line = tag->line;
    named.type = tag->type;
    named.unit = tag->unit;
    named.scale = tag->scale;
    named.fromTag = true;
    named.writable = tag->writable;
    named.min = tag->min;
    named.max = tag->max;
    *item = named;
    return true;
  }
  // Built aside, so that *item is untouched when parsing fails.
  NamedItem named;
  if (!ParseItem(text, &named.block, error)) {
    // Hex digits only: the item bytes were meant; else a name.
    const bool looksHex =
        text.find_first_not_of("0123456789abcdefABCDEFxX :-,._") == std::string::npos;
    if (!looksHex) {
      *error =
          "\"" + text + "\" is neither item bytes (hex) nor a tag of " +
          (tags.Path().empty() ? std::string("a tag file (none given: --tags FILE)") : tags.Path());
    }
    return false;
  }
  named.name = FormatItem(named.block);
  *item = named;
  return true;
}

}  // namespace kivcli
