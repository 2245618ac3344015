/*
 * Supplies only the event names; the service applies just UsualEvaluation to this answer.
 */
#include "UploadEndRes.h"

CUploadEndRes::CUploadEndRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "UploadEndRes_ReadEvent", "UploadEndRes_WriteEvent") {}

CUploadEndRes::~CUploadEndRes() = default;
