// The tag file: a TOML file that names station variables, so that `kiv read`,
// `write`, `watch`, `plot` and `kiv gateway` take "boiler.temp" in place of
// item bytes. Other programs keep tables of their own in the same file
// (`[broker]`, `[[line]]` fields beyond name and port, ...): the loader leaves
// every table it does not know alone, and Document() hands the parsed file
// out with positions, so that they read them and report their errors the same
// way ("file:line:column: field: what is wrong").
//
//   [[line]]                 # optional: lines by name, for items on several
//   name = "north"           #   lines; the port is the device path
//   port = "/dev/ttyUSB0"
//
//   [[tag]]
//   name = "boiler.temp"     # required, unique, printable, at most 64 characters
//   item = "10 08 00 03 00 00 00 00 00 00"   # required: item spec, address
//                            #   length, then exactly that many address bytes (hex)
//   station = 2              # optional: the station address 0..126
//   line = "north"           # optional: a [[line]] name of this file
//   type = "real32"          # optional: see ParseValueType; default "auto"
//   unit = "degC"            # optional
//   scale = 0.1              # optional: shown value = raw value * scale; default 1
//   writable = true          # optional: default false
//   min = 0                  # optional: the lowest value a write may send
//   max = 120                # optional: the highest (shown values, after scale)
//
// Loading is done once by the thread that uses the result; a loaded TagFile
// is not changed afterwards and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <toml.hpp>

#include "ValueCodec.h"

namespace kivtools {

// Where something is wrong in a file. Text() is "FILE:LINE:COLUMN: FIELD:
// MESSAGE" (LINE and COLUMN from 1; left out when 0, FIELD when empty).
struct FileError {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string field;  // "tag[3].item", "broker.port", ...
  std::string message;

  std::string Text() const;
};

// An error at the place of `value` in the file `file` was parsed from.
FileError ErrorAt(const toml::value& value, const std::string& file, const std::string& field,
                  const std::string& message);

// One named variable.
struct Tag {
  std::string name;
  std::vector<uint8_t> item;  // itemSpec, addressLength, address bytes
  std::optional<uint8_t> station;
  std::string line;  // a Line's name, or empty
  ValueType type;    // kAuto when the file gives none
  std::string unit;  // may be empty
  double scale = 1;
  bool writable = false;
  std::optional<double> min;  // the range a write keeps to, in shown values
  std::optional<double> max;
  unsigned fileLine = 0;  // where the tag's table starts
};

// A line the file names: where items with `line = NAME` are read.
struct Line {
  std::string name;
  std::string port;
  unsigned fileLine = 0;
};

class TagFile {
 public:
  // Reads and checks the file. False with every error found, in the order
  // of the file (a syntax error alone: nothing after it can be read); *out
  // is left as it was then. The FileError forms give the first error only.
  static bool Load(const std::string& path, TagFile* out, std::vector<FileError>* errors);
  static bool Load(const std::string& path, TagFile* out, FileError* error);
  // The same from text; `name` stands for the file in errors.
  static bool Parse(const std::string& text, const std::string& name, TagFile* out,
                    std::vector<FileError>* errors);
  static bool Parse(const std::string& text, const std::string& name, TagFile* out,
                    FileError* error);

  // The default location when no --tags is given: $KIV_TAGS when set, else
  // $XDG_CONFIG_HOME/kiv/tags.toml, else $HOME/.config/kiv/tags.toml. Empty
  // when none of these can be formed. Whether the file exists is not checked.
  static std::string DefaultPath();

  const std::string& Path() const { return path_; }
  const std::vector<Tag>& Tags() const { return tags_; }
  const std::vector<Line>& Lines() const { return lines_; }
  // The tag of that name, or null.
  const Tag* Find(const std::string& name) const;
  const Line* FindLine(const std::string& name) const;
  // The whole parsed file, for tables other programs keep in it.
  const toml::value& Document() const { return document_; }

 private:
  std::string path_;
  std::vector<Tag> tags_;
  std::vector<Line> lines_;
  toml::value document_;
};

// Checks item bytes as a tag or the command line gives them: at least item
// spec and address length, the length at most 10, exactly that many address
// bytes. False with a reason.
bool CheckItemBytes(const std::vector<uint8_t>& item, std::string* error);

}  // namespace kivtools
