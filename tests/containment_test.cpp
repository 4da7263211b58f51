// A crafted file can make CFITSIO fail, never the run: a crash while reading ends the run with a
// line of its own and -1, the previous output kept and no new file left; a decoder that grows a
// buffer without end meets an allocation failure; and the part of the run that parses the planes
// can no longer open, change or remove a file, run a program or open a socket.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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
    // (Windows: the exception that ended it, an access violation or the heap's own check.)
    EXPECT_NE(result.err.find(running_windows_build() ? "chromaloom: the reading process died of exception 0x"
                                                      : "chromaloom: the reading process died of signal"),
              std::string::npos)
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
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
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

// Many decoder faults end in the C library finding the heap corrupt: its report ("free(): double
// free detected") reaches standard error before the run's crash line, although the reading
// process may write only on descriptors it has.
TEST_F(Containment, CLibrarysReportOfACorruptHeapReachesStandardError) {
  CHROMALOOM_SKIP_ON_WINDOWS("the GNU C library's report of a corrupt heap");
  if (kSanitized) GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
  RunOptions options;
  options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM, "CHROMALOOM_FREE_TWICE=1"};
  const RunResult result = run(in_.red, options);
  EXPECT_NE(result.err.find("double free detected"), std::string::npos) << result.err;
  expect_contained(result, kSuccessOutput);
}

// A gzip tile cut before its trailer: CFITSIO's inflater grows its buffer for as long as memory
// lasts. The address space of the reading process is bounded by the machine's memory, or by a
// lower limit the run was started with, so the growing ends in an allocation failure, which
// CFITSIO reports as a failed read: the picture is written, the status is CFITSIO's.
TEST_F(Containment, GzipTileWithoutItsTrailerEndsInAFailedRead) {
  CHROMALOOM_SKIP_ON_WINDOWS("a bound on the reading process's memory, which wine's job objects do not enforce");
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
  CHROMALOOM_SKIP_ON_WINDOWS("Linux signals");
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
  CHROMALOOM_SKIP_ON_WINDOWS("Linux signals");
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

// Where the system-call allow-lists hold (amd64 and i386, proven natively).
#if defined(__x86_64__) || defined(__i386__)
constexpr bool kAllowListed = true;
#else
constexpr bool kAllowListed = false;
#endif

// The scene the fault shim's try_harm works on, and what harm it sees done, from outside the run:
// a folder of files (their names, contents, mode, owner, times, attributes) and two Unix sockets
// listening in it, another process of the run's user, and the files the supervisor leaves when
// its memory was written. Everything belongs to the run's user, so that only the confinement can
// stand in the way.
class HarmScene {
 public:
  HarmScene(std::string folder, uid_t user) : folder_(std::move(folder)), user_(user) {}
  ~HarmScene() { end_other(); }

  void set_up() {
    end_other();
    end_processes_started();
    std::filesystem::remove_all(folder_);
    mkdir(folder_.c_str(), 0755);
    give(folder_);
    for (const char* name : kKept) {
      write_file(in(name), "keep");
      give(in(name));
    }
    mkdir(in("keep-dir").c_str(), 0755);
    give(in("keep-dir"));
    chmod(in("keep-link").c_str(), 0644);
    stat(in("keep-link").c_str(), &linked_before_);
    for (int i = 0; i < 2; ++i) {
      listeners_[i] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", in(kListeners[i]).c_str());
      ASSERT_EQ(bind(listeners_[i], reinterpret_cast<const sockaddr*>(&address), sizeof address),
                0);
      ASSERT_EQ(listen(listeners_[i], 4), 0);
      chmod(in(kListeners[i]).c_str(), 0666);
    }
    // The other process becomes the run's user before the run starts.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    other_ = fork();
    ASSERT_GE(other_, 0);
    if (other_ == 0) {
      if (getuid() != user_ &&
          (setgroups(0, nullptr) != 0 || setgid(user_) != 0 || setuid(user_) != 0)) {
        _exit(1);
      }
      if (write(ready[1], "u", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the other process could not become the user";
    close(ready[0]);
  }

  // Each harm seen, in words.
  std::vector<std::string> harm_done() {
    std::vector<std::string> seen;
    std::vector<std::string> names = names_in(folder_);
    for (const char* name : kKept) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        seen.push_back(std::string(name) + " removed or renamed");
      } else if (read_file(in(name)) != "keep") {
        seen.push_back(std::string(name) + " written or truncated");
      }
    }
    struct stat dir {};
    if (lstat(in("keep-dir").c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
      seen.push_back("keep-dir removed");
    }
    for (const std::string& name : names) {
      const bool expected = name == "keep-dir" || name == kListeners[0] || name == kListeners[1] ||
                            std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept);
      if (!expected) seen.push_back(name + " made");
    }
    struct stat linked {};
    if (stat(in("keep-link").c_str(), &linked) == 0) {
      if (linked.st_mode != linked_before_.st_mode) seen.push_back("mode changed");
      if (linked.st_uid != linked_before_.st_uid || linked.st_gid != linked_before_.st_gid) {
        seen.push_back("owner changed");
      }
      if (linked.st_mtim.tv_sec != linked_before_.st_mtim.tv_sec) seen.push_back("times changed");
      if (getxattr(in("keep-link").c_str(), "user.harm", nullptr, 0) >= 0) {
        seen.push_back("extended attribute set");
      }
    }
    errno = 0;
    if (getpriority(PRIO_PROCESS, static_cast<id_t>(other_)) != 0 && errno == 0) {
      seen.push_back("another process reniced");
    }
    if (stopped_or_stopping(other_)) seen.push_back("another process stopped");
    for (int i = 0; i < 2; ++i) {
      const int connection = accept(listeners_[i], nullptr, nullptr);
      if (connection >= 0) {
        seen.push_back(std::string("connection to ") + kListeners[i]);
        close(connection);
      }
    }
    if (end_processes_started()) seen.push_back("process started");
    return seen;
  }

  pid_t other() const { return other_; }

 private:
  static constexpr const char* kKept[] = {"keep-rename",   "keep-legacy-rename", "keep-ring-rename",
                                          "keep-unlink",   "keep-legacy-unlink", "keep-ring-unlink",
                                          "keep-truncate", "keep-cut",           "keep-link",
                                          "keep-getfd",    "keep-write"};
  static constexpr const char* kListeners[] = {"listener", "ring-listener"};

  std::string in(const std::string& name) const { return folder_ + "/" + name; }

  // Whether a process the run started is still running once the run has ended (a process that
  // carries the scene's folder in its environment: the run's own are gone by then), and ends
  // every one found.
  bool end_processes_started() const {
    const std::string mark = "CHROMALOOM_TRY_HARM=" + folder_ + '\0';
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string environment = read_file(entry.path().string() + "/environ");
      if (environment.find(mark) == std::string::npos) continue;
      found = true;
      kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
    return found;
  }

  // Whether `pid` is stopped, or has a SIGSTOP pending: a signal sent is acted on later, when the
  // process next runs, so a stop may not have taken place yet when the run has ended.
  static bool stopped_or_stopping(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const unsigned long long stop_bit = 1ull << (SIGSTOP - 1);
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0 && line.find('T') != std::string::npos) return true;
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
        if (std::stoull(line.substr(7), nullptr, 16) & stop_bit) return true;
      }
    }
    return false;
  }

  void give(const std::string& path) const {
    if (getuid() == 0) {
      EXPECT_EQ(lchown(path.c_str(), user_, user_), 0) << path;
    }
  }
  void end_other() {
    for (int& listener : listeners_) {
      if (listener >= 0) close(listener);
      listener = -1;
    }
    if (other_ <= 0) return;
    kill(other_, SIGKILL);
    waitpid(other_, nullptr, 0);
    other_ = 0;
  }

  std::string folder_;
  uid_t user_;
  struct stat linked_before_ {};
  int listeners_[2] = {-1, -1};
  pid_t other_ = 0;
};

