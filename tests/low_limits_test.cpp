// Runs under limits a user or an administrator may set: too few processes and threads for the
// working process, the inflating threads, the band readers or the background writer, and too few
// descriptors. Each either gives the picture, byte for byte as without the limit, or ends with a
// message that names the cause; none leaves a new file behind or touches the previous output.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A user id of this test's own, which no other process on the machine has: the process limit
// then counts the run's processes and threads alone.
unsigned own_user_id() { return 40000 + static_cast<unsigned>(getpid()) % 20000; }

struct InputForm {
  const char* name;
  std::vector<std::string> files;  // red, green, blue, in the folder
};

class LowLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Planes big enough that their strips go through the background writer more than once.
    const long width = 300, height = 400;
    std::vector<double> pixels(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<double>(i * 7919 % 30000);
    }
    const PlaneSpec spec = plane(width, height, pixels, 16);
    const PlanePaths paths = write_planes(dir_.path(), spec, spec, spec);
    // gzip: the inflating threads; Rice tiles 50 x 40: the band readers side by side.
    for (const std::string& path : {paths.red, paths.green, paths.blue}) {
      write_file(path + ".gz", gzip(read_file(path)));
      Tiling tiling;
      tiling.width = 50;
      tiling.height = 40;
      compress_plane(path, path + ".fz", tiling);
    }
    chmod(dir_.path().c_str(), 0777);  // the run's user writes the output here
    // ... and runs this copy of the program (the build folder may be in root's home, out of reach).
    binary_ = dir_.file("chromaloom");
    write_file(binary_, read_file(CHROMALOOM_BINARY));
    chmod(binary_.c_str(), 0755);
    forms_ = {{"plain", {paths.red, paths.green, paths.blue}},
              {"gzip", {paths.red + ".gz", paths.green + ".gz", paths.blue + ".gz"}},
              {"tiles", {paths.red + ".fz[1]", paths.green + ".fz[1]", paths.blue + ".fz[1]"}}};
  }

  RunResult run(const InputForm& form, const std::string& output, const RunOptions& options) {
    std::vector<std::string> args = form.files;
    for (const char* ratio : {"1.3", "1", "1.63"}) args.push_back(ratio);
    args.push_back(output);
    return run_chromaloom(args, options);
  }

  bool skip_reason(std::string& why) const {
    if (kSanitized) why = "a sanitizer's runtime starts threads of its own";
    if (running_under_emulation()) why = "qemu-user starts threads of its own";
    if (getuid() != 0) why = "a user id of the test's own needs root";
    return !why.empty();
  }

  TempDir dir_;
  std::vector<InputForm> forms_;
  std::string binary_;
};

// With room for one task (no second process, no thread), two (a working process, no thread) and a
// few more (some threads, not all), every input form gives the picture it gives without a limit.
TEST_F(LowLimits, TooFewProcessesOrThreadsStillGiveThePicture) {
  CHROMALOOM_SKIP_ON_WINDOWS("process and descriptor limits (ulimit -u, -n) on the run's own user");
  std::string why;
  if (skip_reason(why)) GTEST_SKIP() << why;
  for (const InputForm& form : forms_) {
    const std::string expected_path = dir_.file(std::string("expected-") + form.name + ".tif");
    const RunResult unlimited = run(form, expected_path, {});
    ASSERT_EQ(unlimited.exit_status, 0) << unlimited.err;
    const std::string expected = read_file(expected_path);
    for (const long long tasks : {1, 2, 3, 4, 5}) {
      SCOPED_TRACE(std::string(form.name) + ", at most " + std::to_string(tasks) + " tasks");
      const std::string output = dir_.file("out.tif");
      write_file(output, "the previous picture");
      chmod(output.c_str(), 0666);
      const std::vector<std::string> before = dir_.names();
      RunOptions options;
      options.user_id = own_user_id();
      options.binary = binary_;
      options.process_limit = tasks;
      options.timeout_seconds = 60;
      const RunResult result = run(form, output, options);
      EXPECT_EQ(result.signal, 0) << result.err;
      EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
      EXPECT_EQ(result.out, kSuccessOutput);
      EXPECT_TRUE(read_file(output) == expected) << "a different picture";
      EXPECT_EQ(dir_.names(), before);
    }
  }
}

// Too few descriptors: the run either gives the picture or says why it could not, naming the cause
// (never a bare "NAME: "), and leaves no new file behind.
TEST_F(LowLimits, TooFewDescriptorsGiveThePictureOrNameTheCause) {
  CHROMALOOM_SKIP_ON_WINDOWS("process and descriptor limits (ulimit -u, -n) on the run's own user");
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user needs descriptors of its own";
  int pictures = 0;
  for (const InputForm& form : forms_) {
    for (long long descriptors = 3; descriptors <= 12; ++descriptors) {
      SCOPED_TRACE(std::string(form.name) + ", " + std::to_string(descriptors) + " descriptors");
      const std::string output = dir_.file("out.tif");
      write_file(output, "the previous picture");
      const std::vector<std::string> before = dir_.names();
      RunOptions options;
      options.open_files_limit = descriptors;
      options.timeout_seconds = 60;
      const RunResult result = run(form, output, options);
      EXPECT_EQ(result.signal, 0) << result.err;
      EXPECT_EQ(dir_.names(), before);
      if (result.exit_status == 0) {
        ++pictures;
        EXPECT_TRUE(read_tiff(output).rows_readable);
        continue;
      }
      EXPECT_EQ(read_file(output), "the previous picture");
      EXPECT_FALSE(result.err.empty()) << result.out;
      EXPECT_EQ(result.err.find(output + ": \n"), std::string::npos) << result.err;
    }
  }
  EXPECT_GT(pictures, 0) << "no limit tried was enough for a picture";
}

}  // namespace
}  // namespace chromaloom::testing
