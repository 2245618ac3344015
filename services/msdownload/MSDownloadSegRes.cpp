/*
 * Hands its base two event names; the service sets functionCode after acceptance.
 */
#include "MSDownloadSegRes.h"

CMSDownloadSegRes::CMSDownloadSegRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "MSDownloadSegRes_ReadEvent", "MSDownloadSegRes_WriteEvent") {}

CMSDownloadSegRes::~CMSDownloadSegRes() = default;
