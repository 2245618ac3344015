/*
 * Hands its base two event names; the service sets functionCode after acceptance.
 */
#include "MSDownloadBegRes.h"

CMSDownloadBegRes::CMSDownloadBegRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "MSDownloadBegRes_ReadEvent", "MSDownloadBegRes_WriteEvent") {}

CMSDownloadBegRes::~CMSDownloadBegRes() = default;
