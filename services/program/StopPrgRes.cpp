/*
 * Hands its two event names to the response base, nothing more.
 */
#include "StopPrgRes.h"

CStopPrgRes::CStopPrgRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "StopPrgRes_ReadEvent", "StopPrgRes_WriteEvent") {}

CStopPrgRes::~CStopPrgRes() = default;
