/*
 * Hands CResTelegram the two event names and adds no behaviour.
 */
#include "WriteVarRes.h"

CWriteVarRes::CWriteVarRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "WriteVarRes_ReadEvent", "WriteVarRes_WriteEvent") {}

CWriteVarRes::~CWriteVarRes() = default;
