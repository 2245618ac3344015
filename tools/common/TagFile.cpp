#include "TagFile.h"

#include <algorithm>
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
  Reader(const std::string& file, std::vector<FileError>* errors) : file_(file), errors_(errors) {}

  // Keeps the error and goes on: every mistake of a file is told in one run.
  bool Fail(const toml::value& at, const std::string& field, const std::string& message) {
    errors_->push_back(ErrorAt(at, file_, field, message));
    return false;
  }

  // Every key of `table` must be one of `known`.
  bool OnlyKnown(const toml::value& table, const std::string& where,
                 const std::set<std::string>& known) {
    bool ok = true;
    for (const auto& [key, value] : table.as_table()) {
      if (known.count(key) == 0) {
        std::string list;
        for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
        ok = Fail(value, where + "." + key, "unknown field (known: " + list + ")");
      }
    }
    return ok;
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

  // One [[tag]]: every field is checked, whatever the others hold.
  bool OneTag(const toml::value& table, const std::string& where, std::set<std::string>* names,
              Tag* tag) {
    tag->fileLine = static_cast<unsigned>(table.location().line());
    bool ok = OnlyKnown(
        table, where,
        {"name", "item", "station", "line", "type", "unit", "scale", "writable", "min", "max"});
    if (!String(table, "name", where, true, &tag->name)) {
      ok = false;
    } else if (!PrintableName(tag->name)) {
      ok = Fail(table.at("name"), where + ".name", "1 to 64 printable characters without spaces");
    } else if (!names->insert(tag->name).second) {
      ok = Fail(table.at("name"), where + ".name", "\"" + tag->name + "\" is named twice");
    }
    std::string text;
    if (!String(table, "item", where, true, &text)) {
      ok = false;
    } else {
      std::string why;
      if (!ParseHexBytes(text, &tag->item, &why) || !CheckItemBytes(tag->item, &why)) {
        ok = Fail(table.at("item"), where + ".item", why);
      }
    }
    if (table.contains("station")) {
      const toml::value& value = table.at("station");
      if (!value.is_integer() || value.as_integer() < 0 || value.as_integer() > kMaxStation) {
        ok = Fail(value, where + ".station", "must be a station address 0..126");
      } else {
        tag->station = static_cast<uint8_t>(value.as_integer());
      }
    }
    ok = String(table, "line", where, false, &tag->line) && ok;
    ok = String(table, "unit", where, false, &tag->unit) && ok;
    if (table.contains("type")) {
      if (!String(table, "type", where, true, &text)) {
        ok = false;
      } else if (!ParseValueType(text, &tag->type)) {
        ok = Fail(table.at("type"), where + ".type",
                  "\"" + text + "\" is no type (" + ValueTypeNames() + ")");
      }
    }
    if (table.contains("scale")) {
      const toml::value& value = table.at("scale");
      if (value.is_integer()) {
        tag->scale = static_cast<double>(value.as_integer());
      } else if (value.is_floating()) {
        tag->scale = value.as_floating();
      } else {
        tag->scale = 1;
        ok = Fail(value, where + ".scale", "must be a number");
      }
      if (!std::isfinite(tag->scale) || tag->scale == 0) {
        ok = Fail(value, where + ".scale", "must be a finite number other than 0");
      }
    }
    if (table.contains("writable")) {
      const toml::value& value = table.at("writable");
      if (!value.is_boolean()) {
        ok = Fail(value, where + ".writable", "must be true or false");
      } else {
        tag->writable = value.as_boolean();
      }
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
        ok = Fail(value, where + "." + key, "must be a finite number");
        continue;
      }
      (std::string(key) == "min" ? tag->min : tag->max) = number;
    }
    if (tag->min && tag->max && *tag->min > *tag->max) {
      ok = Fail(table.at("max"), where + ".max", "is below min");
    }
    return ok;
  }

  bool Tags(const toml::value& document, std::vector<Tag>* tags) {
    if (!document.contains("tag")) return true;
    const toml::value& list = document.at("tag");
    if (!list.is_array()) return Fail(list, "tag", "must be an array of tables: [[tag]]");
    std::set<std::string> names;
    size_t index = 0;
    bool ok = true;
    for (const toml::value& table : list.as_array()) {
      const std::string where = "tag[" + std::to_string(++index) + "]";
      if (!table.is_table()) {
        ok = Fail(table, where, "must be a table: [[tag]]");
        continue;
      }
      Tag tag;
      if (OneTag(table, where, &names, &tag)) {
        tags->push_back(std::move(tag));
      } else {
        ok = false;
      }
    }
    return ok;
  }

  bool Lines(const toml::value& document, std::vector<Line>* lines) {
    if (!document.contains("line")) return true;
    const toml::value& list = document.at("line");
    if (!list.is_array()) return Fail(list, "line", "must be an array of tables: [[line]]");
    std::set<std::string> names;
    size_t index = 0;
    bool ok = true;
    for (const toml::value& table : list.as_array()) {
      const std::string where = "line[" + std::to_string(++index) + "]";
      if (!table.is_table()) {
        ok = Fail(table, where, "must be a table: [[line]]");
        continue;
      }
      // Further fields belong to the programs that read them.
      Line line;
      line.fileLine = static_cast<unsigned>(table.location().line());
      bool good = String(table, "name", where, true, &line.name);
      good = String(table, "port", where, false, &line.port) && good;
      if (good && !PrintableName(line.name)) {
        good =
            Fail(table.at("name"), where + ".name", "1 to 64 printable characters without spaces");
      } else if (good && !names.insert(line.name).second) {
        good = Fail(table.at("name"), where + ".name", "\"" + line.name + "\" is named twice");
      }
      // A line in error stays, by its name, so that its tags are not told as lineless.
      lines->push_back(std::move(line));
      ok = ok && good;
    }
    return ok;
  }

 private:
  const std::string& file_;
  std::vector<FileError>* errors_;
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
  std::vector<FileError> errors;
  if (Load(path, out, &errors)) return true;
  *error = errors.front();
  return false;
}

