// gzip and bzip2 planes are read as a stream, not unpacked whole in memory: every sample must be
// what CFITSIO's own whole-file read gives, for every pixel type and scaling and every way of
// naming such a file; concatenated members are read whole; and a damaged or cut stream is found
// when the rows reach it, ending the run as a failed row read does, with status 414.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/packing.h"
#include "tests/support/reference_read.h"
#include "tests/support/reference_rule.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_readback.h"

namespace chromaloom::testing {
namespace {

struct Family {
  const char* name;
  int bitpix;
  double bscale, bzero;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

std::vector<double> values(const Family& f, long count) {
  std::vector<double> pixels;
  for (long i = 0; i < count; ++i) {
    const double stored = static_cast<double>((i * 7919) % 251) - (f.bitpix == 8 ? 0 : 100);
    pixels.push_back(f.bitpix < 0 ? stored * 3.25 + 0.5 : stored * f.bscale + f.bzero);
  }
  return pixels;
}

class StreamedPlanes : public ::testing::TestWithParam<std::tuple<Family, bool>> {};

TEST_P(StreamedPlanes, ReadAsCfitsioReadsTheWholeFile) {
  const auto& [family, bzip] = GetParam();
  const char* suffix = bzip ? ".bz2" : ".gz";
  TempDir dir;
  // One file of three images: the primary and two named extensions.
  PlaneSpec spec = plane(37, 23, values(family, 37 * 23), family.bitpix);
  spec.bscale = family.bscale;
  spec.bzero = family.bzero;
  spec.cblack = "20";
  write_plane(dir.file("planes.fits"), spec);
  for (const char* name : {"GREEN", "BLUE"}) {
    spec.extra_cards = {card("EXTNAME", std::string("'") + name + "'")};
    append_plane(dir.file("planes.fits"), spec);
  }
  const std::string bytes = read_file(dir.file("planes.fits"));
  unlink(dir.file("planes.fits").c_str());  // so that the plain name falls back to the packed one
  write_file(dir.file(std::string("planes.fits") + suffix), bzip ? bzip2(bytes) : gzip(bytes));
  const std::string packed = dir.file(std::string("planes.fits") + suffix);

  // By name, number and extension name; through the plain name's fallback to the packed file,
  // and CFITSIO's compress:// and file:// drivers.
  for (const std::array<std::string, 3>& paths :
       {std::array<std::string, 3>{packed, packed + "[1]", packed + "[BLUE]"},
        std::array<std::string, 3>{dir.file("planes.fits[2]"), "compress://" + packed + "[GREEN]",
                                   "file://" + packed}}) {
    SCOPED_TRACE(paths[0] + " " + paths[1] + " " + paths[2]);
    const ReferenceRun expected = reference_run(paths, {1.3, 1.0, 1.63});
    const RunResult run =
        run_chromaloom({paths[0], paths[1], paths[2], "1.3", "1.0", "1.63", dir.file("rgb.tif")});
    EXPECT_EQ(run.out, kSuccessOutput);
    ASSERT_EQ(run.exit_status, expected.status) << run.err;
    expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, StreamedPlanes,
    ::testing::Combine(
        ::testing::Values(Family{"uint8", 8, 1, 0}, Family{"int16", 16, 1, 0},
                          Family{"uint16", 16, 1, 32768}, Family{"int16_scaled", 16, 0.25, 1000.5},
                          Family{"int32", 32, 1, 0}, Family{"int64_scaled", 64, 3, -7},
                          Family{"float32", -32, 1, 0}, Family{"float64", -64, 1, 0}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Family, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_bzip2" : "_gzip");
    });

// An image after a large primary array (64 MiB of zeros, a few kilobytes packed): what comes before
// the image is inflated once, by the header check, whose decoder the stream then goes on with
// (before, the stream inflated it all again for CFITSIO).
TEST(StreamStart, WhatComesBeforeTheImageIsInflatedOnce) {
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
  if (kSanitized) GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
  if (running_under_emulation()) GTEST_SKIP() << "slow under qemu-user";
  TempDir dir;
  constexpr long long kPrimaryBytes = 2880LL * 23302;  // 64 MiB and a little
  std::vector<double> pixels(64 * 48);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i * 37 % 3000);
  PlaneSpec image = plane(64, 48, pixels, 16);
  write_plane(dir.file("image.fits"), image);
  // The same image as an extension (its data after the one block of its header).
  const std::string image_hdu =
      raw_header({card("XTENSION", "'IMAGE   '"), card("BITPIX", "16"), card("NAXIS", "2"),
                  card("NAXIS1", "64"), card("NAXIS2", "48"), card("PCOUNT", "0"),
                  card("GCOUNT", "1"), card("CBLACK", "0"), card("CWHITE", "65535")}) +
      read_file(dir.file("image.fits")).substr(2880);
  const std::string primary =
      raw_header({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "1"),
                  card("NAXIS1", std::to_string(kPrimaryBytes)), card("EXTEND", "T")});
  std::string file = primary + std::string(static_cast<std::size_t>(kPrimaryBytes), '\0');
  write_file(dir.file("red.fits"), file + image_hdu);
  file.clear();
  write_file(dir.file("red.fits.bz2"), bzip2(read_file(dir.file("red.fits")), 1, 9));
  unlink(dir.file("red.fits").c_str());
  RunOptions options;
  options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM, "CHROMALOOM_COUNT_INFLATED=1"};
  const RunResult run = run_chromaloom({dir.file("red.fits.bz2[1]"), dir.file("image.fits"),
                                        dir.file("image.fits"), "1", "1", "1", dir.file("rgb.tif")},
                                       options);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  long most = 0;
  for (std::size_t at = 0; (at = run.err.find("inflated ", at)) != std::string::npos; ++at) {
    most = std::max(most, std::stol(run.err.substr(at + 9)));
  }
  EXPECT_GE(most, 64) << run.err;  // the count works
  EXPECT_LE(most, 64 + 16) << "inflated " << most << " MiB for a 64 MiB primary array";
}

// A picture large enough that its compressed planes run to many blocks.
class StreamDamage : public ::testing::Test {
 protected:
  static constexpr long kWidth = 300, kHeight = 200;

