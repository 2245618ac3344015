/*
 * Sets up the DE2 answer telegram with its own event names.
 */
#include "DE2Res.h"

CDE2Res::CDE2Res(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "DE2Res_ReadEvent", "DE2Res_WriteEvent") {}

CDE2Res::~CDE2Res() = default;
