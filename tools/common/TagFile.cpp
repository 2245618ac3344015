#include "TagFile.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace kivtools {

namespace {

constexpr size_t kMaxNameLength = 64;
constexpr int64_t kMaxStation = 126;
constexpr size_t kMaxAddressLength = 10;

// toml11 puts a caret picture below its first line; the first line is
// enough beside the place.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const std::string prefix = "[error] ";
  if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
  return line;
}

bool PrintableName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (const char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

class Reader {
 public:
  Reader(const std::string& file, FileError* error) : file_(file), error_(error) {}

  bool Fail(const toml::value& at, const std::string& field, const std::string& message) {
    *error_ = ErrorAt(at, file_, field, message);
    return false;
  }

  // Every key of `table` must be one of `known`.
  bool OnlyKnown(const toml::value& table, const std::string& where,
                 const std::set<std::string>& known) {
    for (const auto& [key, value] : table.as_table()) {
      if (known.count(key) == 0) {
        std::string list;
        for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
        return Fail(value, where + "." + key, "unknown field (known: " + list + ")");
      }
    }
    return true;
  }

  bool String(const toml::value& table, const std::string& key, const std::string& where,
              bool required, std::string* out) {
    if (!table.contains(key)) {
      return required ? Fail(table, where + "." + key, "missing (a string)") : true;
    }
    const toml::value& value = table.at(key);
    if (!value.is_string()) return Fail(value, where + "." + key, "must be a string");
    *out = value.as_string().str;
    return true;
  }

  bool Tags(const toml::value& document, std::vector<Tag>* tags) {
    if (!document.contains("tag")) return true;
    const toml::value& list = document.at("tag");
    if (!list.is_array()) return Fail(list, "tag", "must be an array of tables: [[tag]]");
    std::set<std::string> names;
    size_t index = 0;
    for (const toml::value& table : list.as_array()) {
      const std::string where = "tag[" + std::to_string(++index) + "]";
      if (!table.is_table()) return Fail(table, where, "must be a table: [[tag]]");
      Tag tag;
      tag.fileLine = static_cast<unsigned>(table.location().line());
      if (!OnlyKnown(table, where,
                     {"name", "item", "station", "line", "type", "unit", "scale", "writable",
                      "min", "max"}) ||
          !String(table, "name", where, true, &tag.name)) {
        return false;
      }
      if (!PrintableName(tag.name)) {
        return Fail(table.at("name"), where + ".name",
                    "1 to 64 printable characters without spaces");
      }
      if (!names.insert(tag.name).second) {
        return Fail(table.at("name"), where + ".name", "\"" + tag.name + "\" is named twice");
      }
      std::string text;
      if (!String(table, "item", where, true, &text)) return false;
      std::string why;
      if (!ParseHexBytes(text, &tag.item, &why) || !CheckItemBytes(tag.item, &why)) {
        return Fail(table.at("item"), where + ".item", why);
      }
      if (table.contains("station")) {
        const toml::value& value = table.at("station");
        if (!value.is_integer() || value.as_integer() < 0 || value.as_integer() > kMaxStation) {
          return Fail(value, where + ".station", "must be a station address 0..126");
        }
        tag.station = static_cast<uint8_t>(value.as_integer());
      }
      if (!String(table, "line", where, false, &tag.line) ||
          !String(table, "unit", where, false, &tag.unit)) {
        return false;
      }
      if (table.contains("type")) {
        if (!String(table, "type", where, true, &text)) return false;
        if (!ParseValueType(text, &tag.type)) {
          return Fail(table.at("type"), where + ".type",
                      "\"" + text + "\" is no type (" + ValueTypeNames() + ")");
        }
      }
      if (table.contains("scale")) {
        const toml::value& value = table.at("scale");
        if (value.is_integer()) {
          tag.scale = static_cast<double>(value.as_integer());
        } else if (value.is_floating()) {
          tag.scale = value.as_floating();
        } else {
          return Fail(value, where + ".scale", "must be a number");
        }
        if (!std::isfinite(tag.scale) || tag.scale == 0) {
          return Fail(value, where + ".scale", "must be a finite number other than 0");
        }
      }
      if (table.contains("writable")) {
        const toml::value& value = table.at("writable");
        if (!value.is_boolean()) return Fail(value, where + ".writable", "must be true or false");
        tag.writable = value.as_boolean();
      }
      for (const char* key : {"min", "max"}) {
        if (!table.contains(key)) continue;
        const toml::value& value = table.at(key);
        double number = 0;
        if (value.is_integer()) {
          number = static_cast<double>(value.as_integer());
        } else if (value.is_floating() && std::isfinite(value.as_floating())) {
          number = value.as_floating();
        } else {
          return Fail(value, where + "." + key, "must be a finite number");
        }
        (std::string(key) == "min" ? tag.min : tag.max) = number;
      }
      if (tag.min && tag.max && *tag.min > *tag.max) {
        return Fail(table.at("max"), where + ".max", "is below min");
      }
      tags->push_back(std::move(tag));
    }
    return true;
  }

  bool Lines(const toml::value& document, std::vector<Line>* lines) {
    if (!document.contains("line")) return true;
    const toml::value& list = document.at("line");
    if (!list.is_array()) return Fail(list, "line", "must be an array of tables: [[line]]");
    std::set<std::string> names;
    size_t index = 0;
    for (const toml::value& table : list.as_array()) {
      const std::string where = "line[" + std::to_string(++index) + "]";
      if (!table.is_table()) return Fail(table, where, "must be a table: [[line]]");
      // Further fields belong to the programs that read them.
      Line line;
      line.fileLine = static_cast<unsigned>(table.location().line());
      if (!String(table, "name", where, true, &line.name) ||
          !String(table, "port", where, false, &line.port)) {
        return false;
      }
      if (!PrintableName(line.name)) {
        return Fail(table.at("name"), where + ".name",
                    "1 to 64 printable characters without spaces");
      }
      if (!names.insert(line.name).second) {
        return Fail(table.at("name"), where + ".name", "\"" + line.name + "\" is named twice");
      }
      lines->push_back(std::move(line));
    }
    return true;
  }

 private:
  const std::string& file_;
  FileError* error_;
};

}  // namespace

