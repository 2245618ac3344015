/*
 * Sets up the telegram that receives the station's segment request.
 */
#include "DownloadSegReq.h"

CDownloadSegReq::CDownloadSegReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "DownloadSegReq_ReadEvent", "DownloadSegReq_WriteEvent") {}

CDownloadSegReq::~CDownloadSegReq() = default;
