// The record layout checks as the DLL's own sources see the records: compiled
// with the exporting declarations (KIV_BUILDING_LIBRARY) and the library's
// flags; RecordLayout.cpp makes the same checks as a host.
#include "RecordLayout.h"
