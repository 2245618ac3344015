// The shared pieces of the programs: value codec, tag file, sampling grid.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "SampleGrid.h"
#include "TagFile.h"
#include "ValueCodec.h"

namespace kivtools {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ValueCodecTest, DecodesByTransportSize) {
  struct Case {
    uint8_t ts;
    Bytes bytes;
    const char* text;
    bool numeric;
  } cases[] = {
      {3, {0x01}, "1", true},
      {3, {0x00}, "0", true},
      {4, {0xFF, 0xFE}, "65534", true},
      {5, {0xFF, 0xFE}, "-2", true},
      {5, {0x80, 0, 0, 0, 0, 0, 0, 0}, "-9223372036854775808", true},
      {7, {0x41, 0xBC, 0x49, 0x4C}, "23.53579", true},
      {7, {0x40, 0x35, 0x80, 0, 0, 0, 0, 0}, "21.5", true},
      {7, {0x7F, 0xC0, 0, 0}, "nan", false},
      {9, {'O', 'N'}, "ON", false},
      {9, {'O', 0x01}, "4F01", false},   // not printable: hex
      {5, {1, 2, 3}, "010203", false},   // a width no integer has
      {2, {0x12, 0x34}, "1234", false},  // a transport size without a number
      {4, {}, "", false},
  };
  for (const auto& c : cases) {
    const DecodedValue v = DecodeValue(c.ts, c.bytes);
    EXPECT_EQ(v.text, c.text) << int(c.ts) << " " << FormatHexBytes(c.bytes);
    EXPECT_EQ(v.numeric, c.numeric) << c.text;
  }
}

TEST(ValueCodecTest, DeclaredTypeAndScaleOverrideTheTransportSize) {
  ValueType type;
  ASSERT_TRUE(ParseValueType("int16", &type));
  // A station that sends a signed value as transport size 4 (unsigned).
  DecodedValue v = DecodeAs(type, 4, {0xFF, 0x9C}, 0.1);
  EXPECT_TRUE(v.numeric);
  EXPECT_DOUBLE_EQ(v.number, -10.0);
  EXPECT_EQ(v.text, "-10");
  // A width that does not fit the type falls back to the transport size.
  v = DecodeAs(type, 4, {0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(v.text, "256");
}

TEST(ValueCodecTest, EncodesTypedValuesBigEndian) {
  struct Case {
    const char* text;
    uint8_t ts;
    uint16_t length;
    Bytes bytes;
  } cases[] = {
      {"int:42", 5, 2, {0x00, 0x2A}},
      {"int16:-2", 5, 2, {0xFF, 0xFE}},
      {"int64:-1", 5, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"uint8:255", 4, 8, {0xFF}},
      {"uint32:0x10", 4, 32, {0, 0, 0, 0x10}},
      {"real:21.5", 7, 4, {0x41, 0xAC, 0x00, 0x00}},
      {"real64:21.5", 7, 8, {0x40, 0x35, 0x80, 0, 0, 0, 0, 0}},
      {"bit:1", 3, 1, {0x01}},
      {"text:ON", 9, 2, {'O', 'N'}},
      {"text:", 9, 0, {}},
      {"hex:4/00 2A", 4, 16, {0x00, 0x2A}},
      {"4/002A/3", 4, 3, {0x00, 0x2A}},  // the plain form, with its own length
  };
  for (const auto& c : cases) {
    EncodedValue v;
    std::string error;
    ASSERT_TRUE(EncodeTypedValue(c.text, &v, &error)) << c.text << ": " << error;
    EXPECT_EQ(v.transportSize, c.ts) << c.text;
    EXPECT_EQ(v.length, c.length) << c.text;
    EXPECT_EQ(v.bytes, c.bytes) << c.text;
  }
}

TEST(ValueCodecTest, AMistypedValueIsRefusedWithAnExample) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"42", "real:21.5"},       // no type
      {"int:4.5", "int16:-42"},  // a fraction for an integer
      {"int8:128", "int8:-42"},  // out of range
      {"uint16:-1", "uint16:42"},   {"uint64:18446744073709551616", "uint64:42"},
      {"real:1e39", "real32:21.5"},  // too large for 4 bytes
      {"real:abc", "real32:21.5"},  {"bit:2", "bit:1"},
      {"hex:4/0", "4/00 2A"},  // odd digits
      {"hex:300/00", "4/00 2A"},    {"int:", "int16:-42"},
  };
  for (const auto& c : cases) {
    EncodedValue v;
    std::string error;
    EXPECT_FALSE(EncodeTypedValue(c.text, &v, &error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
  }
}

TEST(ValueCodecTest, ScaleIsUndoneForAWrite) {
  ValueType type;
  ASSERT_TRUE(ParseValueType("int16", &type));
  EncodedValue v;
  std::string error;
  ASSERT_TRUE(EncodeValue(type, "21.5", &v, &error, 0.1)) << error;
  EXPECT_EQ(v.bytes, (Bytes{0x00, 0xD7}));  // 215
  EXPECT_FALSE(EncodeValue(type, "21.55", &v, &error, 0.1));
}

TEST(ValueCodecTest, ReturnCodesInWords) {
  EXPECT_STREQ(ReturnCodeText(0xFF), "ok");
  EXPECT_STREQ(ReturnCodeText(0x0A), "no such variable");
  EXPECT_STREQ(ReturnCodeText(0x07), "type or length does not fit the variable");
  EXPECT_STREQ(ReturnCodeText(0x33), "refused by the station");
}

constexpr const char* kTags = R"([broker]
host = "127.0.0.1"
port = 1883

[[line]]
name = "north"
port = "/dev/ttyS1"
baud = 19200

[[tag]]
name = "boiler.temp"
item = "10 08 00 03 00 00 00 00 00 00"
station = 2
line = "north"
type = "int16"
unit = "degC"
scale = 0.1

[[tag]]
name = "pump"
item = "10 08 00 01 00 00 00 00 00 00"
type = "bit"
writable = true
)";

