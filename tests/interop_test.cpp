// The sample-plane generator's planes, converted and read back by another program: libtiff's own
// tiffinfo.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fits_fixture.h"
#include "tests/support/reference_rule.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiff_readback.h"

namespace chromaloom::testing {
namespace {

// Generates three FITS sample planes with the plane generator and merges them into an RGB TIFF
// with the ratios 1.3, 1.0 and 1.63. The TIFF is then checked by three readers: read_tiff,
// libtiff's tiffinfo and ImageMagick. Every test compares against expected_samples, which reads
// the planes and their CBLACK keyword back through CFITSIO and applies reference_sample to each
// channel. generate has to run first, so that the planes and rgb.tif exist before out() or
// expected_samples are used. Header holds the four keywords that header_of reads.
struct Header {
  int bitpix = 0;
  double bzero = 0;
  // The -1 defaults stay in place when a keyword cannot be read, so the tests' checks that black
  // is above 0 and white is above black fail.
  long black = -1, white = -1;
};

Header header_of(const std::string& path) {
  Header h;
  int status = 0;
  fitsfile* file = nullptr;
  // CFITSIO calls do nothing once status is nonzero, so any failed open or missing keyword
  // surfaces only in the single status check below.
  ffopen(&file, path.c_str(), READONLY, &status);
  ffgky(file, TINT, "BITPIX", &h.bitpix, nullptr, &status);
  ffgky(file, TDOUBLE, "BZERO", &h.bzero, nullptr, &status);
  ffgky(file, TLONG, "CBLACK", &h.black, nullptr, &status);
  ffgky(file, TLONG, "CWHITE", &h.white, nullptr, &status);
  ffclos(file, &status);
  EXPECT_EQ(status, 0) << path;
  return h;
}

class SamplePlanes : public ::testing::Test {
 protected:
  void generate(long width, long height) {
    // The planes land in the temporary folder as red.fits, green.fits and blue.fits; the ratios
    // passed to the run must match the ratios used in expected_samples.
    const RunResult made = run_program({CHROMALOOM_PLANEGEN, "--width", std::to_string(width),
                                        "--height", std::to_string(height), dir_.path()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const RunResult run = run_chromaloom({dir_.file("red.fits"), dir_.file("green.fits"),
                                          dir_.file("blue.fits"), "1.3", "1.0", "1.63", out()});
    ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  }
  std::string out() const { return dir_.file("rgb.tif"); }

  // What every sample of the TIFF must be, from the planes as CFITSIO reads them.
  std::vector<std::uint16_t> expected_samples() const {
    // Same order and values as the ratios passed to the run in generate.
    const double ratios[3] = {1.3, 1.0, 1.63};
    std::vector<std::vector<double>> planes;
    std::vector<double> blacks;
    for (const char* name : {"red.fits", "green.fits", "blue.fits"}) {
      planes.push_back(read_plane_pixels(dir_.file(name)));
      blacks.push_back(static_cast<double>(header_of(dir_.file(name)).black));
    }
    std::vector<std::uint16_t> samples;
    // Samples are interleaved per pixel: a 2 x 1 image gives R0 G0 B0 R1 G1 B1, the single-plane
    // layout that tiffinfo reports.
    for (std::size_t i = 0; i < planes[0].size(); ++i) {
      for (int c = 0; c < 3; ++c)
        samples.push_back(reference_sample(planes[c][i], blacks[c], ratios[c]));
    }
    return samples;
  }

  TempDir dir_;
};

TEST_F(SamplePlanes, AreCameraLikeAndConvertExactly) {
  generate(300, 200);
  for (const char* name : {"red.fits", "green.fits", "blue.fits"}) {
    const Header h = header_of(dir_.file(name));
    EXPECT_EQ(h.bitpix, 16) << name;
    // BITPIX 16 with BZERO 32768 stores 0..65535 as signed 16-bit values.
    EXPECT_EQ(h.bzero, 32768) << name;  // unsigned 16-bit pixels, as cameras store them
    EXPECT_GT(h.black, 0) << name;
    EXPECT_GT(h.white, h.black) << name;
  }
  const TiffImage image = read_tiff(out());
  ASSERT_TRUE(image.rows_readable);
  EXPECT_EQ(image.width, 300u);
  EXPECT_EQ(image.height, 200u);
  EXPECT_EQ(image.samples, expected_samples());
}

TEST_F(SamplePlanes, TiffinfoReadsTheTagsAndEveryPixel) {
  constexpr const char* kTiffinfo = "/usr/bin/tiffinfo";
  ASSERT_EQ(access(kTiffinfo, X_OK), 0) << "tiffinfo is missing: install libtiff-tools";
  generate(40, 30);
  const RunResult info = run_program({kTiffinfo, "-d", out()});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  EXPECT_EQ(info.err, "");  // not even a warning
  for (const char* line : {"Image Width: 40 Image Length: 30", "Bits/Sample: 16",
                           "Compression Scheme: None", "Photometric Interpretation: RGB color",
                           "Samples/Pixel: 3", "Planar Configuration: single image plane"}) {
    EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
  }
  EXPECT_EQ(info.out.find("TIFF directory 1"), std::string::npos);  // one image only

  // The strips as tiffinfo dumps them: hexadecimal bytes, samples low byte first.
  std::vector<std::uint16_t> dumped;
  // With -d, tiffinfo prints a "Strip N:" line before each strip's hex bytes; those header lines
  // are skipped below.
  std::istringstream lines(info.out.substr(info.out.find("Strip 0:")));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Strip", 0) == 0) continue;
    std::istringstream bytes(line);
    std::string low, high;
    while (bytes >> low >> high) {
      // A pair read as "34 12" gives 0x1234, which is 4660.
      dumped.push_back(static_cast<std::uint16_t>(std::stoi(high, nullptr, 16) << 8 |
                                                  std::stoi(low, nullptr, 16)));
    }
  }
  EXPECT_EQ(dumped, expected_samples());
}

TEST_F(SamplePlanes, ImageMagickReadsEveryPixel) {
  // ImageMagick 7 (Debian 13) is `magick`; 6 (Debian 12) is `convert`.
  std::string im;
  for (const char* program : {"/usr/bin/magick", "/usr/bin/convert"}) {
    // The im.empty() check keeps the first program found, so magick is preferred over convert.
    if (im.empty() && access(program, X_OK) == 0) im = program;
  }
  if (im.empty()) GTEST_SKIP() << "ImageMagick is not installed (Debian: imagemagick)";
  generate(40, 30);
  const std::string raw = dir_.file("rgb.raw");
  // The rgb: output is raw interleaved 16-bit samples, least significant byte first, with no
  // header, so each byte pair maps straight to one sample.
  const RunResult run = run_program({im, out(), "-endian", "LSB", "-depth", "16", "rgb:" + raw});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string bytes = read_file(raw);
  // An odd trailing byte, if any, is dropped by the division.
  std::vector<std::uint16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                            static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  EXPECT_EQ(samples, expected_samples());
}

}  // namespace
}  // namespace chromaloom::testing
