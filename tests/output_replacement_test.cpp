// The output is made whole in a new file beside it and only then put in its place: a run that
// fails, however it fails, leaves the previous output as it was and no new file behind, and a run
// that reports success has the whole picture in place, whatever shares its standard output or its
// output name.
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_readback.h"

namespace chromaloom::testing {
namespace {

std::vector<double> ramp(std::size_t count, std::size_t period) {
  std::vector<double> pixels(count);
  for (std::size_t i = 0; i < count; ++i) pixels[i] = static_cast<double>((i * 7) % period);
  return pixels;
}

class Replacement : public ::testing::Test {
 protected:
  void SetUp() override {
    const PlaneSpec spec = plane(100, 40, ramp(4000, 3000), 16);
    in_ = write_planes(dir_.path(), spec, spec, spec);
    const RunResult first = run({});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    picture_ = read_file(out());
    ASSERT_TRUE(read_tiff(out()).rows_readable);
    unlink(out().c_str());
    names_before_ = dir_.names();
  }

  std::string out() const { return dir_.file("rgb.tif"); }
  RunResult run(const RunOptions& options, const std::string& output = "") {
    return run_chromaloom({in_.red, in_.green, in_.blue, "1.3", "1", "1.63",
                           output.empty() ? out() : output},
                          options);
  }
  // The folder holds what it held before, plus the output when there is one: no new file left.
  void expect_no_new_file_left(bool with_output) const {
    std::vector<std::string> expected = names_before_;
    if (with_output) expected.push_back("rgb.tif");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_.names(), expected);
  }

  TempDir dir_;
  PlanePaths in_;
  std::string picture_;
  std::vector<std::string> names_before_;
};

mode_t mode_of(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(Replacement, KeepsPermissionsLinksAndNothingElse) {
  CHROMALOOM_SKIP_ON_WINDOWS("Unix permission bits");
  // A new output gets 0666 less the umask; an existing one keeps its permission bits.
  const mode_t mask = umask(0);
  umask(mask);
  for (const mode_t previous : {0u, 0640u, 0600u, 0664u}) {
    SCOPED_TRACE(previous);
    if (previous != 0) {
      write_file(out(), "previous picture");
      chmod(out().c_str(), previous);
    }
    const RunResult result = run({});
    EXPECT_EQ(result.out, kSuccessOutput);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(read_file(out()) == picture_) << "not the picture";
    EXPECT_EQ(mode_of(out()), previous != 0 ? previous : 0666 & ~mask);
    expect_no_new_file_left(true);
    unlink(out().c_str());
  }

  // A hard link to the previous output keeps the previous picture: a new file takes the name.
  write_file(out(), "previous picture");
  const std::string other_name = dir_.file("other-name.tif");
  ASSERT_EQ(link(out().c_str(), other_name.c_str()), 0);
  EXPECT_EQ(run({}).exit_status, 0);
  EXPECT_TRUE(read_file(out()) == picture_) << "not the picture";
  EXPECT_EQ(read_file(other_name), "previous picture");
  unlink(other_name.c_str());
  unlink(out().c_str());

  // A symbolic link, dangling or not, keeps pointing at the picture, made in the target's folder.
  ASSERT_EQ(mkdir(dir_.file("pictures").c_str(), 0755), 0);
  ASSERT_EQ(symlink("pictures/final.tif", out().c_str()), 0);
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(run({}).exit_status, 0);
    struct stat link_info;
    ASSERT_EQ(lstat(out().c_str(), &link_info), 0);
    EXPECT_TRUE(S_ISLNK(link_info.st_mode));
    EXPECT_TRUE(read_file(dir_.file("pictures/final.tif")) == picture_) << "not the picture";
  }
}

// Every way a run can fail once the new file exists: each keeps the previous output byte for byte,
// or leaves none where there was none, and removes the new file.
// A symbolic link named as the output is followed as the kernel follows links where
// fs.protected_symlinks is set, whatever this machine's setting: in a sticky, world-writable
// folder (a shared /tmp) only a link of the user's own or of the folder's owner. Another user's
// link planted there (to a file the user running chromaloom, root here, may write) is refused
// with the reason, and the file it points at stays.
TEST_F(Replacement, LinksInSharedFoldersAreFollowedAsTheKernelWould) {
  CHROMALOOM_SKIP_ON_WINDOWS("Linux's rule for links in shared folders");
  if (getuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner, link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a sticky shared folder", 01777, 0, kOther, false},
      {"the user's own link there", 01777, 0, 0, true},
      {"the folder owner's link there", 01777, kOther, kOther, true},
      {"another user's link in a folder without the sticky bit", 0777, 0, kOther, true},
      {"another user's link in a sticky folder others may not write", 01775, 0, kOther, true},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string shared = dir_.file("shared"), victim = dir_.file("precious.dat");
    write_file(victim, "precious");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), test_case.folder_mode), 0);
    ASSERT_EQ(chown(shared.c_str(), test_case.folder_owner, test_case.folder_owner), 0);
    const std::string link = shared + "/o.tif";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), test_case.link_owner, test_case.link_owner), 0);
    // Also through a path whose folder is reached by a link of its own.
    for (const std::string& output : {link, dir_.file("via") + "/o.tif"}) {
      write_file(victim, "precious");
      unlink(dir_.file("via").c_str());
      ASSERT_EQ(symlink(shared.c_str(), dir_.file("via").c_str()), 0);
      const RunResult result = run({}, output);
      if (test_case.followed) {
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(read_file(victim), picture_);
      } else {
        EXPECT_EQ(result.exit_status, kMinusOne);
        EXPECT_EQ(result.out, kCannotCreate);
        EXPECT_NE(result.err.find("shared folder"), std::string::npos) << result.err;
        EXPECT_EQ(read_file(victim), "precious");
        EXPECT_EQ(names_in(shared), std::vector<std::string>{"o.tif"});
      }
    }
    unlink(dir_.file("via").c_str());
    std::filesystem::remove_all(shared);
    unlink(victim.c_str());
  }
}

