#include "core/ending_signals.h"

#include <cstddef>

namespace chromaloom {

namespace {

constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// The signals that end a process by default and still are no ending of ours (besides the faults).
constexpr int kNotEnding[] = {
    // Cannot be caught.
    SIGKILL,
    // Ignored by the program: a reader gone and a file size limit are write errors.
    SIGPIPE, SIGXFSZ};

// Those whose default action ignores the signal, stops the process or continues it.
constexpr int kDefaultNotEnding[] = {SIGCHLD, SIGURG, SIGWINCH, SIGCONT,
                                     SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

template <std::size_t N>
bool in(const int (&signals)[N], int signal_number) {
  for (const int listed_signal : signals) {
    if (listed_signal == signal_number) return true;
  }
  return false;
}

}  // namespace

bool is_ending_signal(int signal_number) {
  // The classic signals, and the real-time ones the C library leaves to programs (it keeps the
  // numbers between for its own threads).
  const bool exists = (signal_number >= 1 && signal_number < 32) ||
                      (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX);
  return exists && !in(kNotEnding, signal_number) && !in(kDefaultNotEnding, signal_number) &&
         !is_fault_signal(signal_number);
}

bool is_fault_signal(int signal_number) { return in(kFaults, signal_number); }

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for_each_ending_signal([&](int signal_number) { sigaddset(&set, signal_number); });
  return set;
}

}  // namespace chromaloom
