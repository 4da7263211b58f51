#pragma once

#include <string>
#include <vector>

namespace chromaloom::testing {

struct RunOptions {
  // When not negative, the child may write files of at most this many bytes (RLIMIT_FSIZE), as
  // under `ulimit -f` (SIGXFSZ at its default: the program must cope with it itself).
  long long file_size_limit = -1;
  std::string working_directory;
  // Run as the unprivileged user "nobody" (uid and gid 65534) when started as root, so that
  // file permissions apply; an unprivileged test process runs the child as itself.
  bool unprivileged = false;
  // When not 0 and the test runs as root, the child runs as this user id (and group id), one of
  // the test's own that no other process uses, so that a process limit counts the run alone.
  unsigned user_id = 0;
  // When not negative, the most processes and threads the child's user may have (RLIMIT_NPROC),
  // and the most descriptors the child may hold (RLIMIT_NOFILE), as under `ulimit -u` and `-n`.
  long long process_limit = -1;
  long long open_files_limit = -1;
  // When not 0, the child is ended by SIGALRM after this many seconds (a hang shows as a signal).
  unsigned timeout_seconds = 0;
  // When not empty, the child's standard input is this file (otherwise it is the parent's).
  std::string stdin_path;
  // Standard descriptors (0, 1, 2) the child starts without, as after `2>&-`.
  std::vector<int> closed_descriptors;
  // When not negative, the child's address space is limited to this many bytes (RLIMIT_AS), as
  // under `ulimit -v`.
  long long address_space_limit = -1;
  // Variables added to the child's environment, "NAME=value".
  std::vector<std::string> environment;
  // When not empty, the child's standard output goes to this file, created or truncated as by
  // the shell's `>` (RunResult::out is then empty).
  std::string stdout_path;
  // The child's standard output is a pipe whose reader has already gone.
  bool stdout_reader_gone = false;
  // For run_chromaloom: the program to run instead of the build's (a copy another user can reach,
  // where the build folder is in root's home).
  std::string binary;
};

// The options most runs need, one at a time.
inline RunOptions in_directory(const std::string& directory) {
  RunOptions options;
  options.working_directory = directory;
  return options;
}
inline RunOptions with_file_size_limit(long long bytes) {
  RunOptions options;
  options.file_size_limit = bytes;
  return options;
}
inline RunOptions as_unprivileged(bool unprivileged) {
  RunOptions options;
  options.unprivileged = unprivileged;
  return options;
}

struct RunResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // 0..255, or -1 when the process ended by a signal
  // The largest resident memory of the process or of any process it waited for (the working
  // process), in KiB.
  long peak_memory_kib = 0;
  int signal = 0;
};

// AddressSanitizer must be the first library loaded and reserves terabytes of address space, so
// preloading a library or limiting the address space only works with the plain build.
#ifdef CHROMALOOM_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs the built chromaloom binary with these arguments (not counting the program name).
RunResult run_chromaloom(const std::vector<std::string>& args, const RunOptions& options = {});

// Whether the binaries run under emulation (qemu-user: scripts/test-cross sets
// CHROMALOOM_EMULATED=1), which ignores address-space limits, which the host's valgrind cannot
// run, and which is too slow for the 4 GiB picture.
bool running_under_emulation();

// The program run_chromaloom runs: the build's, or the one CHROMALOOM_UNDER_TEST names (the
// Windows build under wine: scripts/windows/wine-chromaloom).
std::string program_under_test();

// Whether that program is the Windows build (CHROMALOOM_UNDER_TEST_WINDOWS=1): a test needing what
// only Linux has (signals, rlimits, a preloaded library, /proc) skips with its reason.
bool running_windows_build();

// Skips the test where the program under test is the Windows build: `needs` says what only
// Linux has that the test needs.
#define CHROMALOOM_SKIP_ON_WINDOWS(needs) \
  if (::chromaloom::testing::running_windows_build()) GTEST_SKIP() << "Windows build: needs " needs

// Runs any program; argv[0] is the program path.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace chromaloom::testing
