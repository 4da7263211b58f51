// Input names mean what they mean to the user who typed them: /proc/self/fd/N, /dev/fd/N and
// /dev/stdin name the descriptors the run was started with, never one chromaloom opened itself;
// a FIFO, a pipe or a process substitution is opened once and read once, whichever of writer and
// reader comes first, and gives the picture of the same bytes in a file.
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

namespace chromaloom::testing {
namespace {

class InputNames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<double> pixels(64 * 48);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i % 3000);
    std::vector<double> other(pixels.rbegin(), pixels.rend());
    in_ = write_planes(dir_.path(), plane(64, 48, pixels, 16), plane(64, 48, other, -32),
                       plane(64, 48, pixels, 16));
    const RunResult reference = run({in_.red, in_.green, in_.blue});
    ASSERT_EQ(reference.exit_status, 0) << reference.err;
    picture_ = read_file(out());
    unlink(out().c_str());
  }

  std::string out() const { return dir_.file("rgb.tif"); }

  RunResult run(const std::vector<std::string>& planes, RunOptions options = {}) {
    options.timeout_seconds = 30;  // a run that hangs shows as SIGALRM
    return run_chromaloom({planes[0], planes[1], planes[2], "1.3", "1", "1.63", out()}, options);
  }

  // Runs chromaloom from a shell, its planes given as `planes` (shell words).
  RunResult run_in_shell(const std::string& script, long long address_space_limit = -1) {
    RunOptions options;
    options.timeout_seconds = 30;
    options.working_directory = dir_.path();
    options.address_space_limit = address_space_limit;
    return run_program({"/bin/bash", "-c", script}, options);
  }
  std::string command(const std::string& planes) const {
    return "'" + program_under_test() + "' " + planes + " 1.3 1 1.63 rgb.tif";
  }

  TempDir dir_;
  PlanePaths in_;
  std::string picture_;
};

// A descriptor the run was not started with is no file of the user's: no such file (104), in
// every position and spelling, whatever the run itself has opened under that number by then.
TEST_F(InputNames, DescriptorsTheRunWasNotStartedWithAreNoFiles) {
  CHROMALOOM_SKIP_ON_WINDOWS("names of descriptors (/dev/fd/N), which Windows has not");
  const std::string link = dir_.file("to-fd-3");
  ASSERT_EQ(symlink("/proc/self/fd/3", link.c_str()), 0);
  for (const std::string& name : std::vector<std::string>{
           "/proc/self/fd/3", "/proc/self/fd/5", "/dev/fd/4", "/proc/thread-self/fd/3", link}) {
    for (int position = 0; position < 3; ++position) {
      SCOPED_TRACE(name + " as plane " + std::to_string(position));
      std::vector<std::string> planes = {in_.red, in_.green, in_.blue};
      planes[position] = name;
      const RunResult result = run(planes);
      EXPECT_EQ(result.exit_status, kFileNotOpened) << result.err;
      EXPECT_EQ(result.out, kOpening);
      EXPECT_NE(result.err.find("chromaloom was not started with this descriptor"),
                std::string::npos)
          << result.err;
      EXPECT_FALSE(file_exists(out()));
    }
  }
  // Standard input closed at the start: /dev/stdin names nothing of the user's either.
  RunOptions closed;
  closed.closed_descriptors = {0};
  const RunResult result = run({"/dev/stdin", in_.green, in_.blue}, closed);
  EXPECT_EQ(result.exit_status, kFileNotOpened) << result.err;
}

// A descriptor handed over by the caller is read as the caller meant it, by every spelling.
TEST_F(InputNames, DescriptorsHandedOverAreRead) {
  CHROMALOOM_SKIP_ON_WINDOWS("names of descriptors (/dev/fd/N), which Windows has not");
  for (const char* name : {"/dev/stdin", "/proc/self/fd/0", "/dev/fd/0"}) {
    SCOPED_TRACE(name);
    RunOptions options;
    options.stdin_path = in_.red;
    const RunResult result = run({name, in_.green, in_.blue}, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(out()), picture_);
    unlink(out().c_str());
  }
}

// Pipes, FIFOs and process substitutions, plain and packed, in any position: opened once, read
// once, whichever comes first, the writer or the reader.
TEST_F(InputNames, PipesAndFifosAreReadOnceWhicheverComesFirst) {
  CHROMALOOM_SKIP_ON_WINDOWS("FIFOs, which Windows has not");
  ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  // Packed copies made here: a fresh machine need not have the compressors' programs.
  write_file(dir_.file("red.gz"), gzip(read_file(in_.red)));
  write_file(dir_.file("blue.gz"), gzip(read_file(in_.blue)));
  write_file(dir_.file("red.bz2"), bzip2(read_file(in_.red)));
  const std::string red = "'" + in_.red + "'", green = "'" + in_.green + "'",
                    blue = "'" + in_.blue + "'";
  const std::string scripts[] = {
      // The writer waits in its open before the reader comes.
      "cat red.gz > fifo & sleep 0.3; " + command("fifo " + green + " " + blue),
      // The reader waits in its open before the writer comes.
      "(sleep 0.3; cat " + green + " > fifo) & " + command(red + " fifo " + blue),
      command("<(cat " + red + ") " + green + " <(cat blue.gz)"),
      command("<(cat red.bz2) <(cat " + green + ") <(cat " + blue + ")"),
      "cat " + red + " | " + command("/dev/stdin " + green + " " + blue),
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    const RunResult result = run_in_shell(script);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, kSuccessOutput);
    EXPECT_EQ(read_file(out()), picture_);
    unlink(out().c_str());
  }
}

// What is held in memory is held within one bound for every input together: under a 512 MiB
// limit, a plane with 300 MB after its data is held, alone or with plain planes; two are not.
TEST_F(InputNames, InputsHeldInMemoryShareOneBound) {
  CHROMALOOM_SKIP_ON_WINDOWS("an address-space limit (ulimit -v), under which wine cannot start");
  if (kSanitized) GTEST_SKIP() << "a sanitizer build does not bound its memory";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user ignores address-space limits";
  const auto padded = [](const std::string& plane) {
    return "<(cat '" + plane + "'; head -c 300000000 /dev/zero)";
  };
  const std::string green = " '" + in_.green + "' ";
  const RunResult one =
      run_in_shell(command(padded(in_.red) + green + "'" + in_.blue + "'"), 512LL << 20);
  EXPECT_EQ(one.exit_status, 0) << one.err;
  unlink(out().c_str());
  const RunResult two =
      run_in_shell(command(padded(in_.red) + green + padded(in_.blue)), 512LL << 20);
  EXPECT_EQ(two.exit_status, kFileNotOpened) << two.err;
  EXPECT_NE(two.err.find("is larger than the memory this run may use"), std::string::npos)
      << two.err;
  EXPECT_FALSE(file_exists(out()));
}

}  // namespace
}  // namespace chromaloom::testing
