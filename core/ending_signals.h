#pragma once

#include <signal.h>

namespace chromaloom {

// The signals that end a run from outside (Ctrl-C, Ctrl-\, kill, a closed terminal, an alarm, a
// CPU limit, a user's own signal, the real-time ones): every signal whose default action ends the
// process, but for those the program cannot catch or deals with otherwise. The new file is
// removed first, and the run then ends by the signal.
bool is_ending_signal(int signal_number);

// A processor fault or an abort: raised by a process's own code it is a crash; sent by another
// process it is a request to end like the ending signals (the sender's si_code tells them apart).
bool is_fault_signal(int signal_number);

// All of them, as a set to block or to mask in a handler.
sigset_t ending_signals();

// Calls `handle` with each ending signal in turn.
template <typename Handle>
void for_each_ending_signal(Handle handle) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (is_ending_signal(signal_number)) handle(signal_number);
  }
}

}  // namespace chromaloom
