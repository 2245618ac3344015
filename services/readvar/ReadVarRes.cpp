/*
 * Hands its base two event names; ReadVarService fills the fields.
 */
#include "ReadVarRes.h"

CReadVarRes::CReadVarRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "ReadVarRes_ReadEvent", "ReadVarRes_WriteEvent") {}

CReadVarRes::~CReadVarRes() = default;
