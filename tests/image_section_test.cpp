// Image sections of uncompressed and integer tile-compressed planes are read in place, a row at a
// time, instead of through CFITSIO's copy of the whole section in memory: every sample and every
// ending must be what CFITSIO's own reading of the same names gives, for every pixel type and
// scaling, every section form (whole, reversed, stepped, single rows and columns, a missing axis),
// named with and without an HDU; and what cannot be read in place (out of bounds, cubes, tiled
// floats, compressed streams) still ends as CFITSIO's copy does.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/reference_read.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace chromaloom::testing {
namespace {

struct Family {
  const char* name;
  int bitpix;
  double bscale, bzero;
  bool tiled;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class Sections : public ::testing::TestWithParam<Family> {};

TEST_P(Sections, ReadAsCfitsiosCopyOfThem) {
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
  for (const char* section :
       {"[*,-*]", "[-*,*]", "[-*,-*]", "[3:19,2:15]", "[19:3,15:2]", "[2:22:3,*:4]",
        "[-*:2,17:1:5]", "[7:7,*]", "[*,9:9]", "[1:23]", "[ 4 : 9 , -* ]", "[23:1:7,1:17:16]"}) {
    SCOPED_TRACE(section);
    // With and without the HDU named (a tiled image's empty primary is passed over either way).
    const std::array<std::string, 3> names = {file + hdu + section, file + section,
                                              file + hdu + section};
    const ReferenceRun expected = reference_run(names, {1.3, 1.0, 1.63});
    const RunResult run =
        run_chromaloom({names[0], names[1], names[2], "1.3", "1.0", "1.63", dir.file("rgb.tif")});
    ASSERT_EQ(run.exit_status, expected.status) << run.err;
    if (!expected.rows) continue;  // a section CFITSIO refuses ("[ 4 : 9 , -* ]"): refused alike
    EXPECT_EQ(run.out, kSuccessOutput);
    expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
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
  for (const std::string& name :
       {dir.file("plane.fits[1:13,*]"), dir.file("plane.fits[*,0:4]"),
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
  const RunResult run = run_chromaloom({plane_name, dir.file("short.fits[*,-*]"), plane_name, "1",
                                        "1", "1", dir.file("rgb.tif")});
  EXPECT_EQ(run.out, kSuccessOutput);
  EXPECT_EQ(run.exit_status, 107) << run.err;
  // Turned over, the plane's last rows come first: the missing ones fail the first read.
  const ReferenceRun unflipped = reference_run({dir.file("plane.fits"), dir.file("short.fits"),
                                                dir.file("plane.fits")}, {1.0, 1.0, 1.0});
  EXPECT_EQ(unflipped.status, 107);
}

}  // namespace
}  // namespace chromaloom::testing
