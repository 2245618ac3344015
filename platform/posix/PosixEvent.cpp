// Named manual-reset events within the process: a registry maps each name to
// one reference-counted event; unnamed events stay private. A named event whose
// last reference is closed stays in the registry, unreferenced, and the next
// creation under its name takes it up again in its initial state: every
// telegram of a request creates two named events and closes them with the
// request, and allocating and freeing them each time was a third of the
// worker's instructions per request cycle. The names are those of the
// library's classes, so the registry stays small.
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "Event.h"

namespace kiv::platform {

// Manual-reset events shared by name inside one process. CreateNamedEvent hands out a new event or
// one more reference to a registered one, and each successful call needs its own CloseEvent, the
// last of which frees the object. The registry lock covers lookup, counting and removal, while the
// event's own guard covers only its flag; the two are never held together.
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

// Looked up by the caller's text, without making a string of it.
using EventRegistry = std::map<std::string, Event*, std::less<>>;

EventRegistry& Registry() {
  static auto* registry = new EventRegistry;
  return *registry;
}

}  // namespace

Event* CreateNamedEvent(const char* name, bool initialState, SystemError* error) {
  try {
    const bool named = name && *name && !tPrivateNames;
    std::lock_guard<std::mutex> lock(RegistryGuard());
    if (named) {
      auto found = Registry().find(std::string_view(name));
      if (found != Registry().end()) {
        Event* event = found->second;
        if (event->references++ == 0) {
          // Closed by everyone before: it starts again as a new event would.
          std::lock_guard<std::mutex> state(event->guard);
          event->set = initialState;
        }
        return event;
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
    // A named event is kept for the next creation under its name.
    if (!event->name.empty()) return;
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
  // Taken before the lock, so time spent waiting for the guard counts against the timeout.
  const Deadline deadline(timeoutMs);
  std::unique_lock<std::mutex> lock(event->guard);
  auto isSet = [event] { return event->set; };
  if (deadline.Infinite()) {
    event->changed.wait(lock, isSet);
    return WaitResult::kSignaled;
  }
  // The flag is tested before sleeping and after every wake-up, so an event already set gives
  // kSignaled even with a timeout of 0. Waiting does not clear the flag.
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
