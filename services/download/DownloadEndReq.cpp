/*
 * Sets up the telegram that receives the station's end request.
 */
#include "DownloadEndReq.h"

CDownloadEndReq::CDownloadEndReq(SerialPort* port, ConfigData* config)
    : CTelegram(port, config, "DownloadEndReq_ReadEvent", "DownloadEndReq_WriteEvent") {}

CDownloadEndReq::~CDownloadEndReq() = default;
