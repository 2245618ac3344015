/*
 * Builds and sends the request that announces a block for download. SetBlock borrows the job's
 * name and length text, and Send writes them after the fixed fields, so the job's bytes must
 * outlive the sending.
 */
#include "DownloadBegReq.h"

CDownloadBegReq::CDownloadBegReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "DownloadBegReq_ReadEvent", "DownloadBegReq_WriteEvent") {}

CDownloadBegReq::CDownloadBegReq(SerialPort* port, ConfigData* config, const char* readEventName,
                                 const char* writeEventName, uint8_t code)
    : CTelegram(port, config, readEventName, writeEventName), functionCode(code) {}

CDownloadBegReq::~CDownloadBegReq() = default;

void CDownloadBegReq::SetBlock(const JobData::Transfer& t) {
  nameLength = t.blockNameLength;
  name = t.blockName;
  lengthTextFlag = t.lengthTextLength > 0 ? 1 : 0;
  lengthTextLength = t.lengthTextLength;
  lengthText = t.lengthText;
}

int CDownloadBegReq::Send() {
  return SendFrame([this](kiv::FrameWriter& out) {
    out.Byte(functionCode);
    out.Byte(reserved1);
    out.Byte(lengthTextFlag);
    out.Byte(reserved3);
    out.Bytes(reserved4, sizeof reserved4);
    out.Byte(nameLength);
    out.Bytes(name, nameLength);
    // Without a text even its count byte is left out, as ParameterLength assumes: a 5-byte name
    // gives 14 parameter bytes, and a 6-byte text raises that to 21.
    if (lengthTextFlag != 0) {
      out.Byte(lengthTextLength);
      out.Bytes(lengthText, lengthTextLength);
    }
  });
}