TEST_F(Replacement, FailuresLeaveThePreviousOutputAndNoNewFile) {
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
  struct Case {
    const char* what;
    RunOptions options;
    int exit_status;  // -1: ended by `signal`
    int signal;
    const char* on_standard_error;
    bool preloads;
  };
  const auto with = [](std::vector<std::string> environment) {
    RunOptions options;
    options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM};
    options.environment.insert(options.environment.end(), environment.begin(), environment.end());
    return options;
  };
  const std::vector<Case> cases = {
      {"close() fails (a quota)", with({"CHROMALOOM_FAIL_CLOSE=rgb.tif"}), kMinusOne, 0,
       "Disk quota exceeded", true},
      {"SIGINT mid-run", with({"CHROMALOOM_SIGNAL_AT_WRITE=" + std::to_string(SIGINT)}), -1,
       SIGINT, "", true},
      {"SIGTERM mid-run", with({"CHROMALOOM_SIGNAL_AT_WRITE=" + std::to_string(SIGTERM)}), -1,
       SIGTERM, "", true},
      {"SIGHUP mid-run", with({"CHROMALOOM_SIGNAL_AT_WRITE=" + std::to_string(SIGHUP)}), -1,
       SIGHUP, "", true},
      {"a file size limit (ulimit -f)", with_file_size_limit(10000), kMinusOne, 0,
       "File too large", false},
  };
  for (const Case& c : cases) {
    if (c.preloads && kSanitized) continue;  // the plain build runs these
    for (const bool previous : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (previous ? ", replacing an output" : ", a new output"));
      if (previous) write_file(out(), "previous picture");
      const RunResult result = run(c.options);
      EXPECT_EQ(result.out, kSuccessOutput);
      EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
      EXPECT_EQ(result.signal, c.signal);
      EXPECT_NE(result.err.find(c.on_standard_error), std::string::npos) << result.err;
      EXPECT_TRUE(read_file(out()) == (previous ? "previous picture" : "<missing>"))
          << "the previous output was not kept as it was";
      expect_no_new_file_left(previous);
      unlink(out().c_str());
    }
  }
}

TEST_F(Replacement, SignalsIgnoredAtTheStartStayIgnored) {
  CHROMALOOM_SKIP_ON_WINDOWS("Linux signals");
  if (kSanitized) GTEST_SKIP() << "preloading needs the plain build; it runs this";
  // As under nohup: the hang-up the program was told to ignore does not end it.
  RunOptions options;
  options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM,
                         "CHROMALOOM_SIGNAL_AT_WRITE=" + std::to_string(SIGHUP)};
  signal(SIGHUP, SIG_IGN);
  const RunResult result = run(options);
  signal(SIGHUP, SIG_DFL);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(read_file(out()) == picture_) << "not the picture";
}

