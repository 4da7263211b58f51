// Image sections of uncompressed and tile-compressed planes are read in place, a row at a time,
// instead of through CFITSIO's copy of the whole section in memory: every sample must be the pixel
// a row-by-row read of the whole plane gives there (for an uncompressed plane also what CFITSIO's
// copy gives), for every pixel type and scaling, every section form (whole, reversed, stepped,
// single rows and columns, a missing axis), named with and without an HDU; and what cannot be read
// in place (out of bounds, cubes, compressed streams) still ends as CFITSIO's copy does.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/reference_read.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace chromaloom::testing {
namespace {

// Where a section starts along one axis (pixels counted from 1), its step and how many pixels.
struct Axis {
  long first, step, count;
};

// The section of a whole plane's reference run: its pixels picked by hand.
ReferenceRun cut(const ReferenceRun& whole, Axis x, Axis y) {
  ReferenceRun part = whole;
  part.width = x.count;
  part.height = y.count;
  part.samples.clear();
  for (long j = 0; j < y.count; ++j) {
    const long row = y.first - 1 + j * y.step;
    for (long i = 0; i < x.count; ++i) {
      const auto at = (static_cast<std::size_t>(row) * static_cast<std::size_t>(whole.width) +
                       static_cast<std::size_t>(x.first - 1 + i * x.step)) *
                      3;
      part.samples.insert(part.samples.end(), whole.samples.begin() + static_cast<long>(at),
                          whole.samples.begin() + static_cast<long>(at + 3));
    }
  }
  return part;
}

struct Family {
  const char* name;
  int bitpix;
  double bscale, bzero;
  bool tiled;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class Sections : public ::testing::TestWithParam<Family> {};

TEST_P(Sections, GiveThePixelsOfTheWholePlane) {
  const Family& family = GetParam();
  TempDir dir;
  constexpr long kWidth = 23, kHeight = 17;
  std::vector<double> pixels;
  for (long i = 0; i < kWidth * kHeight; ++i) {
    const double stored = static_cast<double>((i * 7919) % 251) - (family.bitpix == 8 ? 0 : 100);
    pixels.push_back(family.bitpix < 0 ? stored * 3.25 + 0.5
                                       : stored * family.bscale + family.bzero);
  }
  PlaneSpec spec = plane(kWidth, kHeight, pixels, family.bitpix);
  spec.bscale = family.bscale;
  spec.bzero = family.bzero;
  spec.cblack = "20";
  write_plane(dir.file("plain.fits"), spec);
  std::string file = dir.file("plain.fits");
  std::string hdu;
  if (family.tiled) {
    Tiling tiling;
    tiling.width = 5;
    tiling.height = 4;
    compress_plane(dir.file("plain.fits"), dir.file("tiled.fits"), tiling);
    file = dir.file("tiled.fits");
    hdu = "[1]";
  }
  // Tiled planes are read in place: the reference is a row-by-row read of the whole plane, cut
  // by hand (CFITSIO's copy picks wrong pixels of tiles for some steps along a row, as
  // "[23:1:7,1:17:16]" in 5 x 4 tiles shows). An uncompressed plane's cut is CFITSIO's copy.
  const std::array<double, 3> ratios = {1.3, 1.0, 1.63};
  const ReferenceRun whole = reference_run({file + hdu, file + hdu, file + hdu}, ratios);
  const struct {
    const char* text;
    Axis x, y;
  } sections[] = {
      {"[*,-*]", {1, 1, 23}, {17, -1, 17}},
      {"[-*,*]", {23, -1, 23}, {1, 1, 17}},
      {"[-*,-*]", {23, -1, 23}, {17, -1, 17}},
      {"[3:19,2:15]", {3, 1, 17}, {2, 1, 14}},
      {"[19:3,15:2]", {19, -1, 17}, {15, -1, 14}},
      {"[2:22:3,*:4]", {2, 3, 7}, {1, 4, 5}},
      {"[-*:2,17:1:5]", {23, -2, 12}, {17, -5, 4}},
      {"[7:7,*]", {7, 1, 1}, {1, 1, 17}},
      {"[*,9:9]", {1, 1, 23}, {9, 1, 1}},
      {"[1:23]", {1, 1, 23}, {1, 1, 17}},
      {"[ 4 : 9 , -* ]", {}, {}},
      {"[23:1:7,1:17:16]", {23, -7, 4}, {1, 16, 2}},
  };
  for (const auto& section : sections) {
    SCOPED_TRACE(section.text);
    // With and without the HDU named (a tiled image's empty primary is passed over either way).
    const std::array<std::string, 3> names = {file + hdu + section.text, file + section.text,
                                              file + hdu + section.text};
    const ReferenceRun copied = reference_run(names, ratios);
    const RunResult run =
        run_chromaloom({names[0], names[1], names[2], "1.3", "1.0", "1.63", dir.file("rgb.tif")});
    ASSERT_EQ(run.exit_status, copied.status) << run.err;
    if (!copied.rows) continue;  // a section CFITSIO refuses ("[ 4 : 9 , -* ]"): refused alike
    const ReferenceRun cut_by_hand = cut(whole, section.x, section.y);
    if (!family.tiled) {
      ASSERT_EQ(cut_by_hand.samples, copied.samples);
    }
    EXPECT_EQ(run.out, kSuccessOutput);
    expect_tiff_as_the_reference(dir.file("rgb.tif"), cut_by_hand);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, Sections,
    ::testing::Values(Family{"uint8", 8, 1, 0, false}, Family{"int16", 16, 1, 0, false},
                      Family{"uint16", 16, 1, 32768, false},
                      Family{"int16_scaled", 16, 0.25, 1000.5, false},
                      Family{"int32", 32, 1, 0, false}, Family{"int64_scaled", 64, 3, -7, false},
                      Family{"float32", -32, 1, 0, false}, Family{"float64", -64, 1, 0, false},
                      Family{"int16_rice_tiles", 16, 1, 0, true},
                      Family{"uint16_rice_tiles", 16, 1, 32768, true},
                      Family{"int32_rice_tiles", 32, 1, 0, true},
                      Family{"float32_quantised_tiles", -32, 1, 0, true}),
    [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// Sections that are not read in place end as CFITSIO's copy of them ends: beyond the image, a
// section of a cube, of a gzip file.
TEST(Sections, NotReadInPlaceEndAsCfitsiosCopy) {
  TempDir dir;
  std::vector<double> pixels(12 * 10);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i * 13 % 700);
  write_plane(dir.file("plane.fits"), plane(12, 10, pixels, 16));
  PlaneSpec cube = plane(4, 3, std::vector<double>(4 * 3 * 2, 9.0), 16);
  cube.axes = {4, 3, 2};
  write_plane(dir.file("cube.fits"), cube);
  const std::string bytes = read_file(dir.file("plane.fits"));
  gzFile packed = gzopen(dir.file("packed.fits.gz").c_str(), "wb");
  gzwrite(packed, bytes.data(), static_cast<unsigned>(bytes.size()));
  gzclose(packed);
  for (const std::string& name : {dir.file("plane.fits[1:13,*]"), dir.file("plane.fits[*,0:4]"),
                                  dir.file("plane.fits[*,1:11]"), dir.file("plane.fits[*,4:2:0]"),
                                  dir.file("cube.fits[*,*,2]"), dir.file("cube.fits[*,-*,1:1]"),
                                  dir.file("packed.fits.gz[*,-*]")}) {
    SCOPED_TRACE(name);
    const std::array<std::string, 3> names = {dir.file("plane.fits[*,*]"), name,
                                              dir.file("plane.fits[-*,*:1]")};
    const ReferenceRun expected = reference_run(names, {1.0, 1.0, 1.0});
    const RunResult run =
        run_chromaloom({names[0], names[1], names[2], "1", "1", "1", dir.file("rgb.tif")});
    EXPECT_EQ(run.exit_status, expected.status) << run.err;
    if (expected.rows) expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
  }
}

// A section of a plane cut short in its data is read as the plane itself is: every row is written
// and the run ends with the status of the read that failed (CFITSIO's copy failed at the open).
TEST(Sections, OfAPlaneCutShortEndAsItsRowReads) {
  TempDir dir;
  std::vector<double> pixels(300 * 40);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i % 5000);
  write_plane(dir.file("plane.fits"), plane(300, 40, pixels, 16));
  const std::string bytes = read_file(dir.file("plane.fits"));
  write_file(dir.file("short.fits"), bytes.substr(0, bytes.size() - 2 * 2880));
  const std::string plane_name = dir.file("plane.fits[*,-*]");
  const RunResult run = run_chromaloom(
      {plane_name, dir.file("short.fits[*,-*]"), plane_name, "1", "1", "1", dir.file("rgb.tif")});
  EXPECT_EQ(run.out, kSuccessOutput);
  EXPECT_EQ(run.exit_status, 107) << run.err;
  // Turned over, the plane's last rows come first: the missing ones fail the first read.
  const ReferenceRun unflipped = reference_run(
      {dir.file("plane.fits"), dir.file("short.fits"), dir.file("plane.fits")}, {1.0, 1.0, 1.0});
  EXPECT_EQ(unflipped.status, 107);
}

// A section of tile-compressed planes whose bands are read side by side (Rice tiles, each plane a
// file of its own), green cut short in its tiles: its band that cannot be read whole leaves no
// trace, and the run is exactly a row-by-row read of the whole planes, the failure included.
TEST(Sections, OfTiledPlanesCutShortEndAsTheirRowReads) {
  TempDir dir;
  std::array<std::string, 3> tiled;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> pixels(300 * 200);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<double>((i * 7919 + c * 104729) % 30011);
    }
    const std::string plain = dir.file("plain" + std::to_string(c) + ".fits");
    tiled[c] = dir.file("tiled" + std::to_string(c) + ".fits");
    write_plane(plain, plane(300, 200, pixels, 16));
    compress_plane(plain, tiled[c], {50, 40, RICE_1, false});
  }
  const std::string bytes = read_file(tiled[1]);
  write_file(tiled[1], bytes.substr(0, bytes.size() * 2 / 3));
  const ReferenceRun expected =
      reference_run({tiled[0] + "[1]", tiled[1] + "[1]", tiled[2] + "[1]"}, {1.0, 1.0, 1.0});
  ASSERT_NE(expected.status, 0);
  for (const char* section : {"[*,*]", "[1:300,1:200]"}) {
    SCOPED_TRACE(section);
    const RunResult run = run_chromaloom(
        {tiled[0] + "[1]" + section, tiled[1] + "[1]" + section, tiled[2] + "[1]" + section, "1",
         "1", "1", dir.file("rgb.tif")});
    EXPECT_EQ(run.exit_status, expected.status) << run.err;
    EXPECT_EQ(run.out, kSuccessOutput);
    expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
  }
}

struct TiledFamily {
  const char* name;
  int bitpix;
  Tiling tiling;
};

void PrintTo(const TiledFamily& f, std::ostream* os) { *os << f.name; }

class TiledSections : public ::testing::TestWithParam<TiledFamily> {};

// Steps and reversed ranges along the rows of tile-compressed planes, in tiles that split the
// rows and in tiles of one row: every sample is the pixel a row-by-row read of the whole plane
// gives there (and, for integer tiles, the uncompressed plane's section, as CFITSIO's copy of it
// reads it).
TEST_P(TiledSections, GiveThePixelsOfTheWholePlane) {
  const TiledFamily& family = GetParam();
  TempDir dir;
  constexpr long kWidth = 300, kHeight = 200;
  std::array<std::string, 3> tiled, plain;
  const char* colours[] = {"red", "green", "blue"};
  for (int c = 0; c < 3; ++c) {
    std::vector<double> pixels;
    for (long i = 0; i < kWidth * kHeight; ++i) {
      const long x = i % kWidth, y = i / kWidth;
      double value = static_cast<double>((i * 7919 + c * 104729) % 30011) - 1000;
      if (family.bitpix < 0) {
        value = value * 0.37 + 0.125;
        // A region of nulls across a tile boundary, that a quantised plane keeps as null pixels.
        if (x >= 40 + c * 10 && x < 130 && y >= 30 && y < 50) value = std::nan("");
      }
      pixels.push_back(value);
    }
    PlaneSpec spec = plane(kWidth, kHeight, pixels, family.bitpix);
    spec.cblack = std::to_string(10 + c);
    plain[c] = dir.file(std::string(colours[c]) + ".fits");
    tiled[c] = dir.file(std::string(colours[c]) + "-tiled.fits");
    write_plane(plain[c], spec);
    compress_plane(plain[c], tiled[c], family.tiling);
  }
  const std::array<double, 3> ratios = {1.5, -2.0, 3.25};
  const ReferenceRun whole =
      reference_run({tiled[0] + "[1]", tiled[1] + "[1]", tiled[2] + "[1]"}, ratios);
  ASSERT_TRUE(whole.rows);
  const struct {
    const char* text;
    Axis x, y;
  } sections[] = {
      {"[300:1:2,*]", {300, -2, 150}, {1, 1, 200}},     {"[-*:3,*]", {300, -3, 100}, {1, 1, 200}},
      {"[2:299:7,200:1:3]", {2, 7, 43}, {200, -3, 67}}, {"[*:5,-*]", {1, 5, 60}, {200, -1, 200}},
      {"[51:150,10:13]", {51, 1, 100}, {10, 1, 4}},     {"[-*,*]", {300, -1, 300}, {1, 1, 200}},
      {"[299:299,*:9]", {299, 1, 1}, {1, 9, 23}},
  };
  for (const auto& section : sections) {
    SCOPED_TRACE(section.text);
    const ReferenceRun expected = cut(whole, section.x, section.y);
    if (family.bitpix > 0) {
      const ReferenceRun uncompressed = reference_run(
          {plain[0] + section.text, plain[1] + section.text, plain[2] + section.text}, ratios);
      ASSERT_EQ(uncompressed.samples, expected.samples);
    }
    const RunResult run =
        run_chromaloom({tiled[0] + "[1]" + section.text, tiled[1] + section.text,
                        tiled[2] + "[1]" + section.text, "1.5", "-2", "3.25", dir.file("rgb.tif")});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, kSuccessOutput);
    expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tilings, TiledSections,
    ::testing::Values(TiledFamily{"int16_rice_50x40", 16, {50, 40, RICE_1, false}},
                      TiledFamily{"int32_gzip_rows", 32, {0, 0, GZIP_1, false}},
                      TiledFamily{"float32_quantised_50x40", -32, {50, 40, RICE_1, false}},
                      TiledFamily{"float32_quantised_rows", -32, {0, 0, RICE_1, false}},
                      TiledFamily{"float64_lossless_gzip_50x40", -64, {50, 40, GZIP_2, true}}),
    [](const ::testing::TestParamInfo<TiledFamily>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chromaloom::testing
