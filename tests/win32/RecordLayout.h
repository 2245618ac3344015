// The layout of the exported records, checked by the compiler. The records are
// byte-packed, so that a host and the DLL, built by different compilers, agree
// on every offset. The checks hold for 32-bit pointers (the Windows DLL) and for
// 64-bit pointers (the Linux library); they are compiled as a host sees the
// records and, in the Windows build, as the DLL's own sources see them.
#pragma once

#include <cstddef>

#include "ConfigData.h"
#include "JobData.h"

namespace recordlayout {

constexpr size_t P = sizeof(void*);
static_assert(P == 4 || P == 8, "32-bit or 64-bit pointers");

// Head of JobData, then one variant.
static_assert(offsetof(JobData, status) == 0);
static_assert(offsetof(JobData, masterAddress) == 4);
static_assert(offsetof(JobData, stationAddress) == 5);
static_assert(offsetof(JobData, errorClass) == 6);
static_assert(offsetof(JobData, errorCode) == 7);
static_assert(offsetof(JobData, jobType) == 8);
static_assert(offsetof(JobData, data) == 9);
static_assert(sizeof(JobData::Transfer) == 3 * P + 6);
static_assert(offsetof(JobData::Transfer, blockNameLength) == P);
static_assert(offsetof(JobData::Transfer, blockData) == P + 1);
static_assert(offsetof(JobData::Transfer, blockDataLength) == 2 * P + 1);
static_assert(offsetof(JobData::Transfer, lengthText) == 2 * P + 5);
static_assert(offsetof(JobData::Transfer, lengthTextLength) == 3 * P + 5);
static_assert(sizeof(JobData::File) == 2 * P + 6);
static_assert(offsetof(JobData::File, fileName) == P + 1);
static_assert(sizeof(JobData::ReadVar) == 2 * P + 4);
static_assert(offsetof(JobData::ReadVar, varCount) == 2 * P);
static_assert(sizeof(JobData::WriteVar) == 3 * P + 6);
static_assert(offsetof(JobData::WriteVar, writeResultCount) == 3 * P);
static_assert(offsetof(JobData::WriteVar, varCount) == 3 * P + 2);
static_assert(sizeof(JobData::Program) == 1);
static_assert(sizeof(JobData::Bytes) == 2 * P + 6);
static_assert(offsetof(JobData::Bytes, answerBytes) == P + 1);
static_assert(offsetof(JobData::Bytes, parameterLength) == 2 * P + 2);
static_assert(offsetof(JobData::Bytes, dataLength) == 2 * P + 4);
static_assert(sizeof(JobData::Association) == 7);
static_assert(offsetof(JobData::Association, setupValue1) == 1);
static_assert(sizeof(JobData::Fdl) == 1);
static_assert(sizeof(JobData) == 9 + 3 * P + 6);

static_assert(sizeof(KivVarAdrBlock) == 12);
static_assert(offsetof(KivVarAdrBlock, address) == 2);
static_assert(sizeof(KivVarValueBlock) == P + 5);
static_assert(offsetof(KivVarValueBlock, length) == 2);
static_assert(offsetof(KivVarValueBlock, data) == 4);
static_assert(offsetof(KivVarValueBlock, byteCount) == P + 4);

static_assert(sizeof(TimingData) == 19 * 4);
static_assert(offsetof(TimingData, modemHangupTimeout) == 18 * 4);
static_assert(sizeof(ModemConfigData) == 4 + 8 * 100);
static_assert(offsetof(ModemConfigData, spareText) == 4 + 7 * 100);
static_assert(sizeof(ComConfigData) == 21 + P);
static_assert(offsetof(ComConfigData, modem) == 20);
static_assert(offsetof(ComConfigData, modemConfig) == 21);
static_assert(sizeof(JobListConfigData) == 4);
static_assert(sizeof(ConfigData) == 2 * P + 9);
static_assert(offsetof(ConfigData, jobListConfig) == 2 * P);
static_assert(offsetof(ConfigData, fileProgress) == 2 * P + 4);
static_assert(offsetof(ConfigData, terminateFlag) == 2 * P + 8);

}  // namespace recordlayout