// A real's text is the fewest digits that read back as the same value of
// its width, and its number is that text's, so that JSON shows what read
// shows (not 0.100000001490116 for a real32 of 0.1).
TEST(ValueCodecTest, RealsAreTheShortestTextThatReadsBack) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
    double number;
  } cases[] = {
      {{0x3D, 0xCC, 0xCC, 0xCD}, "0.1", 0.1},
      {{0x41, 0xAC, 0x00, 0x00}, "21.5", 21.5},
      {{0x4B, 0x18, 0x96, 0x81}, "10000001", 10000001},  // "1e+07" with seven figures
      {{0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, "0.1", 0.1},
      {{0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, "1.0000000000000002", 1.0000000000000002},
  };
  for (const auto& c : cases) {
    const DecodedValue value = DecodeValue(kTransportReal, c.bytes);
    EXPECT_EQ(value.text, c.text);
    EXPECT_EQ(value.number, c.number) << c.text;
    // JSON writes a whole real with ".0"; the digits are the same.
    const std::string json = nlohmann::json(value.number).dump();
    EXPECT_EQ(json.substr(
                  0, json.size() -
                         (json.size() > 2 && json.compare(json.size() - 2, 2, ".0") == 0 ? 2 : 0)),
              c.text);
  }
  // A scaled value: ten figures, the number the text's.
  const DecodedValue scaled = DecodeAs(ValueType{ValueKind::kInteger, 2}, 5, {0x00, 0xD7}, 0.1);
  EXPECT_EQ(scaled.text, "21.5");
  EXPECT_EQ(nlohmann::json(scaled.number).dump(), "21.5");
}

TEST(TagFileTest, ReadsTagsLinesAndLeavesOtherTablesToTheirReaders) {
  TagFile file;
  FileError error;
  ASSERT_TRUE(TagFile::Parse(kTags, "plant.toml", &file, &error)) << error.Text();
  ASSERT_EQ(file.Tags().size(), 2u);
  const Tag* temp = file.Find("boiler.temp");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->item.size(), 10u);
  EXPECT_EQ(temp->station, 2);
  EXPECT_EQ(temp->line, "north");
  EXPECT_EQ(ValueTypeName(temp->type), "int16");
  EXPECT_EQ(temp->unit, "degC");
  EXPECT_DOUBLE_EQ(temp->scale, 0.1);
  EXPECT_FALSE(temp->writable);
  EXPECT_EQ(temp->fileLine, 10u);
  const Tag* pump = file.Find("pump");
  ASSERT_NE(pump, nullptr);
  EXPECT_FALSE(pump->station.has_value());
  EXPECT_TRUE(pump->writable);
  ASSERT_NE(file.FindLine("north"), nullptr);
  EXPECT_EQ(file.FindLine("north")->port, "/dev/ttyS1");
  // Another program's tables, with positions for its own errors.
  const toml::value& broker = file.Document().at("broker");
  EXPECT_EQ(broker.at("port").as_integer(), 1883);
  EXPECT_EQ(ErrorAt(broker.at("port"), file.Path(), "broker.port", "taken").Text(),
            "plant.toml:3:8: broker.port: taken");
  EXPECT_EQ(file.Document().at("line").as_array()[0].at("baud").as_integer(), 19200);
}