  void SetUp() override {
    std::vector<double> pixels(kWidth * kHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<double>((i * 2654435761u) % 60000);
    }
    PlaneSpec spec = plane(kWidth, kHeight, pixels, 32);
    spec.cblack = "0";
    write_plane(dir_.file("plane.fits"), spec);
    bytes_ = read_file(dir_.file("plane.fits"));
    good_ = run_on(dir_.file("plane.fits"));
  }

  TiffImage run_on(const std::string& red, RunResult* result = nullptr) {
    unlink(dir_.file("rgb.tif").c_str());
    const RunResult run = run_chromaloom({red, dir_.file("plane.fits"), dir_.file("plane.fits"),
                                          "1", "1", "1", dir_.file("rgb.tif")});
    if (result != nullptr) *result = run;
    return read_tiff(dir_.file("rgb.tif"));
  }

  TempDir dir_;
  std::string bytes_;
  TiffImage good_;
};

TEST_F(StreamDamage, ConcatenatedMembersAreReadWhole) {
  for (const bool bzip : {false, true}) {
    SCOPED_TRACE(bzip ? "bzip2" : "gzip");
    const std::string packed = dir_.file(bzip ? "members.fits.bz2" : "members.fits.gz");
    write_file(packed, bzip ? bzip2(bytes_, 2) : gzip(bytes_, 3));
    RunResult run;
    const TiffImage image = run_on(packed, &run);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(image.samples == good_.samples) << "not the plain file's picture";
  }
}

// A stream damaged in the middle: every row before the damage as in the undamaged file; from the
// row whose read fails on, the damaged plane gives zeros and the others repeat their last row; 414.
// (A changed byte can pass for data until the decompressor's check catches it, at worst at the
// end of a gzip member: the rows in between may hold wrong values, and the run still fails.)
TEST_F(StreamDamage, IsFoundWhenTheRowsReachIt) {
  struct Case {
    const char* what;
    bool bzip;
    bool cut;  // cut off here, or one byte changed
  };
  const std::size_t row_samples = kWidth * 3;
  const auto row_of = [&](const TiffImage& image, std::size_t row) {
    return std::vector<std::uint16_t>(image.samples.begin() + row * row_samples,
                                      image.samples.begin() + (row + 1) * row_samples);
  };
  for (const Case c : {Case{"gzip cut", false, true}, Case{"gzip changed", false, false},
                       Case{"bzip2 cut", true, true}, Case{"bzip2 changed", true, false}}) {
    SCOPED_TRACE(c.what);
    // bzip2 in blocks of 100 kB: a block is decoded whole, and the damage lies in the third.
    std::string packed = c.bzip ? bzip2(bytes_, 1, 1) : gzip(bytes_);
    const std::size_t at = packed.size() * 3 / 5;
    if (c.cut) {
      packed.resize(at);
    } else {
      packed[at] = static_cast<char>(packed[at] ^ 0x55);
    }
    const std::string path = dir_.file(c.bzip ? "damaged.fits.bz2" : "damaged.fits.gz");
    write_file(path, packed);
    RunResult run;
    const TiffImage image = run_on(path, &run);
    EXPECT_EQ(run.out, kSuccessOutput);
    EXPECT_EQ(run.exit_status, 414 % 256) << run.err;
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    ASSERT_TRUE(image.rows_readable);

    std::size_t first_different = 0;
    while (first_different < kHeight &&
           row_of(image, first_different) == row_of(good_, first_different)) {
      ++first_different;
    }
    EXPECT_GT(first_different, 10u) << "rows before the damage were lost";
    // The row whose read failed: from it on, red gives zeros (50 after the pedestal) and green
    // and blue repeat the row before it.
    const auto failed_from = [&](std::size_t failed) {
      for (std::size_t row = failed; row < kHeight; ++row) {
        for (long x = 0; x < kWidth; ++x) {
          const std::size_t pixel = row * row_samples + x * 3;
          if (image.samples[pixel] != reference_sample(0, 0, 1) ||
              image.samples[pixel + 1] != image.samples[(failed - 1) * row_samples + x * 3 + 1]) {
            return false;
          }
        }
      }
      return true;
    };
    std::size_t failed = std::max<std::size_t>(first_different, 1);
    while (failed < kHeight && !failed_from(failed)) ++failed;
    // A cut is met by a read; a changed byte may show only at the check sum past the rows.
    if (c.cut) {
      EXPECT_EQ(failed, first_different);
      EXPECT_LT(failed, static_cast<std::size_t>(kHeight)) << "no failed read in the rows";
    }
  }
}

// Damage that only a check sum shows (every byte of the data right, the gzip member's CRC or the
// bzip2 stream's combined CRC wrong) still fails the run, once the rows are read.
TEST_F(StreamDamage, ThatOnlyTheCheckSumShowsFailsTheRun) {
  for (const bool bzip : {false, true}) {
    SCOPED_TRACE(bzip ? "bzip2" : "gzip");
    std::string packed = bzip ? bzip2(bytes_) : gzip(bytes_);
    // gzip: the trailer's CRC-32, 8 bytes from the end; bzip2: the stream's combined CRC, in the
    // last bytes before the padding.
    const std::size_t at = packed.size() - (bzip ? 2 : 8);
    packed[at] = static_cast<char>(packed[at] ^ 0x10);
    const std::string path = dir_.file(bzip ? "crc.fits.bz2" : "crc.fits.gz");
    write_file(path, packed);
    RunResult run;
    const TiffImage image = run_on(path, &run);
    EXPECT_EQ(run.out, kSuccessOutput);
    EXPECT_EQ(run.exit_status, 414 % 256) << run.err;
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
    EXPECT_TRUE(image.samples == good_.samples) << "the rows themselves are right";
  }
}

// Damage among the header's bytes fails the open with 414, also where the damaged bytes first pass
// for a header CFITSIO refuses (the check sum that tells comes later in the stream).
TEST_F(StreamDamage, InTheHeaderFailsTheOpen) {
  for (const bool bzip : {false, true}) {
    SCOPED_TRACE(bzip ? "bzip2" : "gzip");
    std::string packed = bzip ? bzip2(bytes_) : gzip(bytes_);
    packed[40] = static_cast<char>(packed[40] ^ 0x55);
    const std::string path = dir_.file(bzip ? "header.fits.bz2" : "header.fits.gz");
    write_file(path, packed);
    RunResult run;
    run_on(path, &run);
    EXPECT_EQ(run.out, kOpening);
    EXPECT_EQ(run.exit_status, 414 % 256) << run.err;
    EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
  }
}

// A whole stream of a FITS file that itself ends early reads as that file does: CFITSIO's 107.
TEST_F(StreamDamage, AWholeStreamOfAShortFileEndsAsThatFile) {
  const std::string cut = bytes_.substr(0, 2880 * 20);
  write_file(dir_.file("short.fits"), cut);
  write_file(dir_.file("short.fits.gz"), gzip(cut));
  RunResult plain, packed;
  const TiffImage from_plain = run_on(dir_.file("short.fits"), &plain);
  const TiffImage from_packed = run_on(dir_.file("short.fits.gz"), &packed);
  EXPECT_EQ(plain.exit_status, 107);
  EXPECT_EQ(packed.exit_status, 107) << packed.err;
  EXPECT_TRUE(from_plain.samples == from_packed.samples);
}

}  // namespace
}  // namespace chromaloom::testing