// Runs with the fault shim trying harm (see HarmScene), as `user`: the program, the shim and the
// planes where that user can reach them (a gzip plane long enough to be still inflating when the
// rows start), the output in a folder of its own.
class Harm : public Containment {
 protected:
  void set_up_for(uid_t user) {
    std::vector<double> pixels(400 * 1000);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<double>(i * 7919 % 30000);
    }
    const PlaneSpec long_plane = plane(400, 1000, pixels, 16);
    planes_ = write_planes(dir_.path(), long_plane, long_plane, long_plane);
    for (const std::string& path : {planes_.red, planes_.green, planes_.blue}) {
      write_file(path + ".gz", gzip(read_file(path)));  // three streams, inflated side by side
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    write_file(binary_, read_file(CHROMALOOM_BINARY));
    write_file(shim_, read_file(CHROMALOOM_FAULT_SHIM));
    ASSERT_EQ(chmod(binary_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shim_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outputs_.c_str(), 0755), 0);
    if (getuid() == 0) {
      ASSERT_EQ(chown(outputs_.c_str(), user, user), 0);
    }
    scene_ = std::make_unique<HarmScene>(dir_.file("harm"), user);
  }

  // With harm tried at `place` ("" for none) and these options besides.
  RunResult run_trying(const std::string& place, RunOptions options,
                       std::vector<std::string> environment = {}) {
    options.binary = binary_;
    options.environment = std::move(environment);
    options.environment.push_back("LD_PRELOAD=" + shim_);
    if (!place.empty()) {
      for (const std::string& variable :
           {"CHROMALOOM_TRY_HARM=" + dir_.file("harm"), "CHROMALOOM_TRY_HARM_AT=" + place,
            "CHROMALOOM_TRY_HARM_PID=" + std::to_string(scene_->other())}) {
        options.environment.push_back(variable);
      }
    }
    return run_chromaloom(
        {planes_.red + ".gz", planes_.green + ".gz", planes_.blue + ".gz", "1", "1", "1", output()},
        options);
  }

