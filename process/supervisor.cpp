#include "process/supervisor.h"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/ending_signals.h"
#include "core/run_ending.h"
#include "output/output_owner.h"
#include "process/confinement.h"
#include "process/run_here.h"

namespace chromaloom {

namespace {

volatile sig_atomic_t working_process = 0;  // its pid while it may still be signalled
volatile sig_atomic_t passed_on = 0;        // the last ending signal this process received

// The working process is ended outright: it has nothing to clean up, and a signal's own action
// (SIGQUIT's core dump, say) has no business in it.
extern "C" void pass_on(int signal_number) {
  passed_on = signal_number;
  if (working_process > 0) kill(static_cast<pid_t>(working_process), SIGKILL);
}

// A fault signal: sent by another process it ends the run like an ending signal; raised by this
// process's own code it takes the action it had before (a crash, or a sanitizer's report).
struct sigaction before_fault_handling[NSIG];

extern "C" void on_fault_signal(int signal_number, siginfo_t* info, void*) {
  if (info->si_code <= 0 && info->si_pid != getpid()) {
    pass_on(signal_number);
    return;
  }
  sigaction(signal_number, &before_fault_handling[signal_number], nullptr);
  // A fault is met again as the handler returns; a signal raised by this process is raised again.
  if (info->si_code <= 0) raise(signal_number);
}

// The signals this process handles: the ending ones and the faults.
sigset_t handled_signals() {
  sigset_t set = ending_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (is_fault_signal(signal_number)) sigaddset(&set, signal_number);
  }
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

// A descriptor that becomes readable when process `pid` ends, or -1 where the kernel has none.
int watch_process(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

// Waits for the working process to end, then no longer passes signals on to it (its pid may be
// given to another process once it is reaped).
int wait_for(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const sigset_t handled = handled_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &handled, &before);
  working_process = 0;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

bool is_working_process() { return false; }

int run_supervised(const char* output_name, std::vector<FileIdentity> inputs,
                   const std::function<int(Output&)>& run) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    return run_here(output_name, std::move(inputs), run);
  }
  // The ending signals wait until the working process is known, and each side has its handling.
  const sigset_t handled = handled_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &handled, &before);
  static struct sigaction at_start[NSIG];
  for_each_ending_signal([](int signal_number) {
    sigaction(signal_number, nullptr, &at_start[signal_number]);
  });
  const pid_t supervisor = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(sockets[0]);
    close(sockets[1]);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return run_here(output_name, std::move(inputs), run);
  }

  if (pid == 0) {
    // The working process: dies with its supervisor, and by the ending signals as they come (a
    // signal ignored when the program started, as under nohup, stays ignored).
    close(sockets[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) raise(SIGKILL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    bound_address_space();
    Output output(output_name, sockets[1]);
    return run(output);
  }

  close(sockets[1]);
  working_process = pid;
  struct sigaction action = {};
  action.sa_handler = pass_on;
  action.sa_mask = handled;
  // (A signal the machine keeps for itself, as qemu-user some real-time ones, cannot be handled:
  // it stays as it was.)
  for_each_ending_signal([&](int signal_number) {
    if (at_start[signal_number].sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
  });
  struct sigaction fault_action = {};
  fault_action.sa_sigaction = on_fault_signal;
  fault_action.sa_flags = SA_SIGINFO;
  fault_action.sa_mask = handled;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction& previous = before_fault_handling[signal_number];
    if (!is_fault_signal(signal_number) || sigaction(signal_number, nullptr, &previous) != 0 ||
        previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &fault_action, nullptr);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);

  OutputOwner owner(output_name, std::move(inputs));
  const int process = watch_process(pid);
  const OutputOwner::Served served = owner.serve(sockets[0], process, passed_on);
  close(sockets[0]);
  if (process >= 0) close(process);
  if (served == OutputOwner::Served::kBroken) {
    // Believed no further: ended outright, and not waited for.
    kill(pid, SIGKILL);
    owner.discard();
    if (const std::optional<int> committed = owner.committed_status()) return *committed;
    return end_run({kExitBrokenRules, kBrokenRulesLine});
  }
  const int status = wait_for(pid);
  // Whatever the working process did not have put in place is removed.
  owner.discard();
  // Once the picture is in place the run has replaced the output: it ends with the status the
  // commit carried, whatever became of the working process or came by signal since.
  if (const std::optional<int> committed = owner.committed_status()) return *committed;
  // Ended from outside through this process: the working process was killed for it.
  if (passed_on != 0) end_by(passed_on);
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    // Sent to the working process from outside (to its process group, say): the run ends by it.
    if (is_ending_signal(signal_number)) end_by(signal_number);
    std::printf("Error: reading the input files crashed\n");
    std::fflush(stdout);
    const char* name = sigabbrev_np(signal_number);
    std::fprintf(stderr, "chromaloom: the reading process died of signal %d (SIG%s: %s)\n",
                 signal_number, name != nullptr ? name : "?", strsignal(signal_number));
    return kExitFailure;
  }
  return end_run(owner.ending(WEXITSTATUS(status)));
}

}  // namespace chromaloom
