/*
 * Supplies only the event names; CUploadService::TakeSegment fills the fields.
 */
#include "UploadSegRes.h"

CUploadSegRes::CUploadSegRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "UploadSegRes_ReadEvent", "UploadSegRes_WriteEvent") {}

CUploadSegRes::~CUploadSegRes() = default;
