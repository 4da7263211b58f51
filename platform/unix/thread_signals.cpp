/*
 * Blocks every signal in the constructing thread, so threads it starts inherit that mask, and puts
 * the saved mask back, kept as raw bytes, on destruction.
 */
#include "platform/thread_signals.h"

#include <signal.h>

#include <cstring>

namespace chromaloom {

static_assert(sizeof(sigset_t) <= 128, "a signal mask larger than the room kept for it");

SignalsHeldForNewThreads::SignalsHeldForNewThreads() {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::memcpy(before_, &before, sizeof before);
}

SignalsHeldForNewThreads::~SignalsHeldForNewThreads() {
  sigset_t before;
  std::memcpy(&before, before_, sizeof before);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace chromaloom