TEST_F(Replacement, StandardOutputCannotSpoilThePicture) {
  // `chromaloom ... rgb.tif > rgb.tif`: the progress lines go to the file the shell opened, which
  // the picture replaces.
  RunOptions into_output;
  into_output.stdout_path = out();
  RunResult result = run(into_output);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(read_file(out()) == picture_) << "not the picture";

  // The output named /dev/stdout, standard output being a file: the picture lands in that file.
  // (Windows has no such name.)
  if (!running_windows_build()) {
    unlink(out().c_str());
    result = run(into_output, "/dev/stdout");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(read_file(out()) == picture_) << "not the picture";
  }

  // A reader that has gone changes neither the picture nor the exit status.
  unlink(out().c_str());
  RunOptions reader_gone;
  reader_gone.stdout_reader_gone = true;
  result = run(reader_gone);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(read_file(out()) == picture_) << "not the picture";
}

// Two runs writing the same output at once: both succeed, and the output is one whole picture,
// the one put in place last.
// Every page of the new picture is on its way to the disk (none still only dirty in memory) when
// it takes the output's place, new or replaced, so that a crash just after cannot leave an empty
// file where a picture was. The kernel tells (cachestat, Linux 6.5 and later); elsewhere skipped.
TEST_F(Replacement, NoPageOfThePictureIsLeftDirtyAtTheSwap) {
  CHROMALOOM_SKIP_ON_WINDOWS("Linux's page cache (/proc/self/... and mincore)");
  if (kSanitized) GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
  struct statfs folder;
  ASSERT_EQ(statfs(dir_.path().c_str(), &folder), 0);
  if (folder.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a tmpfs folder never writes to a disk";
  const PlaneSpec spec = plane(2000, 700, ramp(2000 * 700, 30000), 16);
  ASSERT_EQ(mkdir(dir_.file("large").c_str(), 0755), 0);
  const PlanePaths large = write_planes(dir_.file("large"), spec, spec, spec);
  RunOptions options;
  options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM, "CHROMALOOM_DIRTY_AT_SWAP=1"};
  for (const char* output : {"new", "replaced"}) {
    SCOPED_TRACE(output);
    const RunResult result = run_chromaloom(
        {large.red, large.green, large.blue, "1.3", "1", "1.63", out()}, options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string report = "chromaloom-shim: dirty pages at the swap: ";
    const std::size_t at = result.err.find(report);
    ASSERT_NE(at, std::string::npos) << result.err;
    const std::string count = result.err.substr(at + report.size(), result.err.find('\n', at) -
                                                                          at - report.size());
    if (count == "unknown") GTEST_SKIP() << "the kernel cannot tell (no cachestat)";
    EXPECT_EQ(count, "0");
  }
}

TEST(ConcurrentRuns, LeaveOneWholePicture) {
  TempDir dir;
  const long width = 1500, height = 1000;
  const PlaneSpec a = plane(width, height, ramp(width * height, 60000), 32);
  const PlaneSpec b = plane(width, height, ramp(width * height, 50000), 32);
  std::string pictures[2];
  PlanePaths inputs[2];
  for (int i = 0; i < 2; ++i) {
    const std::string folder = dir.file(i == 0 ? "a" : "b");
    mkdir(folder.c_str(), 0755);
    inputs[i] = write_planes(folder, i == 0 ? a : b, i == 0 ? a : b, i == 0 ? a : b);
    const RunResult alone = run_chromaloom(
        {inputs[i].red, inputs[i].green, inputs[i].blue, "1", "1", "1", folder + "/alone.tif"});
    ASSERT_EQ(alone.exit_status, 0) << alone.err;
    pictures[i] = read_file(folder + "/alone.tif");
  }
  ASSERT_NE(pictures[0], pictures[1]);
  const std::string out = dir.file("rgb.tif");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::future<RunResult> runs[2];
    for (int i = 0; i < 2; ++i) {
      runs[i] = std::async(std::launch::async, [&, i] {
        return run_chromaloom(
            {inputs[i].red, inputs[i].green, inputs[i].blue, "1", "1", "1", out});
      });
    }
    for (auto& run : runs) {
      const RunResult ended = run.get();
      EXPECT_EQ(ended.exit_status, 0) << ended.err;
    }
    const std::string result = read_file(out);
    EXPECT_TRUE(result == pictures[0] || result == pictures[1]) << "neither picture";
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a", "b", "rgb.tif"}));
  }
}

}  // namespace
}  // namespace chromaloom::testing
