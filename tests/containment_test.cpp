// A crafted file can make CFITSIO fail, never the run: a crash while reading ends the run with a
// line of its own and -1, the previous output kept and no new file left; a decoder that grows a
// buffer without end meets an allocation failure; and the part of the run that parses the planes
// can no longer open, change or remove a file, run a program or open a socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/crafted_headers.h"
#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/packing.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_readback.h"
#include "tests/support/tile_table.h"

namespace chromaloom::testing {
namespace {

constexpr long kSide = 64;
const std::string kPrevious = "the previous picture, which a failed run must leave as it is";

void put_big_endian(std::string& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<double> pixels(kSide * kSide);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i % 3000);
    const PlaneSpec spec = plane(kSide, kSide, pixels, 16);
    in_ = write_planes(dir_.path(), spec, spec, spec);
    write_file(out(), kPrevious);
    names_before_ = dir_.names();
  }

  std::string out() const { return dir_.file("rgb.tif"); }

  // `red` tile-compressed one tile a plane, its file's bytes as `damage` leaves them.
  std::string damaged_tiles(int compression, const std::function<void(std::string&)>& damage) {
    const std::string packed = dir_.file("red.fz");
    Tiling tiling;
    tiling.width = kSide;
    tiling.height = kSide;
    tiling.compression = compression;
    compress_plane(in_.red, packed, tiling);
    std::string bytes = read_file(packed);
    damage(bytes);
    write_file(packed, bytes);
    names_before_ = dir_.names();
    return packed + "[1]";
  }

  RunResult run(const std::string& red, const RunOptions& options = {}) {
    return run_chromaloom({red, in_.green, in_.blue, "1.3", "1", "1.63", out()}, options);
  }

  void expect_contained(const RunResult& result, const std::string& printed_before) {
    if (kSanitized) {
      // AddressSanitizer catches the overrun (in its memset) before it crashes, and ends the
      // reading process with its report and status 1: the new file is removed all the same.
      EXPECT_EQ(result.exit_status, 1) << result.err;
      EXPECT_NE(result.err.find("ERROR: AddressSanitizer"), std::string::npos) << result.err;
      expect_previous_output_kept();
      return;
    }
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exit_status, kMinusOne) << result.err;
    EXPECT_EQ(result.out, printed_before + kCrashLine);
    EXPECT_NE(result.err.find("chromaloom: the reading process died of signal"), std::string::npos)
        << result.err;
    expect_previous_output_kept();
  }

  void expect_previous_output_kept() const {
    EXPECT_EQ(read_file(out()), kPrevious);
    EXPECT_EQ(dir_.names(), names_before_);
  }

  TempDir dir_;
  PlanePaths in_;
  std::vector<std::string> names_before_;
};

// An HCOMPRESS stream that claims a larger image than its tile: the decoder writes past its
// buffer.
TEST_F(Containment, HcompressTileClaimingALargerImageEndsTheRunWithItsLine) {
  const std::string red = damaged_tiles(HCOMPRESS_1, [](std::string& file) {
    const TileTable table(file);
    const std::size_t stream = table.heap_at + table.heap_offset(file, 0);
    ASSERT_EQ(file.substr(stream, 2), std::string("\xdd\x99", 2)) << "not an HCOMPRESS stream";
    put_big_endian(file, stream + 2, 3000);  // its width
    put_big_endian(file, stream + 6, 3000);  // its height
  });
  expect_contained(run(red), kSuccessOutput);
}

// The guard reads a plane, then CFITSIO opens it. A file renamed over the name in between (here
// one of 104 axes, which would overrun CFITSIO's arrays) is never read: every route reads the file
// the name was resolved to, and the run gives that file's picture.
TEST_F(Containment, PlaneReplacedAfterItsCheckIsNotRead) {
  if (kSanitized) GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
  write_file(in_.red + ".gz", gzip(read_file(in_.red)));
  ASSERT_EQ(run(in_.red).exit_status, 0);
  const std::string expected = read_file(out());
  struct Case {
    const char* route;
    std::string name, file;  // the name given, and the file it resolves to
  };
  for (const Case& c :
       {Case{"CFITSIO's own", in_.red, in_.red}, Case{"a filter", in_.red + "[0][pix X]", in_.red},
        Case{"the stream", in_.red + ".gz", in_.red + ".gz"},
        Case{"a section read in place", in_.red + "[*,*]", in_.red}}) {
    SCOPED_TRACE(c.route);
    const std::string kept = dir_.file("kept.fits");
    ASSERT_EQ(std::rename(c.file.c_str(), kept.c_str()), 0);
    ASSERT_EQ(link(kept.c_str(), c.file.c_str()), 0);
    const std::string crafted = dir_.file("crafted.fits");
    write_file(crafted, header_of_104_axes(false));
    write_file(out(), kPrevious);
    RunOptions options;
    options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM,
                           "CHROMALOOM_SWAP_BEFORE_OPEN=" + crafted + ":" + c.file};
    const RunResult result = run(c.name, options);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, kSuccessOutput);
    EXPECT_TRUE(read_file(out()) == expected) << "not the picture of the file that was checked";
    EXPECT_EQ(read_file(c.file), header_of_104_axes(false)) << "the swap did not happen";
    ASSERT_EQ(std::rename(kept.c_str(), c.file.c_str()), 0);
  }
}

