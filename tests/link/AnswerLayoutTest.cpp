// Answers are checked whole before anything of them is taken: edited answers
// (hex in, one fault per row; PDU reference, LE and FCS repaired, so that
// only the lengths, the PDU type and the reserved bytes tell) for a read and
// an upload, through the real services on a pseudo-terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobData.h"
#include "KivErrors.h"
#include "ReadVarService.h"
#include "ServiceFixture.h"
#include "UploadService.h"

namespace {

using kivtest::Bytes;
using kivtest::FromHex;

// One answer: the frame up to the end of the PDU header, with placeholders
// for the fields a row edits, then the rest. The PDU reference (RR RR), LE
// and the FCS are filled in when the answer is sent.
struct Pdu {
  std::string type = "03";
  std::string redundancy = "00 00";
  std::string parameterLength;
  std::string dataLength;
  std::string body;  // error bytes, parameters, data

  Bytes Frame() const {
    return FromHex("68 00 00 68 00 02 08 32 " + type + " " + redundancy + " 00 00 " +
                   parameterLength + " " + dataLength + " " + body + " 00 16");
  }
};

// The station holds 11 2A 32 B5 79 (transport size 4, 40 bits).
Pdu ReadAnswer() {
  return {"03", "00 00", "00 02", "00 09", "00 00 04 01  FF 04 00 28 11 2A 32 B5 79"};
}

struct Row {
  const char* fault;
  Pdu answer;
  uint32_t code;  // 0: taken
};

// What a test edits in a correct answer.
Pdu With(Pdu pdu, const char* field, const std::string& value) {
  const std::string f = field;
  if (f == "type") pdu.type = value;
  if (f == "redundancy") pdu.redundancy = value;
  if (f == "parameters") pdu.parameterLength = value;
  if (f == "data") pdu.dataLength = value;
  if (f == "body") pdu.body = value;
  return pdu;
}

class AnswerLayout : public kivtest::DirectLine {};

TEST_F(AnswerLayout, ReadAnswerIsTakenOnlyWhenEveryLengthAgrees) {
  const Pdu ok = ReadAnswer();
  const std::vector<Row> rows = {
      {"correct answer", ok, 0},
      // Lengths against the frame and the items (fault 1).
      {"item length shorter than its value",
       With(ok, "body", "00 00 04 01 FF 04 00 08 11 2A 32 B5 79"), kiv::kErrItemLength},
      {"item length longer than its value",
       With(ok, "body", "00 00 04 01 FF 04 00 30 11 2A 32 B5 79"), kiv::kErrItemLength},
      {"a byte behind the last item",
       With(With(ok, "data", "00 0A"), "body", "00 00 04 01 FF 04 00 28 11 2A 32 B5 79 00"),
       kiv::kErrItemLength},
      {"transport size 0 with a value", With(ok, "body", "00 00 04 01 FF 00 00 05 11 2A 32 B5 79"),
       kiv::kErrItemLength},
      {"data length short of the parameters", With(ok, "data", "00 05"), kiv::kErrDataLength},
      {"data length beyond the frame", With(ok, "data", "00 0A"), kiv::kErrDataLength},
      {"three parameters",
       With(With(ok, "parameters", "00 03"), "body", "00 00 04 01 00 FF 04 00 28 11 2A 32 B5 79"),
       kiv::kErrParameterLength},
      // The parameter length (fault 2).
      {"parameter length + 0x20", With(ok, "parameters", "00 22"), kiv::kErrParameterLength},
      {"parameter length + 0x4000", With(ok, "parameters", "40 02"), kiv::kErrParameterLength},
      // PDU type, reserved bytes, transport size (fault 3).
      {"PDU type 01 (a request)", With(ok, "type", "01"), kiv::kErrAnswerType},
      {"PDU type 02", With(ok, "type", "02"), kiv::kErrAnswerType},
      {"PDU type 07", With(ok, "type", "07"), kiv::kErrAnswerType},
      {"PDU type 0x83", With(ok, "type", "83"), kiv::kErrAnswerType},
      {"redundancy id 00 01", With(ok, "redundancy", "00 01"), kiv::kErrAnswerType},
      {"redundancy id 80 00", With(ok, "redundancy", "80 00"), kiv::kErrAnswerType},
      {"transport size 0xFF", With(ok, "body", "00 00 04 01 FF FF 00 05 11 2A 32 B5 79"),
       kiv::kErrItemLength},
  };
  std::vector<KivVarAdrBlock> items(1);
  items[0].itemSpec = 0x10;
  items[0].addressLength = 8;
  for (uint8_t& b : items[0].address) b = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    Open();
    AnswerFirstPollWith(row.answer.Frame());
    JobData job(kJobReadVar);
    job.data.readVar.varAddresses = items.data();
    job.data.readVar.varCount = 1;
    uint32_t code = 0;
    const int result = Run<CReadVarService>(job, &code);
    EXPECT_EQ(code, row.code);
    if (row.code == 0) {
      ASSERT_EQ(result, 0);
      const KivVarValueBlock& value = job.data.readVar.varValues[0];
      ASSERT_EQ(value.byteCount, 5);
      EXPECT_EQ(kivtest::ToHex(value.data, value.byteCount), "11 2A 32 B5 79");
    } else {
      EXPECT_EQ(result, kiv::kResultFailed);
      EXPECT_EQ(kivtest::V(job.data.readVar.varValues), nullptr);  // nothing of the answer is taken
    }
  }
}

