// What only the Windows build has, run from the Linux side on chromaloom.exe under wine
// (scripts/windows/test): the exit code whole, an output held open by a viewer, and Ctrl-C.
// A working process lying on its link, through a build made for it. (A crash of the working
// process is Containment's, which runs on both.)
// chromaloom-test-helper.exe runs the program and says its exit
// code in full (wine gives a Linux parent only the low 8 bits).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/packing.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_readback.h"

namespace chromaloom::testing {
namespace {

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class WindowsBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_windows_build() || from_environment("CHROMALOOM_WINDOWS_HELPER").empty()) {
      GTEST_SKIP() << "needs chromaloom.exe under wine and its helper (scripts/windows/test)";
    }
    std::vector<double> pixels(64 * 48);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i % 3000);
    const PlaneSpec spec = plane(64, 48, pixels, 16);
    in_ = write_planes(dir_.path(), spec, spec, spec);
    // The picture as the Linux build makes it.
    ASSERT_EQ(run_program({CHROMALOOM_BINARY, in_.red, in_.green, in_.blue, "1.3", "1", "1.63",
                           dir_.file("linux.tif")}).exit_status, 0);
    picture_ = read_file(dir_.file("linux.tif"));
  }

  // chromaloom.exe run by the helper (its options first); the exit code it passed, in full.
  struct Run {
    RunResult result;
    unsigned long long exit_code = ~0ULL;
  };
  Run run_exe(const std::vector<std::string>& helper_options, std::vector<std::string> args) {
    std::vector<std::string> argv = {"wine", from_environment("CHROMALOOM_WINDOWS_HELPER")};
    argv.insert(argv.end(), helper_options.begin(), helper_options.end());
    argv.push_back(from_environment("CHROMALOOM_EXE"));
    argv.insert(argv.end(), args.begin(), args.end());
    Run run;
    run.result = run_program(with_path(argv), in_directory(dir_.path()));
    run.exit_code = exit_code_in(run.result.err);
    return run;
  }
  // The whole exit code the helper says last on standard error.
  static unsigned long long exit_code_in(const std::string& err) {
    const std::size_t at = err.rfind("exit code: ");
    return at == std::string::npos ? ~0ULL : std::strtoull(err.c_str() + at + 11, nullptr, 10);
  }
  // run_program takes a path, not a name looked up in PATH.
  static std::vector<std::string> with_path(std::vector<std::string> argv) {
    argv[0] = "/usr/bin/wine";
    return argv;
  }
  std::vector<std::string> args(const std::string& red, const std::string& out = "rgb.tif") const {
    return {red, in_.green, in_.blue, "1.3", "1", "1.63", out};
  }

  TempDir dir_;
  PlanePaths in_;
  std::string picture_;
};

// The exit code is the value the program passed to exit, all 32 bits of it: CFITSIO's 414 stays
// 414 (Linux shows 158), chromaloom's -1 is 4294967295 (Linux shows 255).
TEST_F(WindowsBuild, ExitCodesAreTheValuesPassed) {
  write_file(dir_.file("cut.fits.gz"), gzip(read_file(in_.red)).substr(0, 2000));
  PlaneSpec wider = plane(65, 48, std::vector<double>(65 * 48, 100), 16);
  write_plane(dir_.file("wider.fits"), wider);
  struct Case {
    const char* what;
    std::string red;
    unsigned long long code;
  };
  for (const Case& c : {Case{"success", in_.red, 0}, Case{"a cut gzip plane", dir_.file("cut.fits.gz"), 414},
                        Case{"planes of unequal sizes", dir_.file("wider.fits"), 4294967295ULL}}) {
    SCOPED_TRACE(c.what);
    const Run run = run_exe({}, args(c.red));
    EXPECT_EQ(run.exit_code, c.code) << run.result.err;
    EXPECT_EQ(run.result.exit_status, static_cast<int>(c.code % 256));
    if (c.code == 0) {
      EXPECT_TRUE(read_file(dir_.file("rgb.tif")) == picture_) << "not the picture";
    }
  }
}

// An output a viewer holds open (shared for reading only) cannot be replaced: the run says so with
// a status of its own before reading a row (where Linux says it cannot create the TIFF), and the viewer's picture stays, with no new file.
TEST_F(WindowsBuild, AnOutputHeldOpenByAViewerGetsItsOwnStatus) {
  write_file(dir_.file("rgb.tif"), "the picture in the viewer");
  const std::vector<std::string> before = dir_.names();
  const Run run = run_exe({"--hold", "rgb.tif"}, args(in_.red));
  EXPECT_EQ(run.result.out, kSuccessOutput + "Error: the output file is open in another program\n");
  EXPECT_EQ(run.exit_code, 4U) << run.result.err;
  EXPECT_NE(run.result.err.find("rgb.tif"), std::string::npos) << run.result.err;
  EXPECT_TRUE(read_file(dir_.file("rgb.tif")) == "the picture in the viewer");
  EXPECT_EQ(dir_.names(), before);
  // Closed, the same command replaces it.
  const Run again = run_exe({}, args(in_.red));
  EXPECT_EQ(again.exit_code, 0U) << again.result.err;
  EXPECT_TRUE(read_file(dir_.file("rgb.tif")) == picture_);
}

