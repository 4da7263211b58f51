/*
 * On Windows this RAII guard does nothing: its constructor only value-initialises before_, and its
 * destructor is empty.
 */
#include "platform/thread_signals.h"

namespace chromaloom {

SignalsHeldForNewThreads::SignalsHeldForNewThreads() : before_{} {}
SignalsHeldForNewThreads::~SignalsHeldForNewThreads() = default;

}  // namespace chromaloom
