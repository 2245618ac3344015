// Named manual-reset events. Events created with the same name share one
// underlying event, so that objects of the same kind (and two managers) share
// their events; unnamed events (empty name) are private.
#pragma once

#include <cstdint>

#include "Deadline.h"
#include "SystemError.h"

namespace kiv::platform {

class Event;

enum class WaitResult {
  kSignaled,  // the event is set
  kTimeout,   // the timeout passed with the event not set
  kFailed,    // the wait itself failed; the code is in *error
};

// Creates (or opens, when the name exists) a manual-reset event. The initial
// state applies only when the event is new. Returns nullptr on failure with the
// code in *error (when error is not null).
Event* CreateNamedEvent(const char* name, bool initialState, SystemError* error = nullptr);

// Closes one reference; the event goes away with its last reference.
void CloseEvent(Event* event);

void SetEvent(Event* event);
void ResetEvent(Event* event);

// Waits up to timeoutMs (kInfinite: without limit) for the event to be set.
WaitResult WaitForEvent(Event* event, uint32_t timeoutMs, SystemError* error = nullptr);

// Tests the event without waiting.
bool IsEventSet(Event* event);

// While on, CreateNamedEvent called on this thread makes every event private,
// whatever its name: the jobs of an independent manager share no event with
// another manager's. Off by default; per thread.
void SetPrivateEventNames(bool on);

}  // namespace kiv::platform
