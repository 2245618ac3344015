/*
 * Hands its two event names to the response base, nothing more.
 */
#include "StartPrgRes.h"

CStartPrgRes::CStartPrgRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "StartPrgRes_ReadEvent", "StartPrgRes_WriteEvent") {}

CStartPrgRes::~CStartPrgRes() = default;