bool TagFile::Load(const std::string& path, TagFile* out, std::vector<FileError>* errors) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    FileError error;
    error.file = path;
    error.message = "cannot be read";
    errors->push_back(error);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), path, out, errors);
}

bool TagFile::Parse(const std::string& text, const std::string& name, TagFile* out,
                    FileError* error) {
  std::vector<FileError> errors;
  if (Parse(text, name, out, &errors)) return true;
  *error = errors.front();
  return false;
}

bool TagFile::Parse(const std::string& text, const std::string& name, TagFile* out,
                    std::vector<FileError>* errors) {
  TagFile file;
  file.path_ = name;
  FileError error;
  error.file = name;
  try {
    std::istringstream in(text);
    file.document_ = toml::parse(in, name);
  } catch (const toml::exception& e) {
    error.line = static_cast<unsigned>(e.location().line());
    error.column = static_cast<unsigned>(e.location().column());
    error.message = FirstLine(e.what());
    errors->push_back(error);
    return false;
  } catch (const std::exception& e) {
    error.message = e.what();
    errors->push_back(error);
    return false;
  }
  const size_t before = errors->size();
  Reader reader(name, errors);
  reader.Lines(file.document_, &file.lines_);
  reader.Tags(file.document_, &file.tags_);
  if (file.document_.contains("tag") && file.document_.at("tag").is_array()) {
    const auto& tables = file.document_.at("tag").as_array();
    for (size_t i = 0; i < tables.size(); ++i) {
      const toml::value& table = tables[i];
      if (!table.is_table() || !table.contains("line") || !table.at("line").is_string()) continue;
      const std::string line = table.at("line").as_string().str;
      if (!line.empty() && file.FindLine(line) == nullptr) {
        reader.Fail(table.at("line"), "tag[" + std::to_string(i + 1) + "].line",
                    "no [[line]] is named \"" + line + "\"");
      }
    }
  }
  if (errors->size() != before) {
    // In the order of the file.
    std::stable_sort(errors->begin() + static_cast<std::ptrdiff_t>(before), errors->end(),
                     [](const FileError& a, const FileError& b) {
                       return a.line != b.line ? a.line < b.line : a.column < b.column;
                     });
    return false;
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
