#include "process/supervisor.h"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "process/confinement.h"

namespace chromaloom {

namespace {

constexpr int kExitFailure = -1;

volatile sig_atomic_t working_process = 0;  // its pid while it may still be signalled
volatile sig_atomic_t passed_on = 0;        // the last ending signal this process received

extern "C" void pass_on(int signal_number) {
  passed_on = signal_number;
  if (working_process > 0) kill(static_cast<pid_t>(working_process), signal_number);
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) sigaddset(&set, signal_number);
  return set;
}

// Ends this process by `signal_number`, as if it had been the one to receive it.
[[noreturn]] void end_by(int signal_number) {
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

int run_here(const char* output_name, const std::function<int(OutputLink&)>& run) {
  remove_new_file_on_signals();
  OutputOwner owner(output_name);
  OutputLink link(owner);
  return run(link);
}

// Waits for the working process to end, then no longer passes signals on to it (its pid may be
// given to another process once it is reaped).
int wait_for(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const sigset_t ending = ending_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &ending, &before);
  working_process = 0;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

int run_supervised(const char* output_name, const std::function<int(OutputLink&)>& run) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    return run_here(output_name, run);
  }
  // The ending signals wait until the working process is known, and each side has its handling.
  const sigset_t ending = ending_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &ending, &before);
  struct sigaction at_start[std::size(kEndingSignals)];
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &at_start[i]);
  }
  const pid_t supervisor = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(sockets[0]);
    close(sockets[1]);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return run_here(output_name, run);
  }

  if (pid == 0) {
    // The working process: dies with its supervisor, and by the ending signals as they come (a
    // signal ignored when the program started, as under nohup, stays ignored).
    close(sockets[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) raise(SIGKILL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    bound_address_space();
    OutputLink link(sockets[1]);
    return run(link);
  }

  close(sockets[1]);
  working_process = pid;
  struct sigaction action = {};
  action.sa_handler = pass_on;
  action.sa_mask = ending;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (at_start[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);

  OutputOwner owner(output_name);
  owner.serve(sockets[0]);
  close(sockets[0]);
  const int status = wait_for(pid);
  // Whatever the working process did not have put in place is removed.
  owner.discard();
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    for (const int ending_signal : kEndingSignals) {
      if (signal_number == ending_signal) end_by(signal_number);
    }
    std::printf("Error: reading the input files crashed\n");
    std::fflush(stdout);
    const char* name = sigabbrev_np(signal_number);
    std::fprintf(stderr, "chromaloom: the reading process died of signal %d (SIG%s: %s)\n",
                 signal_number, name != nullptr ? name : "?", strsignal(signal_number));
    return kExitFailure;
  }
  if (passed_on != 0) end_by(passed_on);
  return WEXITSTATUS(status);
}

}  // namespace chromaloom