// Ctrl-C while the rows are written (wine hands a console program its SIGINT as Ctrl-C): the new
// file is removed, the previous output stays, and the run ends as Windows ends a program by it
// (STATUS_CONTROL_C_EXIT, 0xC000013A: wine shows its low byte, 58).
TEST_F(WindowsBuild, CtrlCRemovesTheNewFile) {
  // bzip2 streams take seconds to inflate: the event lands in the rows.
  std::vector<double> pixels(3000 * 3000);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>((i * 7919) % 30000);
  write_plane(dir_.file("big.fits"), plane(3000, 3000, pixels, 16));
  write_file(dir_.file("big.fits.bz2"), bzip2(read_file(dir_.file("big.fits")), 1, 1));
  write_file(dir_.file("rgb.tif"), "previous picture");
  const std::vector<std::string> before = dir_.names();
  const std::string script =
      "wine \"$CHROMALOOM_EXE\" big.fits.bz2 big.fits.bz2 big.fits.bz2 1.3 1 1.63 rgb.tif "
      ">log 2>err & pid=$!\n"
      "until grep -q 'Setting up TIFF' log; do sleep 0.05; done\n"
      "sleep 0.3; kill -INT $pid; wait $pid; echo \"status $?\"; cat log\n";
  RunOptions options = in_directory(dir_.path());
  options.timeout_seconds = 120;
  const RunResult run = run_program({"/bin/sh", "-c", script}, options);
  EXPECT_EQ(run.out, "status 58\n" + kSuccessOutput) << run.err;
  unlink(dir_.file("log").c_str());
  unlink(dir_.file("err").c_str());
  EXPECT_TRUE(read_file(dir_.file("rgb.tif")) == "previous picture") << "the output was replaced";
  EXPECT_EQ(dir_.names(), before) << "the new file was left";
}

// Names in any script, on any system's code page: the program declares UTF-8 its code page, so
// CFITSIO opens a Greek name through the C runtime where the code page would be Western European.
// (Wine takes the names from the locale: C.UTF-8 here.)
TEST_F(WindowsBuild, NamesInAnyScriptAreOpened) {
  const std::string folder = dir_.file("\xce\xbd\xcf\x8d\xcf\x87\xcf\x84\xce\xb1");  // "night" in Greek
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::vector<std::string> planes = {folder + "/\xce\xba\xcf\x8c\xce\xba\xce\xba\xce\xb9\xce\xbd\xce\xbf.fits",
                                           folder + "/\xcf\x80\xcf\x81\xce\xac\xcf\x83\xce\xb9\xce\xbd\xce\xbf.fits",
                                           folder + "/\xce\xbc\xcf\x80\xce\xbb\xce\xad.fits"};
  write_file(planes[0], read_file(in_.red));
  write_file(planes[1], read_file(in_.green));
  write_file(planes[2], read_file(in_.blue));
  const std::string out = folder + "/\xcf\x87\xcf\x81\xcf\x8e\xce\xbc\xce\xb1.tif";
  RunOptions options = in_directory(dir_.path());
  options.environment = {"LC_ALL=C.UTF-8"};
  const RunResult run = run_program({"/usr/bin/wine", from_environment("CHROMALOOM_EXE"), planes[0],
                                     planes[1], planes[2], "1.3", "1", "1.63", out},
                                    options);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, kSuccessOutput);
  EXPECT_TRUE(read_file(out) == picture_) << "not the picture";
}

// A working process that lies on its link (chromaloom-lying.exe: its first request replaced by
// what CHROMALOOM_LIE names) is believed in nothing: the run ends with status 3 and its line, the
// previous output as it was, no new file.
TEST_F(WindowsBuild, TheSupervisorBelievesNothingOnTheLink) {
  const std::string lying = from_environment("CHROMALOOM_LYING_EXE");
  if (lying.empty()) GTEST_SKIP() << "needs chromaloom-lying.exe (scripts/windows/test)";
  write_file(dir_.file("rgb.tif"), "previous picture");
  const std::vector<std::string> before = dir_.names();
  struct Lie {
    const char* name;
    const char* why;  // as the supervisor says it on standard error
  };
  for (const Lie& lie : {Lie{"handle", "a request came with 1 descriptors"},
                         Lie{"short", "a request came with more than a request"},
                         Lie{"long", "a request came with more than a request"},
                         Lie{"commit", "request 3 where it may not come"}}) {
    SCOPED_TRACE(lie.name);
    std::vector<std::string> argv = {"/usr/bin/wine", from_environment("CHROMALOOM_WINDOWS_HELPER"),
                                     lying};
    for (const std::string& arg : args(in_.red)) argv.push_back(arg);
    RunOptions options = in_directory(dir_.path());
    options.environment = {std::string("CHROMALOOM_LIE=") + lie.name};
    const RunResult result = run_program(argv, options);
    EXPECT_EQ(result.out, kOpening + "Error: the reading process broke the rules of the run\n");
    EXPECT_NE(result.err.find(std::string("broke the rules: ") + lie.why), std::string::npos)
        << result.err;
    EXPECT_EQ(exit_code_in(result.err), 3U) << result.err;
    EXPECT_TRUE(read_file(dir_.file("rgb.tif")) == "previous picture");
    EXPECT_EQ(dir_.names(), before) << "a new file was left";
  }
}

}  // namespace
}  // namespace chromaloom::testing