std::string FileError::Text() const {
  std::string text = file;
  if (line > 0) text += ":" + std::to_string(line);
  if (line > 0 && column > 0) text += ":" + std::to_string(column);
  text += ": ";
  if (!field.empty()) text += field + ": ";
  return text + message;
}

FileError ErrorAt(const toml::value& value, const std::string& file, const std::string& field,
                  const std::string& message) {
  FileError error;
  error.file = file;
  const toml::source_location where = value.location();
  // A value made by the program rather than read has no place.
  if (where.file_name() != "unknown file") {
    error.line = static_cast<unsigned>(where.line());
    error.column = static_cast<unsigned>(where.column());
  }
  error.field = field;
  error.message = message;
  return error;
}

bool CheckItemBytes(const std::vector<uint8_t>& item, std::string* error) {
  if (item.size() < 2) {
    *error = "needs an item spec, an address length and the address";
    return false;
  }
  const size_t addressLength = item[1];
  if (addressLength > kMaxAddressLength) {
    *error = "address length " + std::to_string(addressLength) + " is more than 10";
    return false;
  }
  if (item.size() != addressLength + 2) {
    *error = "address length " + std::to_string(addressLength) + " but " +
             std::to_string(item.size() - 2) + " address bytes";
    return false;
  }
  return true;
}

bool TagFile::Load(const std::string& path, TagFile* out, FileError* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error->file = path;
    error->message = "cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), path, out, error);
}

bool TagFile::Parse(const std::string& text, const std::string& name, TagFile* out,
                    FileError* error) {
  TagFile file;
  file.path_ = name;
  try {
    std::istringstream in(text);
    file.document_ = toml::parse(in, name);
  } catch (const toml::exception& e) {
    error->file = name;
    error->line = static_cast<unsigned>(e.location().line());
    error->column = static_cast<unsigned>(e.location().column());
    error->field.clear();
    error->message = FirstLine(e.what());
    return false;
  } catch (const std::exception& e) {
    error->file = name;
    error->message = e.what();
    return false;
  }
  Reader reader(name, error);
  if (!reader.Lines(file.document_, &file.lines_) || !reader.Tags(file.document_, &file.tags_)) {
    return false;
  }
  for (const Tag& tag : file.tags_) {
    if (!tag.line.empty() && file.FindLine(tag.line) == nullptr) {
      const toml::value& table = file.document_.at("tag").as_array()[&tag - file.tags_.data()];
      *error = ErrorAt(table.at("line"), name,
                       "tag[" + std::to_string(&tag - file.tags_.data() + 1) + "].line",
                       "no [[line]] is named \"" + tag.line + "\"");
      return false;
    }
  }
  *out = std::move(file);
  return true;
}

std::string TagFile::DefaultPath() {
  if (const char* tags = std::getenv("KIV_TAGS"); tags != nullptr && *tags != '\0') return tags;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    return std::string(config) + "/kiv/tags.toml";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.config/kiv/tags.toml";
  }
  return std::string();
}

const Tag* TagFile::Find(const std::string& name) const {
  for (const Tag& tag : tags_) {
    if (tag.name == name) return &tag;
  }
  return nullptr;
}

const Line* TagFile::FindLine(const std::string& name) const {
  for (const Line& line : lines_) {
    if (line.name == name) return &line;
  }
  return nullptr;
}

}  // namespace kivtools