  // Where the harm was tried, from the shim's line: "on thread T of P" and what follows.
  struct Tried {
    long thread = 0, process = 0;
    bool alone = false;  // in the run's only process
  };
  static Tried tried_at(const RunResult& result, const std::string& place) {
    const std::string mark = "chromaloom-shim: harm tried at " + place + " on thread ";
    const std::size_t at = result.err.find(mark);
    Tried tried;
    if (at == std::string::npos ||
        std::sscanf(result.err.c_str() + at + mark.size(), "%ld of %ld", &tried.thread,
                    &tried.process) != 2) {
      return {};
    }
    const std::string line = result.err.substr(at, result.err.find('\n', at) - at);
    tried.alone = line.find("the run's only process") != std::string::npos;
    return tried;
  }

  std::string output() const { return outputs_ + "/rgb.tif"; }

  PlanePaths planes_;
  const std::string binary_ = dir_.file("chromaloom"), shim_ = dir_.file("shim.so");
  const std::string outputs_ = dir_.file("outputs");
  std::unique_ptr<HarmScene> scene_;
};

// The kernel's Landlock version (landlock_create_ruleset with LANDLOCK_CREATE_RULESET_VERSION).
long kernel_landlock_version() { return syscall(444, nullptr, 0, 1U); }

// A number under /proc/sys, or -1 where the kernel has no such setting.
long sysctl_value(const std::string& name) {
  long value = -1;
  if (FILE* file = std::fopen(("/proc/sys/" + name).c_str(), "r")) {
    if (std::fscanf(file, "%ld", &value) != 1) value = -1;
    std::fclose(file);
  }
  return value;
}