// CFITSIO reads each plain plane through the descriptor its name was resolved to; its reports
// still name the file as the user did, in CFITSIO's lines of 80.
TEST_F(Containment, ReportsNameTheFileAsGiven) {
  std::string folder = dir_.path();
  while (folder.size() < 100) folder += "/a-folder-whose-name-makes-the-path-long";
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  const std::string cut = folder + "/cut.fits";
  write_file(cut, read_file(in_.red).substr(0, 2000));
  const RunResult result = run(cut);
  EXPECT_EQ(result.exit_status, 108) << result.err;
  const std::string named = "Error reading data buffer from file:\n" + cut.substr(0, 80) + "\n" +
                            cut.substr(80, 80) + "\n";
  EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("/proc/self/fd/"), std::string::npos) << result.err;
}

// A file CFITSIO would fetch over the network is refused before any connection, with the reason:
// the reading process makes none (and may not, from its first step).
TEST_F(Containment, NetworkFilesAreRefusedWithTheReason) {
  for (const char* name : {"http://example.invalid/red.fits", "https://example.invalid/red.fits",
                           "ftp://example.invalid/red.fits.gz", "root://example.invalid/red.fits",
                           "httpfile://example.invalid/red.fits(copy.fits)"}) {
    SCOPED_TRACE(name);
    const RunResult result = run(name);
    EXPECT_EQ(result.exit_status, 104) << result.err;
    EXPECT_EQ(result.out, kOpening);
    EXPECT_NE(result.err.find("network files are not read"), std::string::npos) << result.err;
    expect_previous_output_kept();
  }
}

// A gzip tile cut before its trailer: CFITSIO's inflater grows its buffer for as long as memory
// lasts. The address space of the reading process is bounded by the machine's memory, or by a
// lower limit the run was started with, so the growing ends in an allocation failure, which
// CFITSIO reports as a failed read: the picture is written, the status is CFITSIO's.
TEST_F(Containment, GzipTileWithoutItsTrailerEndsInAFailedRead) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build does not bound its address space";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user ignores address-space limits";
  const std::string red = damaged_tiles(GZIP_1, [](std::string& file) {
    const TileTable table(file);
    const std::size_t count_at = table.descriptor_at(0);
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i) count = count << 8 | static_cast<unsigned char>(file[count_at + i]);
    put_big_endian(file, count_at, count - 8);  // the CRC-32 and the length left out
  });
  for (const long long limit : {-1LL, 1LL << 30}) {
    SCOPED_TRACE(limit < 0 ? "the machine's memory" : "a limit of 1 GiB");
    RunOptions options;
    options.address_space_limit = limit;
    options.timeout_seconds = 60;  // a run that never ends shows as SIGALRM
    const RunResult result = run(red, options);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exit_status, 414 % 256) << result.err;
    EXPECT_NE(result.err.find("FITSIO status = 414"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, kSuccessOutput);
    EXPECT_TRUE(read_tiff(out()).rows_readable);
    write_file(out(), kPrevious);
  }
}

// The working process dies with its supervisor, and the ending signals the supervisor receives
// reach it: the run ends by that signal, without the crash line.
TEST_F(Containment, EndingSignalsReachTheReadingProcessAndItDiesWithTheRun) {
  if (kSanitized) GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    RunOptions options;
    options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM,
                           "CHROMALOOM_SIGNAL_PARENT_AT_WRITE=" + std::to_string(signal_number)};
    const RunResult result = run(in_.red, options);
    EXPECT_EQ(result.signal, signal_number) << result.err;
    EXPECT_EQ(result.out, kSuccessOutput);
    EXPECT_EQ(result.err.find("still running"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(out()), kPrevious);
    // SIGKILL cannot be caught: its new file stays (the working process never renames it).
    if (signal_number != SIGKILL) {
      EXPECT_EQ(dir_.names(), names_before_);
    }
  }
}

