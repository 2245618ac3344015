/*
 * Hands its base two event names; the service sets functionCode after acceptance.
 */
#include "MSDownloadEndRes.h"

CMSDownloadEndRes::CMSDownloadEndRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "MSDownloadEndRes_ReadEvent", "MSDownloadEndRes_WriteEvent") {}

CMSDownloadEndRes::~CMSDownloadEndRes() = default;