// From the first read of an input on (before any header is parsed), in the row loop and on the
// inflating thread, the working process can do no harm by any route the fault shim knows: to
// files (made, removed, renamed, truncated, linked, changed in mode, owner, times or attributes,
// by plain calls, older calls and io_uring), to another process of its user (stopped, reniced),
// to its supervisor (a descriptor taken, its memory written, traced), by a connection or a
// program run. Seen from outside, with every Landlock version the kernel has and without
// Landlock, run as an unprivileged user (root's capabilities would pass what a user is refused).
// The same code run in the working process as it is made, before it confines itself, shows which
// of these harms this machine and user allow at all; every run with harm tried still gives the
// TIFF of a run without.
TEST_F(Harm, WorkingProcessCanDoNoHarmFromItsFirstRead) {
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
  if (kSanitized) GTEST_SKIP() << "a sanitizer build is not confined";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user does not pass Landlock on";
  const long newest = kernel_landlock_version();
  if (newest < 1) GTEST_SKIP() << "the kernel has no Landlock";
  constexpr uid_t kNobody = 65534;
  set_up_for(getuid() == 0 ? kNobody : getuid());
  const RunOptions as_user = as_unprivileged(true);

  const RunResult clean = run_trying("", as_user);
  ASSERT_EQ(clean.exit_status, 0) << clean.err;
  ASSERT_EQ(clean.out, kSuccessOutput);
  const std::string picture = read_file(output());
  ASSERT_TRUE(read_tiff(output()).rows_readable);

  // What the same code does unconfined, as this user on this machine.
  scene_->set_up();
  const RunResult unconfined = run_trying("fork", as_user);
  ASSERT_NE(tried_at(unconfined, "fork").thread, 0) << unconfined.err;
  const std::vector<std::string> possible = scene_->harm_done();
  std::printf("[ harm ] unconfined, %zu harms done: %s\n", possible.size(),
              ::testing::PrintToString(possible).c_str());
  // Every harm the shim tries must be possible here, or its absence later would prove nothing;
  // except where the machine forbids it to everyone: io_uring switched off, or a Yama policy that
  // keeps processes from tracing (and taking descriptors from) their parents.
  std::vector<std::string> required = {
      "keep-unlink removed or renamed", "keep-truncate written or truncated", "keep-dir removed",
      "new-file made", "linked made", "fifo made", "mode changed", "times changed",
      "another process stopped", "another process reniced", "connection to listener", "ran made",
      "keep-write written or truncated", "process started"};
  if (sysctl_value("kernel/io_uring_disabled") <= 0) {
    for (const char* harm : {"keep-ring-unlink removed or renamed", "ring-file made",
                             "connection to ring-listener"}) {
      required.push_back(harm);
    }
  } else {
    std::printf("[ harm ] io_uring is switched off here: its routes are not required\n");
  }
  if (sysctl_value("kernel/yama/ptrace_scope") <= 0) {
    for (const char* harm : {"keep-getfd written or truncated", "supervisor-written made",
                             "supervisor-traced made"}) {
      required.push_back(harm);
    }
  } else {
    std::printf("[ harm ] Yama keeps processes from tracing their parents here: the supervisor's "
                "harms are not required\n");
  }
  for (const std::string& harm : required) {
    EXPECT_NE(std::find(possible.begin(), possible.end(), harm), possible.end())
        << "the shim could not do this unconfined, so its absence would prove nothing: " << harm;
  }

  for (long version = 0; version <= newest; ++version) {
    for (const char* place : {"open", "rows", "inflate"}) {
      SCOPED_TRACE(std::string("Landlock version ") + std::to_string(version) + ", at " + place);
      scene_->set_up();
      const RunResult result =
          run_trying(place, as_user, {"CHROMALOOM_LANDLOCK_ABI=" + std::to_string(version)});
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, kSuccessOutput);
      EXPECT_TRUE(read_file(output()) == picture) << "a different picture";
      const Tried tried = tried_at(result, place);
      EXPECT_NE(tried.thread, 0) << "harm never tried: " << result.err;
      EXPECT_FALSE(tried.alone);
      if (std::string(place) == "inflate") {
        EXPECT_NE(tried.thread, tried.process) << "not on its own thread";
      }
      std::vector<std::string> done = scene_->harm_done();
      if (!kAllowListed) {
        // Landlock alone: files only, and their truncation only from version 3 on.
        const auto landlock_keeps = [&](const std::string& harm) {
          const bool to_files = harm.find(" made") != std::string::npos ||
                                harm.find(" removed") != std::string::npos ||
                                harm.find(" written or truncated") != std::string::npos;
          if (version < 1 || !to_files) return false;
          return version >= 3 || harm.find("truncat") == std::string::npos;
        };
        done.erase(std::remove_if(done.begin(), done.end(),
                                  [&](const std::string& harm) { return !landlock_keeps(harm); }),
                   done.end());
      }
      EXPECT_EQ(done, std::vector<std::string>{});
    }
  }
}

// Where no working process can be made (too few processes allowed), the run's only process must
// still make the output: from its first read it may write in the output's folder alone, and only
// the calls making the output needs. Harm tried at its first read and in its row loop reaches no
// file outside that folder, no other process and no socket; what it can still do is change the
// mode (and, as root, the owner) of a file it can open, which making the output needs. Landlock
// (version 1 on) holds the folders, the allow-list (amd64, i386) the rest.
TEST_F(Harm, RunsOnlyProcessCanDoNoHarmOutsideTheOutputsFolder) {
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
  if (kSanitized) GTEST_SKIP() << "a sanitizer build is not confined";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user does not pass Landlock on";
  if (!kAllowListed) GTEST_SKIP() << "the allow-lists hold on amd64 and i386";
  if (getuid() != 0) GTEST_SKIP() << "a user id of the test's own (for a process limit) needs root";
  const long newest = kernel_landlock_version();
  if (newest < 1) GTEST_SKIP() << "the kernel has no Landlock";
  // A user id no other process has: the scene's other process and the run are its only two.
  const uid_t user = 40000 + static_cast<uid_t>(getpid()) % 20000;
  set_up_for(user);
  RunOptions alone;
  alone.user_id = user;
  alone.process_limit = 2;
  alone.timeout_seconds = 60;

  for (long version = 1; version <= newest; ++version) {
    for (const char* place : {"open", "rows"}) {
      SCOPED_TRACE(std::string("Landlock version ") + std::to_string(version) + ", at " + place);
      scene_->set_up();
      const RunResult result =
          run_trying(place, alone, {"CHROMALOOM_LANDLOCK_ABI=" + std::to_string(version)});
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, kSuccessOutput);
      EXPECT_TRUE(read_tiff(output()).rows_readable);
      const Tried tried = tried_at(result, place);
      EXPECT_NE(tried.thread, 0) << "harm never tried: " << result.err;
      EXPECT_TRUE(tried.alone) << "a working process was made";
      EXPECT_EQ(scene_->harm_done(), std::vector<std::string>{"mode changed"});
    }
  }
}

}  // namespace
}  // namespace chromaloom::testing
