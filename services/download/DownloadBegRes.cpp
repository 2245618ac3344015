/*
 * Sets up the begin answer telegram with its own event names.
 */
#include "DownloadBegRes.h"

CDownloadBegRes::CDownloadBegRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "DownloadBegRes_ReadEvent", "DownloadBegRes_WriteEvent") {}

CDownloadBegRes::~CDownloadBegRes() = default;
