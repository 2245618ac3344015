// Named manual-reset events within the process: a registry maps each name to
// one reference-counted event; unnamed events stay private.
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "Event.h"

namespace kiv::platform {

class Event {
 public:
  std::mutex guard;
  std::condition_variable changed;
  bool set = false;
  // Guarded by the registry lock.
  std::string name;
  uint32_t references = 1;
};

namespace {

thread_local bool tPrivateNames = false;

// Never destroyed, so that events may still be closed while the process ends.
std::mutex& RegistryGuard() {
  static auto* guard = new std::mutex;
  return *guard;
}

std::map<std::string, Event*>& Registry() {
  static auto* registry = new std::map<std::string, Event*>;
  return *registry;
}

}  // namespace

Event* CreateNamedEvent(const char* name, bool initialState, SystemError* error) {
  try {
    const bool named = name && *name && !tPrivateNames;
    std::lock_guard<std::mutex> lock(RegistryGuard());
    if (named) {
      auto found = Registry().find(name);
      if (found != Registry().end()) {
        ++found->second->references;
        return found->second;
      }
    }
    auto* event = new Event;
    event->set = initialState;
    if (named) {
      event->name = name;
      try {
        Registry().emplace(event->name, event);
      } catch (...) {
        delete event;
        throw;
      }
    }
    return event;
  } catch (const std::bad_alloc&) {
    if (error) *error = ENOMEM;
  } catch (...) {
    if (error) *error = EINVAL;
  }
  return nullptr;
}

void CloseEvent(Event* event) {
  if (!event) return;
  {
    std::lock_guard<std::mutex> lock(RegistryGuard());
    if (--event->references > 0) return;
    if (!event->name.empty()) Registry().erase(event->name);
  }
  delete event;
}

void SetEvent(Event* event) {
  if (!event) return;
  {
    std::lock_guard<std::mutex> lock(event->guard);
    event->set = true;
  }
  event->changed.notify_all();
}

void ResetEvent(Event* event) {
  if (!event) return;
  std::lock_guard<std::mutex> lock(event->guard);
  event->set = false;
}

WaitResult WaitForEvent(Event* event, uint32_t timeoutMs, SystemError* error) {
  if (!event) {
    if (error) *error = EINVAL;
    return WaitResult::kFailed;
  }
  const Deadline deadline(timeoutMs);
  std::unique_lock<std::mutex> lock(event->guard);
  auto isSet = [event] { return event->set; };
  if (deadline.Infinite()) {
    event->changed.wait(lock, isSet);
    return WaitResult::kSignaled;
  }
  return event->changed.wait_until(lock, deadline.End(), isSet) ? WaitResult::kSignaled
                                                                : WaitResult::kTimeout;
}

bool IsEventSet(Event* event) {
  if (!event) return false;
  std::lock_guard<std::mutex> lock(event->guard);
  return event->set;
}

void SetPrivateEventNames(bool on) {
  tPrivateNames = on;
}

}  // namespace kiv::platform
