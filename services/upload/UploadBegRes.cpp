/*
 * Supplies only the event names; CUploadService::TakeBeginAnswer fills the fields.
 */
#include "UploadBegRes.h"

CUploadBegRes::CUploadBegRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "UploadBegRes_ReadEvent", "UploadBegRes_WriteEvent") {}

CUploadBegRes::~CUploadBegRes() = default;
