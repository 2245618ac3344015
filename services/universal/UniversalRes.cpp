/*
 * Adds only its own pair of event names to what CResTelegram provides.
 */
#include "UniversalRes.h"

CUniversalRes::CUniversalRes(SerialPort* port, ConfigData* config)
    : CResTelegram(port, config, "UniversalRes_ReadEvent", "UniversalRes_WriteEvent") {}

CUniversalRes::~CUniversalRes() = default;