TEST(TagFileTest, ErrorsNameFileLineAndField) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[[tag]]\nname = \"a\"\n", "x.toml:1:1: tag[1].item: missing (a string)"},
      {"[[tag]]\nname = \"a\"\nitem = \"81 0A 10\"\n",
       "x.toml:3:8: tag[1].item: address length 10 but 1 address bytes"},
      {"[[tag]]\nname = \"a\"\nitem = \"81 00\"\ntype = \"float\"\n",
       "x.toml:4:8: tag[1].type: \"float\" is no type"},
      {"[[tag]]\nname = \"a\"\nitem = \"81 00\"\nstation = 300\n",
       "x.toml:4:11: tag[1].station: must be a station address 0..126"},
      {"[[tag]]\nname = \"a\"\nitem = \"81 00\"\nunti = \"V\"\n",
       "x.toml:4:8: tag[1].unti: unknown field"},
      {"[[tag]]\nname = \"a\"\nitem = \"81 00\"\n[[tag]]\nname = \"a\"\nitem = \"81 00\"\n",
       "x.toml:5:8: tag[2].name: \"a\" is named twice"},
      {"[[tag]]\nname = \"a\"\nitem = \"81 00\"\nline = \"south\"\n",
       "x.toml:4:8: tag[1].line: no [[line]] is named \"south\""},
      {"[[tag]]\nname = \"a\"\nitem = \"81 00\"\nscale = 0\n",
       "x.toml:4:9: tag[1].scale: must be a finite number other than 0"},
      {"[[tag]]\nname = \"a b\"\nitem = \"81 00\"\n", "x.toml:2:8: tag[1].name: 1 to 64"},
      {"[[tag]]\nname = \"a\"\nitem = 81\n", "x.toml:3:8: tag[1].item: must be a string"},
      {"[[tag]\n", "x.toml:1:"},  // a syntax error keeps its place
  };
  for (const auto& c : cases) {
    TagFile file;
    FileError error;
    EXPECT_FALSE(TagFile::Parse(c.text, "x.toml", &file, &error)) << c.text;
    EXPECT_EQ(error.Text().rfind(c.error, 0), 0u) << c.text << "\n -> " << error.Text();
  }
}

// Every mistake of the file in one run, in the order of the file: three tags
// with a bad type, a line that does not exist and a string for a number.
TEST(TagFileTest, EveryMistakeIsToldAtOnce) {
  const char* text =
      "[[line]]\nname = \"north\"\nport = \"/dev/ttyUSB0\"\n"
      "[[tag]]\nname = \"a\"\nitem = \"81 00\"\ntype = \"float\"\n"
      "[[tag]]\nname = \"b\"\nitem = \"81 00\"\nline = \"south\"\n"
      "[[tag]]\nname = \"c\"\nitem = \"81 00\"\nstation = \"4\"\nscale = \"x\"\n"
      "[[tag]]\nname = \"d\"\nitem = \"81 00\"\n";
  TagFile file;
  std::vector<FileError> errors;
  EXPECT_FALSE(TagFile::Parse(text, "x.toml", &file, &errors));
  std::vector<std::string> texts;
  for (const auto& error : errors) texts.push_back(error.Text().substr(0, error.Text().find(" (")));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "x.toml:7:8: tag[1].type: \"float\" is no type",
                       "x.toml:11:8: tag[2].line: no [[line]] is named \"south\"",
                       "x.toml:15:11: tag[3].station: must be a station address 0..126",
                       "x.toml:16:9: tag[3].scale: must be a number",
                   }));
  // The first of them through the one-error form.
  FileError first;
  EXPECT_FALSE(TagFile::Parse(text, "x.toml", &file, &first));
  EXPECT_EQ(first.Text(), errors.front().Text());
}

TEST(TagFileTest, AFileThatCannotBeReadIsNamed) {
  TagFile file;
  FileError error;
  EXPECT_FALSE(TagFile::Load("/nonexistent/tags.toml", &file, &error));
  EXPECT_EQ(error.Text(), "/nonexistent/tags.toml: cannot be read");
}

TEST(SampleGridTest, KeepsItsGridAndCountsTheSlotsPassedOver) {
  using std::chrono::milliseconds;
  const SampleGrid::Clock::time_point t0{};
  const SampleGrid grid(t0 + milliseconds(1000), milliseconds(100));
  EXPECT_EQ(grid.Due(3), t0 + milliseconds(1300));
  const auto at = [&](int ms) { return t0 + milliseconds(1000 + ms); };
  EXPECT_EQ(grid.Next(0, at(40)), 1u);   // on time
  EXPECT_EQ(grid.Next(0, at(100)), 1u);  // ended on the boundary: slot 1 begins now
  EXPECT_EQ(grid.Next(0, at(250)), 3u);  // overran: slots 1 and 2 passed over
  EXPECT_EQ(grid.Skipped(0, at(250)), 2u);
  EXPECT_EQ(grid.Next(5, at(250)), 6u);  // never back in time
  const SampleGrid backToBack(t0, milliseconds(0));
  EXPECT_EQ(backToBack.Next(7, at(5000)), 8u);
  EXPECT_EQ(backToBack.Due(7), t0);
  // A slot beyond what the clock carries is due never, not in the past.
  EXPECT_EQ(grid.Due(UINT64_MAX / 2), SampleGrid::Clock::time_point::max());
}

TEST(SampleGridTest, SecondsBeyondTheClockAreRefused) {
  SampleGrid::Clock::duration d{};
  std::string error;
  EXPECT_TRUE(SampleGrid::Seconds(1.5, &d, &error));
  EXPECT_EQ(d, std::chrono::milliseconds(1500));
  EXPECT_TRUE(SampleGrid::Seconds(0, &d, &error));
  for (const double bad : {1e10, -1.0, std::nan(""), HUGE_VAL}) {
    EXPECT_FALSE(SampleGrid::Seconds(bad, &d, &error)) << bad;
    EXPECT_NE(error.find("100 years"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kivtools