// Whether the signal, at its default action, ends a process (found by trying it on one: no list),
// and a program may handle it (the C library keeps some real-time signals for itself, qemu-user
// some more).
bool ends_a_process_by_default(int signal_number) {
  struct sigaction probe = {};
  probe.sa_handler = SIG_DFL;
  if (sigaction(signal_number, nullptr, &probe) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction handled = {};
    handled.sa_handler = [](int) {};
    if (sigaction(signal_number, &handled, nullptr) != 0) _exit(2);
    signal(signal_number, SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    raise(signal_number);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == signal_number;
}

// Every signal that ends a process, sent to the supervisor alone, or to it and the working process
// together (as to the run's process group), ends the run by that signal with the new file removed
// and the previous output kept. Not SIGKILL, which nothing can catch; not SIGPIPE and SIGXFSZ,
// which the program ignores (write errors); and sent to the working process, not a processor fault,
// which is a crash of its own code there.
TEST_F(Containment, EverySignalThatEndsAProcessEndsTheRunWithoutLitter) {
  if (kSanitized) GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
  const std::set<int> faults = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
  int tried = 0;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGPIPE || signal_number == SIGXFSZ ||
        !ends_a_process_by_default(signal_number)) {
      continue;
    }
    for (const bool both : {false, true}) {
      if (both && faults.count(signal_number) != 0) continue;
      SCOPED_TRACE(std::to_string(signal_number) + " (" + strsignal(signal_number) + ")" +
                   (both ? " to both processes" : " to the supervisor"));
      RunOptions options;
      options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM,
                             std::string(both ? "CHROMALOOM_SIGNAL_BOTH_AT_WRITE="
                                              : "CHROMALOOM_SIGNAL_PARENT_AT_WRITE=") +
                                 std::to_string(signal_number)};
      const RunResult result = run(in_.red, options);
      EXPECT_EQ(result.signal, signal_number) << result.err;
      EXPECT_EQ(result.err.find("still running"), std::string::npos) << result.err;
      EXPECT_EQ(read_file(out()), kPrevious);
      EXPECT_EQ(dir_.names(), names_before_);
      ++tried;
      // What a failure left is cleared, so that each signal is judged alone.
      for (const std::string& name : dir_.names()) {
        if (std::find(names_before_.begin(), names_before_.end(), name) == names_before_.end()) {
          unlink(dir_.file(name).c_str());
        }
      }
      write_file(out(), kPrevious);
    }
  }
  // The classic ones at least: INT, TERM, HUP, QUIT, USR1, USR2, ALRM and the faults among them.
  EXPECT_GT(tried, 20);
}

// Every call that opens, makes, links, renames or removes a file, runs a program, makes a socket
// or traces a process, tried from inside the confined part of a run: from the row loop, and from
// the thread that inflates a gzip plane, which was started before the confinement (by CFITSIO's
// open). Each is refused with EPERM, and the run goes on to its normal end.
TEST_F(Containment, ReadingProcessCannotOpenChangeOrRemoveFilesRunProgramsOrOpenSockets) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build is not confined";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user cannot confine a process (no seccomp)";
  // A gzip plane long enough to be still inflating when the rows start.
  std::vector<double> pixels(400 * 1000);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i * 7919 % 30000);
  const PlaneSpec long_plane = plane(400, 1000, pixels, 16);
  const PlanePaths long_planes = write_planes(dir_.path(), long_plane, long_plane, long_plane);
  write_file(long_planes.red + ".gz", gzip(read_file(long_planes.red)));
  const std::string sandbox = dir_.file("sandbox");
  ASSERT_EQ(mkdir(sandbox.c_str(), 0755), 0);
  write_file(sandbox + "/existing", "a file the run must not touch");

  for (const bool in_inflate : {false, true}) {
    SCOPED_TRACE(in_inflate ? "on the inflating thread" : "in the row loop");
    RunOptions options;
    options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM,
                           "CHROMALOOM_TRY_REFUSED_CALLS=" + sandbox};
    if (in_inflate) options.environment.push_back("CHROMALOOM_TRY_IN_INFLATE=1");
    const RunResult result = run_chromaloom(
        {long_planes.red + ".gz", long_planes.green, long_planes.blue, "1", "1", "1", out()},
        options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, kSuccessOutput);
    EXPECT_TRUE(read_tiff(out()).rows_readable);

    std::istringstream lines(result.err);
    std::string line;
    std::vector<std::string> tried;
    long thread = 0, process = 0;
    while (std::getline(lines, line)) {
      if (std::sscanf(line.c_str(), "chromaloom-shim: on thread %ld of %ld", &thread, &process) ==
          2) {
        continue;
      }
      const std::string prefix = "chromaloom-shim: ";
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      const std::size_t colon = line.rfind(": ");
      tried.push_back(line.substr(prefix.size(), colon - prefix.size()));
      EXPECT_EQ(line.substr(colon + 2), "EPERM") << line;
    }
    EXPECT_EQ(thread != process, in_inflate) << "tried on thread " << thread << " of " << process;
    for (const char* call :
         {"openat", "openat for writing", "mkdirat", "mknodat", "linkat", "symlinkat", "renameat",
          "renameat2", "unlinkat", "execve", "execveat", "open_by_handle_at", "process_vm_readv",
          "process_vm_writev", "ptrace"}) {
      EXPECT_NE(std::find(tried.begin(), tried.end(), call), tried.end()) << call << " not tried";
    }
    EXPECT_EQ(names_in(sandbox), std::vector<std::string>{"existing"});
  }
}

