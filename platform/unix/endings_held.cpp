/*
 * Blocks the ending signals in the calling thread on the outermost hold only, keeping the earlier
 * mask in thread-local state to put back when that hold ends.
 */
#include "platform/endings_held.h"

#include <pthread.h>
#include <signal.h>

#include "core/ending_signals.h"

namespace chromaloom {

namespace {

thread_local int depth = 0;
thread_local sigset_t before;

}  // namespace

EndingsHeld::EndingsHeld() {
  if (depth++ != 0) return;
  const sigset_t held = ending_signals();
  pthread_sigmask(SIG_BLOCK, &held, &before);
}

EndingsHeld::~EndingsHeld() {
  if (--depth == 0 && !kept_) pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace chromaloom
