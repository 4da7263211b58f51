#include "platform/endings_held.h"

#include "platform/win/console_events.h"

namespace chromaloom {

std::recursive_mutex& console_events_lock() {
  static std::recursive_mutex lock;
  return lock;
}

EndingsHeld::EndingsHeld() { console_events_lock().lock(); }

// Kept: the lock stays taken, and a console event's handler waits for the process's end.
EndingsHeld::~EndingsHeld() {
  if (!kept_) console_events_lock().unlock();
}

}  // namespace chromaloom