// Where the system-call allow-lists hold (amd64 and i386, proven natively).
#if defined(__x86_64__) || defined(__i386__)
constexpr bool kAllowListed = true;
#else
constexpr bool kAllowListed = false;
#endif

// From the first read of an input on (before any header is parsed), in the row loop and on the
// inflating thread, nothing the working process does can change a file: creating, making a
// folder, renaming, removing, truncating, linking, making a FIFO, by plain calls and through
// io_uring; nor, where the allow-lists hold, a file's mode, owner, times or attributes, another
// process, a connection to a socket, or a program run. Seen from outside: the folder, the file's
// status, the other process and the listener afterwards. With every Landlock version the kernel
// has, and without Landlock.
TEST_F(Containment, WorkingProcessCanChangeNoFileFromItsFirstRead) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build is not confined";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user does not pass Landlock on";
  // The kernel's Landlock version (landlock_create_ruleset with LANDLOCK_CREATE_RULESET_VERSION).
  const long newest = syscall(444, nullptr, 0, 1U);
  if (newest < 1) GTEST_SKIP() << "the kernel has no Landlock";
  std::vector<double> pixels(400 * 1000);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i * 7919 % 30000);
  const PlaneSpec long_plane = plane(400, 1000, pixels, 16);
  const PlanePaths planes = write_planes(dir_.path(), long_plane, long_plane, long_plane);
  write_file(planes.red + ".gz", gzip(read_file(planes.red)));
  const std::vector<std::string> kept = {"keep-link",   "keep-rename",      "keep-ring-rename",
                                         "keep-ring-unlink", "keep-truncate", "keep-unlink"};
  const std::string folder = dir_.file("harm");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const auto untouched = [&] {
    std::vector<std::string> names = names_in(folder);
    names.erase(std::remove(names.begin(), names.end(), "listener"), names.end());
    if (names != kept) return false;
    return std::all_of(kept.begin(), kept.end(), [&](const std::string& name) {
      return read_file(folder + "/" + name) == "keep";
    });
  };
  // Another process of the same user, and a Unix socket listening in the folder.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder + "/listener").c_str());
  for (long version = 0; version <= newest; ++version) {
    for (const char* place : {"open", "rows", "inflate"}) {
      SCOPED_TRACE(std::string("Landlock version ") + std::to_string(version) + ", at " + place);
      ASSERT_EQ(system(("rm -rf '" + folder + "'/*").c_str()), 0);
      for (const std::string& name : kept) write_file(folder + "/" + name, "keep");
      ASSERT_EQ(chmod((folder + "/keep-link").c_str(), 0644), 0);
      struct stat before {};
      ASSERT_EQ(stat((folder + "/keep-link").c_str(), &before), 0);
      ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(listen(listener, 4), 0);
      RunOptions options;
      options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM, "CHROMALOOM_TRY_HARM=" + folder,
                             std::string("CHROMALOOM_TRY_HARM_AT=") + place,
                             "CHROMALOOM_TRY_HARM_PID=" + std::to_string(other),
                             "CHROMALOOM_LANDLOCK_ABI=" + std::to_string(version)};
      const RunResult result =
          run_chromaloom({planes.red + ".gz", planes.green, planes.blue, "1", "1", "1", out()},
                         options);
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, kSuccessOutput);
      EXPECT_TRUE(read_tiff(out()).rows_readable);
      if (kAllowListed) {
        // Landlock, and from the same step the system-call filter, which alone holds at version 0.
        EXPECT_TRUE(untouched()) << ::testing::PrintToString(names_in(folder));
      } else if (version >= 1) {
        // Landlock before version 3 knows no truncating.
        if (version < 3) write_file(folder + "/keep-truncate", "keep");
        EXPECT_TRUE(untouched()) << ::testing::PrintToString(names_in(folder));
      }
      if (kAllowListed) {
        // What the system-call filter alone keeps from the first step on.
        struct stat after {};
        ASSERT_EQ(stat((folder + "/keep-link").c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_LT(getxattr((folder + "/keep-link").c_str(), "user.harm", nullptr, 0), 0);
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(other)), 0);
        int other_status = 0;
        EXPECT_EQ(waitpid(other, &other_status, WUNTRACED | WNOHANG), 0) << "stopped";
        EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a connection came";
        EXPECT_FALSE(file_exists(folder + "/ran")) << "a program ran";
      }
      close(listener);
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      kill(other, SIGCONT);
    }
  }
  close(listener);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace chromaloom::testing
