// The supervisor believes nothing the working process says. A working process taken over (by a
// library preloaded into it, as a decoder a crafted file has taken over would be) that sends
// requests out of their order, of the wrong size, with descriptors along or with a false list of
// inputs, or that ends without the picture, never gets an input or the previous output changed, a
// run that hangs, or exit status 0; and once the picture is in place, the run has replaced the
// output whatever becomes of the working process. Each is seen from outside the run: the files,
// the exit status and the processes left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_readback.h"

namespace chromaloom::testing {
namespace {

const std::string kPrevious = "the previous picture, which a refused run must leave as it is";

// The processes whose environment holds `mark`, looked for a few seconds until none is left.
int processes_left(const std::string& mark) {
  int found = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    found = 0;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      const std::string environment = read_file(std::string("/proc/") + entry->d_name + "/environ");
      if (environment.find(mark) != std::string::npos) ++found;
    }
    if (proc != nullptr) closedir(proc);
    if (found == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return found;
}

class SupervisorTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
    std::vector<double> pixels(64 * 48);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i % 3000);
    const PlaneSpec spec = plane(64, 48, pixels, 16);
    ASSERT_EQ(mkdir(dir_.file("p").c_str(), 0755), 0);
    in_ = write_planes(dir_.file("p"), spec, spec, spec);
    green_ = read_file(in_.green);
    // The picture of these planes, from a run nobody lied in.
    const RunResult honest = run(dir_.file("honest.tif"), {});
    ASSERT_EQ(honest.exit_status, 0) << honest.err;
    picture_ = read_file(dir_.file("honest.tif"));
    write_file(out(), kPrevious);
  }

  std::string out() const { return dir_.file("rgb.tif"); }

  RunResult run(const std::string& output, const std::vector<std::string>& environment) {
    RunOptions options;
    options.timeout_seconds = 60;  // a hang shows as SIGALRM
    options.environment = environment;
    if (!environment.empty()) {
      options.environment.push_back("LD_PRELOAD=" CHROMALOOM_FAULT_SHIM);
      options.environment.push_back(mark());
    }
    return run_chromaloom({in_.red, in_.green, in_.blue, "1.3", "1", "1.63", output}, options);
  }

  // What a run's processes carry in their environment, so that any left can be found.
  std::string mark() const {
    return "CHROMALOOM_TEST_MARK=" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  TempDir dir_;
  PlanePaths in_;
  std::string green_, picture_;
};

struct Lie {
  const char* script;   // CHROMALOOM_LIE
  int status;           // the run's exit status
  std::string printed;  // its standard output
};

// Requests that break the rules, in every order that may not come, and ends without the picture.
const Lie kLies[] = {
    // The link's other end sent back to the supervisor, which then never saw the link end.
    {"prepare+2fd;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"prepare+fd+fd;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"prepare+fd;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"prepare commit+fd;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    // Sizes and fields no request has.
    {"prepare+short;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"prepare+long;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"prepare+count;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"prepare+status;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"kind=0;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"kind=9;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    // Out of their order: the output opened in place where a new file was made, a commit before
    // anything was made, each step twice.
    {"prepare open;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"open;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"commit;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"prepare prepare;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    // Success claimed without the picture in place.
    {";exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    {"prepare;exit=0", kBrokenRulesStatus, kOpening + kBrokenRulesLine},
    // A failure of its own, or a death, is the run's.
    {"prepare;exit=7", 7, kOpening},
    {"prepare;kill", kMinusOne, kOpening + kCrashLine},
};

TEST_F(SupervisorTrust, ALyingWorkingProcessChangesNoFileAndGetsNoSuccess) {
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
  for (const Lie& lie : kLies) {
    SCOPED_TRACE(lie.script);
    const std::vector<std::string> before = dir_.names();
    const RunResult result = run(out(), {std::string("CHROMALOOM_LIE=") + lie.script});
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exit_status, lie.status) << result.err;
    EXPECT_EQ(result.out, lie.printed);
    EXPECT_EQ(read_file(out()), kPrevious);
    EXPECT_EQ(read_file(in_.green), green_);
    EXPECT_EQ(dir_.names(), before);  // no new file left beside the output
    EXPECT_EQ(processes_left(mark()), 0);
  }
}

// The output named through a symbolic link to an input (planted in a shared folder): whatever
// list of inputs the working process sends, and whatever it asks, the input stays.
TEST_F(SupervisorTrust, AnInputBehindTheOutputsLinkStaysWhateverTheWorkingProcessSays) {
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
  const std::string link = dir_.file("o.tif");
  ASSERT_EQ(symlink("p/green.fits", link.c_str()), 0);
  const std::vector<std::string> before = names_in(dir_.file("p"));
  for (const char* script :
       {"prepare commit=0;exit=0", "prepare open commit=0;exit=0", "prepare;exit=0", "go"}) {
    SCOPED_TRACE(script);
    const RunResult result = run(link, {std::string("CHROMALOOM_LIE=") + script});
    EXPECT_NE(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(in_.green), green_);
    EXPECT_EQ(names_in(dir_.file("p")), before);
  }
}

// Killed just after it asked for the put, before any answer (as the out-of-memory killer might):
// the picture is in place, and the run, which has replaced the output, ends with the status the
// commit carried rather than as a crash.
TEST_F(SupervisorTrust, ADeathAfterTheCommitKeepsThePictureAndTheRunsStatus) {
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
  const std::vector<std::string> before = dir_.names();
  const RunResult result = run(out(), {"CHROMALOOM_DIE_AFTER_COMMIT=1"});
  EXPECT_EQ(result.signal, 0) << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kSuccessOutput);
  EXPECT_EQ(read_file(out()), picture_);
  EXPECT_EQ(dir_.names(), before);
}

}  // namespace
}  // namespace chromaloom::testing
