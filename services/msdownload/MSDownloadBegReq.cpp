/*
 * Gives the inherited begin request its event names and function code 0xFA.
 */
#include "MSDownloadBegReq.h"

CMSDownloadBegReq::CMSDownloadBegReq(SerialPort* port, ConfigData* config)
    : CDownloadBegReq(port, config, "MSDownloadBegReq_ReadEvent", "MSDownloadBegReq_WriteEvent",
                      kFunctionCode) {}

CMSDownloadBegReq::~CMSDownloadBegReq() = default;
