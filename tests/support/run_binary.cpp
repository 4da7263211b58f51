/*
 * Runs a program in a forked child whose standard output and error go back through two pipes, and
 * returns what it printed, how it ended and its peak memory. Before execv the child applies the
 * RunOptions in a fixed order: working directory, user switches, resource limits, standard stream
 * redirections, descriptor closing, environment, then an alarm. The parent reads both pipes to
 * their end, then waits for the child. run_chromaloom puts the binary in front of the arguments:
 * options.binary, else CHROMALOOM_UNDER_TEST, else CHROMALOOM_BINARY.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace chromaloom::testing {

namespace {

// Reads both pipes until the child closes them, so neither can fill up and stall it.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  // A pipe at end of file, or one whose read fails with anything but EINTR, gets fd -1 so poll
  // skips it; the loop ends once both are closed.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

void close_inherited_descriptors() {
  // If close_range fails, each descriptor up to the sysconf limit is closed instead, or up to 1024
  // when that limit is unknown.
  if (close_range(3, ~0U, 0) == 0) return;
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) close(static_cast<int>(fd));
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  // Pipes, not files, carry the output: a file size limit on the child does not apply to them.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // These copies land on descriptors 1 and 2, below 3, so they survive
    // close_inherited_descriptors; dup2 also clears O_CLOEXEC on them.
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // The child gets the three standard streams and nothing else the test runner holds (ctest's
    // log, say): descriptors it was handed are not its to close, and would pass for its leaks.
    close_inherited_descriptors();
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
      _exit(127);
    }
    if (options.unprivileged && getuid() == 0) {
      constexpr uid_t kNobody = 65534;
      // setgroups and setgid come before setuid, since once the uid is no longer 0 they are
      // refused.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(127);
    }
    if (options.process_limit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(options.process_limit),
                            static_cast<rlim_t>(options.process_limit)};
      if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(127);
    }
    // Skipped after the switch to nobody above, because getuid() is then 65534.
    if (options.user_id != 0 && getuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(options.user_id) != 0 ||
          setuid(options.user_id) != 0) {
        _exit(127);
      }
    }
    if (options.open_files_limit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(options.open_files_limit),
                            static_cast<rlim_t>(options.open_files_limit)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    if (options.file_size_limit >= 0) {
      // An ignored SIGXFSZ would stay ignored across execv and turn an oversized write into an
      // error; SIG_DFL makes it kill the child, which shows in result.signal.
      signal(SIGXFSZ, SIG_DFL);
      const rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                            static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (options.address_space_limit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(options.address_space_limit),
                            static_cast<rlim_t>(options.address_space_limit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (!options.stdin_path.empty()) {
      const int in = open(options.stdin_path.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, STDIN_FILENO) < 0) _exit(127);
      close(in);
    }
    // Output sent to this file bypasses the pipe, so result.out gets none of it.
    if (!options.stdout_path.empty()) {
      const int out = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
      close(out);
    }
    if (options.stdout_reader_gone) {
      int gone[2];
      // With both pipe ends closed, stdout has no reader, so a write raises SIGPIPE, set to kill
      // the child here.
      if (pipe(gone) != 0 || dup2(gone[1], STDOUT_FILENO) < 0) _exit(127);
      close(gone[0]);
      close(gone[1]);
      signal(SIGPIPE, SIG_DFL);
    }
    // Runs after the redirections, so closing 0, 1 or 2 here overrides them.
    for (const int fd : options.closed_descriptors) close(fd);
    for (const std::string& variable : options.environment) {
      putenv(const_cast<char*>(variable.c_str()));
    }
    // The alarm survives execv, and an overdue child ends with SIGALRM in result.signal.
    if (options.timeout_seconds != 0) alarm(options.timeout_seconds);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // args[0] is a path, with no PATH search; a failed exec exits 127, like every setup failure
    // above.
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  // Drained before waiting: a child blocked on a full pipe would never exit, and wait4 would hang.
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int wait_status = 0;
  rusage usage{};
  while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_memory_kib = usage.ru_maxrss;
  // Both fields keep their defaults when the child neither exited nor was killed by a signal.
  if (WIFEXITED(wait_status)) {
    result.exit_status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    result.signal = WTERMSIG(wait_status);
  }
  return result;
}

bool running_under_emulation() {
  const char* emulated = getenv("CHROMALOOM_EMULATED");
  return emulated != nullptr && std::string(emulated) == "1";
}

bool running_windows_build() {
  const char* windows = getenv("CHROMALOOM_UNDER_TEST_WINDOWS");
  return windows != nullptr && std::string(windows) == "1";
}

std::string program_under_test() {
  const char* other = getenv("CHROMALOOM_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : CHROMALOOM_BINARY;
}

RunResult run_chromaloom(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {options.binary.empty() ? program_under_test() : options.binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

}  // namespace chromaloom::testing
