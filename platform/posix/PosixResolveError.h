// Name resolution errors (getaddrinfo's EAI_ codes) as system codes: they
// have no errno value, so they take a range of their own above every errno,
// and SystemErrorText gives their resolver text.
#pragma once

#include "SystemError.h"

namespace kiv::platform {

constexpr SystemError kResolveErrorBase = 0x80000000u;
// The network port's own codes (NetFailure: a server of the other protocol),
// above the resolver's.
constexpr SystemError kNetCodeBase = 0x80010000u;

// The system code of a getaddrinfo result other than 0 (EAI_SYSTEM: errno).
SystemError ResolveError(int gaiCode, int savedErrno);

// True for a code made by ResolveError from an EAI_ code; *gaiCode is that code.
bool IsResolveError(SystemError code, int* gaiCode);

}  // namespace kiv::platform
