// Headers crafted to make CFITSIO corrupt its memory or divide by zero while it opens a plane,
// wherever CFITSIO reads them: on the way to the selected image, after it when a filter copies
// the whole file, in gzip, bzip2 and standard input alike. Each must be refused before CFITSIO
// sees it, with the output untouched; look-alikes that CFITSIO reads safely must keep working.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/crafted_headers.h"
#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/packing.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_readback.h"

namespace chromaloom::testing {
namespace {

// A file of `size` zero bytes that takes no disk.
int truncate_to(const std::string& path, long long size) {
  write_file(path, "");
  return truncate(path.c_str(), size);
}

// Runs with the crafted plane as red (or as the plane `plane`), the plain plane for the others,
// and an output that holds "precious".
struct Outcome {
  RunResult run;
  std::string output;
};

Outcome run_with(TempDir& dir, const std::string& crafted_name, int plane = 0,
                 const RunOptions& options = {}) {
  write_file(dir.file("plain.fits"), plain_plane());
  write_file(dir.file("out.tif"), "precious");
  std::vector<std::string> args(3, dir.file("plain.fits"));
  args[static_cast<std::size_t>(plane)] = crafted_name;
  for (const char* ratio : {"1", "1", "1"}) args.push_back(ratio);
  args.push_back(dir.file("out.tif"));
  Outcome outcome{run_chromaloom(args, options), ""};
  outcome.output = read_file(dir.file("out.tif"));
  return outcome;
}

// `file`: the file the report must name ("" where CFITSIO refuses it itself, naming none).
void expect_refused(const Outcome& outcome, int status, const std::string& report,
                    const std::string& file) {
  EXPECT_EQ(outcome.run.signal, 0);
  EXPECT_EQ(outcome.run.out, kOpening);
  EXPECT_EQ(outcome.run.exit_status, status) << outcome.run.err;
  EXPECT_NE(outcome.run.err.find(report), std::string::npos) << outcome.run.err;
  if (!file.empty()) {
    EXPECT_NE(outcome.run.err.find(file), std::string::npos) << outcome.run.err;
  }
  EXPECT_TRUE(outcome.output == "precious") << "the output was replaced";
}

void expect_works(const Outcome& outcome) {
  EXPECT_EQ(outcome.run.signal, 0);
  EXPECT_EQ(outcome.run.out, kSuccessOutput);
  EXPECT_EQ(outcome.run.exit_status, 0) << outcome.run.err;
}

class CraftedHeaders : public ::testing::TestWithParam<CraftedFile> {};

TEST_P(CraftedHeaders, AreRefusedWhereCfitsioWouldReadThem) {
  const CraftedFile& file = GetParam();
  TempDir dir;
  write_file(dir.file("crafted.fits"), file.bytes);
  const Outcome outcome = run_with(dir, dir.file("crafted.fits") + file.selector);
  float version = 0;
  ffvers(&version);
  // CFITSIO after 4.2 (its version number 4.02; Debian 13's 4.6 is 4.06) checks some of these
  // values itself, and fails cleanly on what 4.2 reads past: the guard must still let the file
  // through, to CFITSIO's refusal.
  if (file.exit_status == 0 && outcome.run.exit_status != 0 && version > 4.025f) {
    EXPECT_EQ(outcome.run.signal, 0);
    EXPECT_EQ(outcome.run.err.find(" of file:"), std::string::npos) << outcome.run.err;
    return;
  }
  if (file.exit_status == 0) {
    expect_works(outcome);
    // The plane's pixels, 7 each, as the plain plane's.
    const TiffImage image = read_tiff(dir.file("out.tif"));
    ASSERT_TRUE(image.rows_readable);
    EXPECT_EQ(image.width, 4u);
    EXPECT_EQ(image.height, 3u);
  } else {
    expect_refused(outcome, file.exit_status, file.report,
                   file.refused_by_guard ? dir.file("crafted.fits") : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CraftedHeaders, ::testing::ValuesIn(crafted_files()),
                         [](const ::testing::TestParamInfo<CraftedFile>& info) {
                           return std::string(info.param.name);
                         });

// In plane order: a refusal of the green plane is the run's first failure only when red opens.
TEST(CraftedHeaders, AreRefusedInPlaneOrder) {
  TempDir dir;
  write_file(dir.file("axes.fits"), header_of_104_axes(false));
  expect_refused(run_with(dir, dir.file("axes.fits"), 1), kBadNaxis, "99 axes",
                 dir.file("axes.fits"));
  write_file(dir.file("plain.fits"), plain_plane());
  const RunResult earlier =
      run_chromaloom({dir.file("absent.fits"), dir.file("axes.fits"), dir.file("plain.fits"), "1",
                      "1", "1", dir.file("out.tif")});
  EXPECT_EQ(earlier.exit_status, kFileNotOpened) << earlier.err;
}

// Packed files and standard input are walked like plain files.
struct Packed {
  const char* name;
  std::string bytes;      // written as the file (or given as standard input)
  const char* file_name;  // "" for standard input
  std::string selector;
  int exit_status;
};

void PrintTo(const Packed& p, std::ostream* os) { *os << p.name; }

class PackedHeaders : public ::testing::TestWithParam<Packed> {};

TEST_P(PackedHeaders, AreWalkedAsCfitsioUnpacksThem) {
  const Packed& p = GetParam();
  TempDir dir;
  RunOptions options;
  std::string name, reported;
  if (p.file_name[0] == '\0') {
    write_file(dir.file("input"), p.bytes);
    options.stdin_path = dir.file("input");
    name = "-" + p.selector;
    reported = "standard input";
  } else {
    write_file(dir.file(p.file_name), p.bytes);
    name = dir.file(p.file_name) + p.selector;
    reported = dir.file(p.file_name);
  }
  const Outcome outcome = run_with(dir, name, 0, options);
  if (p.exit_status == 0) {
    expect_works(outcome);
  } else {
    expect_refused(outcome, p.exit_status, "99 axes", reported);
  }
}

const std::string kEvilPrimary = header_of_104_axes(false);
const std::string kEvilAfterPlane = plain_plane() + header_of_104_axes(true);

INSTANTIATE_TEST_SUITE_P(
    Cases, PackedHeaders,
    ::testing::Values(
        Packed{"bzip2", bzip2(kEvilPrimary), "axes.fits.bz2", "", kBadNaxis},
        Packed{"bzip2_concatenated_streams",
               bzip2(kEvilPrimary.substr(0, 2880)) + bzip2(kEvilPrimary.substr(2880)),
               "axes.fits.bz2", "", kBadNaxis},
        // A section of a packed file is CFITSIO's copy of the whole file.
        Packed{"gzip_section_copies_every_hdu", gzip(kEvilAfterPlane), "plane.fits.gz", "[*,-*]",
               kBadNaxis},
        Packed{"gzip_section_for_one_hdu", gzip(kEvilAfterPlane), "plane.fits.gz", "[0#][*,-*]", 0},
        Packed{"standard_input", kEvilPrimary, "", "", kBadNaxis},
        Packed{"standard_input_gzip", gzip(kEvilPrimary), "", "", kBadNaxis},
        Packed{"standard_input_section_copies_every_hdu", kEvilAfterPlane, "", "[*,-*]", kBadNaxis},
        Packed{"standard_input_plain_plane", plain_plane(), "", "", 0}),
    [](const ::testing::TestParamInfo<Packed>& info) { return std::string(info.param.name); });

// The name without ".bz2" finds the packed file, as CFITSIO's file driver does.
TEST(PackedHeaders, BzipFoundByThePlainName) {
  TempDir dir;
  write_file(dir.file("axes.fits.bz2"), bzip2(kEvilPrimary));
  expect_refused(run_with(dir, dir.file("axes.fits")), kBadNaxis, "99 axes",
                 dir.file("axes.fits.bz2"));
}

// Files packed by compress (LZW), which CFITSIO unpacks itself: the guard unpacks them alike.
TEST(PackedHeaders, CompressFilesAreUnpackedAsCfitsioDoes) {
  TempDir dir;
  write_file(dir.file("axes.fits"), kEvilPrimary);
  RunOptions options;
  options.stdout_path = dir.file("axes.fits.Z");
  const RunResult packed = run_program({"/usr/bin/compress", "-c", dir.file("axes.fits")}, options);
  if (packed.exit_status != 0) GTEST_SKIP() << "needs compress (Debian's ncompress)";
  expect_refused(run_with(dir, dir.file("axes.fits.Z")), kBadNaxis, "99 axes",
                 dir.file("axes.fits.Z"));
  write_file(dir.file("plane.fits"), plain_plane());
  options.stdout_path = dir.file("plane.fits.Z");
  ASSERT_EQ(run_program({"/usr/bin/compress", "-c", dir.file("plane.fits")}, options).exit_status,
            0);
  expect_works(run_with(dir, dir.file("plane.fits.Z")));
}

// Standard input, held in memory, gives the picture the same file gives, and is never the output.
TEST(StandardInput, GivesThePictureTheFileGives) {
  TempDir dir;
  const PlanePaths planes = write_planes(dir.path(), plane(5, 4, std::vector<double>(20, 900), 16),
                                         plane(5, 4, std::vector<double>(20, 700), 16),
                                         plane(5, 4, std::vector<double>(20, 500), 16));
  const RunResult from_files = run_chromaloom(
      {planes.red, planes.green, planes.blue, "1", "1.5", "2", dir.file("files.tif")});
  RunOptions options;
  options.stdin_path = planes.green;
  const RunResult from_input = run_chromaloom(
      {planes.red, "-", planes.blue, "1", "1.5", "2", dir.file("input.tif")}, options);
  EXPECT_EQ(from_files.exit_status, 0) << from_files.err;
  EXPECT_EQ(from_input.exit_status, 0) << from_input.err;
  EXPECT_EQ(from_input.out, kSuccessOutput);
  EXPECT_TRUE(read_file(dir.file("files.tif")) == read_file(dir.file("input.tif")));

  // The file behind standard input stays an input, although the reader reads a copy of it.
  const std::string green = read_file(planes.green);
  const RunResult over_input =
      run_chromaloom({planes.red, "-", planes.blue, "1", "1", "1", planes.green}, options);
  EXPECT_EQ(over_input.out, kOpening + kSameFileLine);
  EXPECT_EQ(over_input.exit_status, kMinusOne);
  EXPECT_TRUE(read_file(planes.green) == green) << "the input was replaced";
}

// Standard input is held in a file in memory, outside the address space: it may still hold no
// more than CFITSIO's own copy could.
TEST(StandardInput, LargerThanTheMemoryAllowedFailsAsCfitsiosCopyWould) {
  CHROMALOOM_SKIP_ON_WINDOWS("an address-space limit (ulimit -v), under which wine cannot start");
  if (kSanitized) GTEST_SKIP() << "an address-space limit needs the plain build; it runs this";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user ignores address-space limits";
  TempDir dir;
  const std::string input = dir.file("large");
  ASSERT_EQ(truncate_to(input, 600LL << 20), 0);  // 600 MiB of zeros, sparse
  RunOptions options;
  options.stdin_path = input;
  options.address_space_limit = 400LL << 20;
  const Outcome outcome = run_with(dir, "-", 0, options);
  EXPECT_EQ(outcome.run.out, kOpening);
  EXPECT_EQ(outcome.run.exit_status, kFileNotOpened) << outcome.run.err;
  EXPECT_NE(outcome.run.err.find("larger than the memory"), std::string::npos) << outcome.run.err;
  EXPECT_TRUE(outcome.output == "precious");
}

// An IRAF image is a header file and a pixel file that CFITSIO reads with it: neither may be the
// output. The header (format 2) names the pixel file; both are written byte by byte.
TEST(IrafImage, ItsPixelFileIsNeverTheOutput) {
  TempDir dir;
  std::string header(2046, '\0');
  header.replace(0, 5, "imhv2");
  auto put = [&](std::size_t offset, std::uint32_t value) {  // big-endian, as IRAF writes them
    for (int i = 0; i < 4; ++i) header[offset + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  put(6, 2046 / 4);  // header length in 4-byte words
  put(10, 3);        // 16-bit pixels
  put(18, 2);        // two axes
  put(22, 4);
  put(26, 3);  // 4 x 3
  put(50, 4);
  put(54, 3);    // stored as 4 x 3
  put(86, 513);  // pixels after a 1024-byte pixel file header
  const std::string pixel_file = dir.file("red.pix");
  header.replace(126, pixel_file.size(), pixel_file);
  header += std::string("CBLACK  =                    0").append(49, ' ') + "\n";
  header += std::string("CWHITE  =                  255").append(49, ' ') + "\n";
  write_file(dir.file("red.imh"), header);
  std::string pixels(1024, '\0');
  pixels.replace(0, 5, "impv2");
  for (int i = 0; i < 12; ++i) pixels += std::string{'\0', static_cast<char>(i)};
  write_file(pixel_file, pixels);

  // It is read as a plane...
  const Outcome read = run_with(dir, dir.file("red.imh"));
  expect_works(read);
  // ...and neither of its files may be the output.
  for (const std::string& output : {pixel_file, dir.file("red.imh")}) {
    SCOPED_TRACE(output);
    const std::string before = read_file(output);
    const RunResult run = run_chromaloom({dir.file("red.imh"), dir.file("plain.fits"),
                                          dir.file("plain.fits"), "1", "1", "1", output});
    EXPECT_EQ(run.out, kOpening + kSameFileLine);
    EXPECT_EQ(run.exit_status, kMinusOne);
    EXPECT_TRUE(read_file(output) == before) << "an input was replaced";
  }
}

}  // namespace
}  // namespace chromaloom::testing

namespace chromaloom::testing {
namespace {

// The driver that streams gzip planes reads names of our making only: typed on the command line
// it is a driver CFITSIO does not know, in every plane, whether or not an earlier plane was gzip
// (and so had it registered), and a crafted header behind it never reaches CFITSIO.
TEST(OwnDriverNames, AreRefusedAsAnUnknownDriverInEveryPlane) {
  for (int plane = 0; plane < 3; ++plane) {
    for (const bool gzip_before : {false, true}) {
      SCOPED_TRACE("plane " + std::to_string(plane) + (gzip_before ? ", gzip before" : ""));
      TempDir dir;
      write_file(dir.file("crafted.fits.gz"), gzip(header_of_104_axes(false)));
      write_file(dir.file("plain.fits.gz"), gzip(plain_plane()));
      write_file(dir.file("plain.fits"), plain_plane());
      write_file(dir.file("out.tif"), "precious");
      const std::string typed = "chromaloomz://" + dir.file("crafted.fits.gz");
      std::vector<std::string> args(3, dir.file(gzip_before ? "plain.fits.gz" : "plain.fits"));
      args[static_cast<std::size_t>(plane)] = typed;
      for (const char* ratio : {"1", "1", "1"}) args.push_back(ratio);
      args.push_back(dir.file("out.tif"));
      const Outcome outcome{run_chromaloom(args), read_file(dir.file("out.tif"))};
      expect_refused(outcome, NO_MATCHING_DRIVER, "could not find driver for this file", typed);
    }
  }
}

}  // namespace
}  // namespace chromaloom::testing

namespace chromaloom::testing {
namespace {

// A header that names its HDU a million times (80 MB of cards, 270 KB gzipped) costs the guard no
// more memory than any other: the run's peak is well below what keeping the cards would take.
TEST(GuardMemory, DoesNotGrowWithRepeatedCards) {
  CHROMALOOM_SKIP_ON_WINDOWS("an address-space limit (ulimit -v), under which wine cannot start");
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory hides the run's own";
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user's own memory hides the run's";
  TempDir dir;
  {  // the 80 MB of cards gone before the run (a forked child counts its parent's pages)
    std::string header;
    for (const char* text : {"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    2", "NAXIS1  =                    4",
                             "NAXIS2  =                    3", "CBLACK  =                    1",
                             "CWHITE  =                  255"}) {
      header += std::string(text) + std::string(80 - std::strlen(text), ' ');
    }
    const std::string name_card = "EXTNAME = 'PLANE'" + std::string(80 - 17, ' ');
    header.reserve(header.size() + 1000000 * 80 + 2880 * 2);
    for (int i = 0; i < 1000000; ++i) header += name_card;
    header += "END" + std::string(77, ' ');
    header.append((2880 - header.size() % 2880) % 2880, ' ');
    std::string data(12, '\x07');
    data.append(2880 - data.size(), '\0');
    write_file(dir.file("named.fits.gz"), gzip(header + data));
  }
  const Outcome outcome = run_with(dir, dir.file("named.fits.gz"), 0, {});
  expect_works(outcome);
  EXPECT_LT(outcome.run.peak_memory_kib, 40 * 1024);  // keeping every card took 81 MB
}

}  // namespace
}  // namespace chromaloom::testing
