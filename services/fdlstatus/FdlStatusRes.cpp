/*
 * Hands its two event names to the response base and adds nothing else.
 */
#include "FdlStatusRes.h"

CFdlStatusRes::CFdlStatusRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "FdlStatusRes_ReadEvent", "FdlStatusRes_WriteEvent") {}

CFdlStatusRes::~CFdlStatusRes() = default;