// The upload's begin answer (no length text, identifier 00 00 00 07), its
// segment answer (the 5 bytes in one segment) and its end answer.
Pdu UploadBegin() {
  return {"03", "00 00", "00 08", "00 00", "00 00 1D 00 00 00 00 00 00 07"};
}
Pdu UploadSegment() {
  return {"03", "00 00", "00 02", "00 09", "00 00 1E 00  00 05 00 FB 11 2A 32 B5 79"};
}
Pdu UploadEnd() {
  return {"03", "00 00", "00 01", "00 00", "00 00 1F"};
}

TEST_F(AnswerLayout, UploadAnswersAreTakenOnlyWhenEveryLengthAgrees) {
  const Pdu begin = UploadBegin();
  const Pdu segment = UploadSegment();
  struct UploadRow {
    const char* fault;
    Pdu begin;
    Pdu segment;
    uint32_t code;
  };
  const std::vector<UploadRow> rows = {
      {"correct answers", begin, segment, 0},
      // fault 1
      {"segment length shorter than its bytes", begin,
       With(segment, "body", "00 00 1E 00 00 01 00 FB 11 2A 32 B5 79"), kiv::kErrItemLength},
      {"segment length longer than its bytes", begin,
       With(segment, "body", "00 00 1E 00 00 06 00 FB 11 2A 32 B5 79"), kiv::kErrItemLength},
      {"segment data length short of the parameters", begin, With(segment, "data", "00 07"),
       kiv::kErrDataLength},
      {"begin answer with data",
       With(With(begin, "data", "00 01"), "body", "00 00 1D 00 00 00 00 00 00 07 55"), segment,
       kiv::kErrDataLength},
      {"length text beyond its count",
       With(With(begin, "parameters", "00 0C"), "body",
            "00 00 1D 00 01 00 00 00 00 07 01 35 35 35"),
       segment, kiv::kErrParameterLength},
      // fault 2
      {"begin parameter length + 0x20", With(begin, "parameters", "00 28"), segment,
       kiv::kErrParameterLength},
      {"begin parameter length + 0x4000", With(begin, "parameters", "40 08"), segment,
       kiv::kErrParameterLength},
      {"segment parameter length + 0x20", begin, With(segment, "parameters", "00 22"),
       kiv::kErrParameterLength},
      {"segment parameter length + 0x4000", begin, With(segment, "parameters", "40 02"),
       kiv::kErrParameterLength},
      // fault 3
      {"begin PDU type 01", With(begin, "type", "01"), segment, kiv::kErrAnswerType},
      {"segment PDU type 01", begin, With(segment, "type", "01"), kiv::kErrAnswerType},
      {"segment PDU type 02", begin, With(segment, "type", "02"), kiv::kErrAnswerType},
      {"segment PDU type 07", begin, With(segment, "type", "07"), kiv::kErrAnswerType},
      {"segment PDU type 0x83", begin, With(segment, "type", "83"), kiv::kErrAnswerType},
      {"segment redundancy id 00 01", begin, With(segment, "redundancy", "00 01"),
       kiv::kErrAnswerType},
  };
  for (const UploadRow& row : rows) {
    SCOPED_TRACE(row.fault);
    Open();
    line().AnswerPollsWith({row.begin.Frame(), row.segment.Frame(), UploadEnd().Frame()});
    uint8_t name[] = {'B', '1'};
    JobData job(kJobUpload);
    job.data.transfer.blockName = name;
    job.data.transfer.blockNameLength = sizeof name;
    uint32_t code = 0;
    const int result = Run<CUploadService>(job, &code);
    EXPECT_EQ(code, row.code);
    if (row.code == 0) {
      ASSERT_EQ(result, 0);
      ASSERT_EQ(kivtest::V(job.data.transfer.blockDataLength), 5u);
      EXPECT_EQ(kivtest::ToHex(job.data.transfer.blockData, 5), "11 2A 32 B5 79");
    } else {
      EXPECT_EQ(result, kiv::kResultFailed);
      EXPECT_EQ(kivtest::V(job.data.transfer.blockData), nullptr);
    }
  }
}

}  // namespace
