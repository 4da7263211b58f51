// Planes are read in the narrowest type that holds their values exactly (their own pixel type where
// there is no other scaling than the usual unsigned offset), and tile-compressed ones a band of
// tiles at a time. Every sample must come out as CFITSIO's plain read of the same plane as doubles,
// row by row, gives it: for every pixel type and scaling, uncompressed and every tiling, values at
// the type's limits, the clamp's neighbours, NaN and infinities.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/reference_read.h"
#include "tests/support/reference_rule.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tile_table.h"
#include "tests/support/tiff_readback.h"

namespace chromaloom::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr long kWidth = 7, kHeight = 5;

struct Family {
  const char* name;
  int bitpix;
  double bscale, bzero;
  std::vector<double> limits;  // physical values at the edges of the type, and the rule's
  bool lossless_floats = false;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// kWidth x kHeight values: the limits first, then a ramp through the type's range.
std::vector<double> values_of(const Family& f) {
  std::vector<double> values = f.limits;
  const double low = f.limits[0], high = f.limits[1];
  for (std::size_t i = values.size(); i < static_cast<std::size_t>(kWidth * kHeight); ++i) {
    const double t = static_cast<double>(i * 37 % 101) / 100.0;
    double v = std::floor(low + (high - low) * t);
    if (f.bitpix < 0) v = low + (high - low) * t + 0.25;
    if (f.bitpix > 0) v = std::floor((v - f.bzero) / f.bscale) * f.bscale + f.bzero;
    values.push_back(v);
  }
  return values;
}

struct Tile {
  const char* name;
  long width, height;  // 0 x 0: CFITSIO's default, one row a tile; -1: not compressed
};

void PrintTo(const Tile& t, std::ostream* os) { *os << t.name; }

class ReadPaths : public ::testing::TestWithParam<std::tuple<Family, Tile>> {};

TEST_P(ReadPaths, ConvertAsTheirDoublesDo) {
  const auto& [family, tile] = GetParam();
  TempDir dir;
  PlaneSpec spec = plane(kWidth, kHeight, values_of(family), family.bitpix);
  spec.bscale = family.bscale;
  spec.bzero = family.bzero;
  spec.cblack = "100";
  write_plane(dir.file("plain.fits"), spec);
  Tiling tiling;
  tiling.width = tile.width;
  tiling.height = tile.height;
  tiling.lossless_floats = family.lossless_floats;
  if (family.lossless_floats) tiling.compression = GZIP_1;
  // One file named three times, and three extensions of one file.
  if (tile.width < 0) {
    write_plane(dir.file("tiled.fits"), spec);
    for (int extension = 1; extension <= 3; ++extension) append_plane(dir.file("tiled.fits"), spec);
  } else {
    compress_plane(dir.file("plain.fits"), dir.file("tiled.fits"), tiling);
    compress_plane(dir.file("plain.fits"), dir.file("tiled.fits"), tiling, true);
    compress_plane(dir.file("plain.fits"), dir.file("tiled.fits"), tiling, true);
  }

  // And three files, whose bands are decompressed side by side.
  for (const char* copy : {"red.fits", "green.fits", "blue.fits"}) {
    write_file(dir.file(copy), read_file(dir.file("tiled.fits")));
  }

  const std::vector<double> ratios = {1.3, 1.0, 1.63};
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"tiled.fits[1]", "tiled.fits[1]", "tiled.fits[1]"},
        std::vector<std::string>{"tiled.fits[1]", "tiled.fits[2]", "tiled.fits[3]"},
        std::vector<std::string>{"red.fits[1]", "green.fits[2]", "blue.fits[3]"}}) {
    SCOPED_TRACE(names[1]);
    const RunResult run = run_chromaloom(
        {names[0], names[1], names[2], "1.3", "1.0", "1.63", "rgb.tif"}, in_directory(dir.path()));
    ASSERT_EQ(run.out, kSuccessOutput);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // Each extension as CFITSIO reads it as doubles (quantisation dithers each one its own way).
    std::vector<std::vector<double>> pixels;
    for (const std::string& name : names) pixels.push_back(read_plane_pixels(dir.file(name)));
    const TiffImage image = read_tiff(dir.file("rgb.tif"));
    ASSERT_TRUE(image.rows_readable);
    ASSERT_EQ(image.width, static_cast<std::uint32_t>(kWidth));
    ASSERT_EQ(image.height, static_cast<std::uint32_t>(kHeight));
    for (std::size_t i = 0; i < pixels[0].size(); ++i) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(image.samples[3 * i + c], reference_sample(pixels[c][i], 100, ratios[c]))
            << "pixel " << i << " (" << pixels[c][i] << "), channel " << c;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadPaths,
    ::testing::Combine(
        ::testing::Values(
            Family{"uint8", 8, 1, 0, {0, 255, 100, 150}},
            Family{"int8", 8, 1, -128, {-128, 127, 0, 99, 100}},
            Family{"int16", 16, 1, 0, {-32768, 32767, 0, 49, 65485 - 65536}},
            Family{"uint16", 16, 1, 32768, {0, 65535, 65485, 65486, 100, 99}},
            Family{"int16_scaled", 16, 0.25, 1000.5, {-32768 * 0.25 + 1000.5, 32767 * 0.25 + 1000.5}},
            Family{"int32", 32, 1, 0, {-2147483648.0, 2147483647.0, 65485, 65486}},
            Family{"uint32", 32, 1, 2147483648.0, {0, 4294967295.0, 65485, 65584}},
            Family{"float32_quantised", -32, 1, 0, {-2000, 70000, 100.5, 65534.75}},
            Family{"float32_lossless", -32, 1, 0, {-2000, 70000, kNaN, kInf, -kInf, 65534.75},
                   true},
            Family{"float64_lossless", -64, 1, 0, {-1e12, 1e12, kNaN, kInf, -kInf, 49.999999},
                   true}),
        ::testing::Values(Tile{"uncompressed", -1, -1}, Tile{"whole_image", kWidth, kHeight},
                          Tile{"tiles_3x2", 3, 2}, Tile{"rows", kWidth, 1},
                          Tile{"default", 0, 0})),
    [](const ::testing::TestParamInfo<std::tuple<Family, Tile>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// Scaled floats (which CFITSIO does not tile-compress) are read as doubles.
INSTANTIATE_TEST_SUITE_P(
    Uncompressed, ReadPaths,
    ::testing::Combine(::testing::Values(Family{"float32_scaled", -32, 2, 1,
                                                {-2000, 70000, kNaN, 65534.75}}),
                       ::testing::Values(Tile{"uncompressed", -1, -1})),
    [](const ::testing::TestParamInfo<std::tuple<Family, Tile>>& info) {
      return std::string(std::get<0>(info.param).name);
    });

// A band is a row buffer: one that cannot be had ends the run before the output is touched. A
// tile of 100000 x 100000 16-bit pixels makes a band of 20 GB a plane; the file is headers only.
TEST(TiledBands, ThatCannotBeAllocatedEndLikeARowBuffer) {
#ifdef CHROMALOOM_SANITIZED
  GTEST_SKIP() << "an address-space limit needs the plain build; it runs this";
#endif
  if (running_under_emulation()) GTEST_SKIP() << "qemu-user ignores address-space limits";
  TempDir dir;
  const std::string file =
      raw_header({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "0"),
                  card("EXTEND", "T")}) +
      raw_header({card("XTENSION", "'BINTABLE'"), card("BITPIX", "8"), card("NAXIS", "2"),
                  card("NAXIS1", "8"), card("NAXIS2", "1"), card("PCOUNT", "0"),
                  card("GCOUNT", "1"), card("TFIELDS", "1"), card("TTYPE1", "'COMPRESSED_DATA'"),
                  card("TFORM1", "'1PB(0)'"), card("ZIMAGE", "T"), card("ZBITPIX", "16"),
                  card("ZNAXIS", "2"), card("ZNAXIS1", "100000"), card("ZNAXIS2", "100000"),
                  card("ZTILE1", "100000"), card("ZTILE2", "100000"),
                  card("ZCMPTYPE", "'RICE_1'"), card("ZNAME1", "'BLOCKSIZE'"),
                  card("ZVAL1", "32"), card("ZNAME2", "'BYTEPIX'"), card("ZVAL2", "2"),
                  card("BZERO", "32768"), card("CBLACK", "0"), card("CWHITE", "1")}) +
      std::string(2880, '\0');
  write_file(dir.file("huge.fits"), file);
  write_file(dir.file("out.tif"), "precious");
  RunOptions options;
  options.address_space_limit = 2LL << 30;
  const std::string plane = dir.file("huge.fits[1]");
  const RunResult run =
      run_chromaloom({plane, plane, plane, "1", "1", "1", dir.file("out.tif")}, options);
  EXPECT_EQ(run.out, kNoMemoryForRows);
  EXPECT_EQ(run.exit_status, kNoMemoryStatus) << run.err;
  EXPECT_EQ(read_file(dir.file("out.tif")), "precious");
}

// Tiled planes in files of their own are decompressed side by side, a band at a time. A band that
// cannot be read whole must still end as reading row by row ends: with the failure met first (in
// row order, then red, green, blue), every row before it as read, the failing plane's rows zeros
// from there on and every other plane repeating its last row. Each plane fails its own way here,
// so that whose status wins shows.
TEST(TiledBands, ThatFailEndAsRowByRowReadsDo) {
  const long width = 40, height = 30;
  TempDir dir;
  std::vector<double> values(width * height);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i * 37 % 5000);
  write_plane(dir.file("plain.fits"), plane(width, height, values, 16));
  Tiling tiling;
  tiling.width = width;
  tiling.height = 1;  // one band of all 30 rows, so that the failures below share it
  tiling.compression = GZIP_1;
  const std::array<std::string, 3> files = {"red.fits", "green.fits", "blue.fits"};
  for (const std::string& name : files) compress_plane(dir.file("plain.fits"), dir.file(name), tiling);
  const std::string sound = read_file(dir.file("red.fits"));
  // Green: the gzip stream of row 20's tile loses its magic number (status 414). Blue: row 9's
  // tile lies past the end of the file (status 107). A read of rows meets blue's first.
  std::string garbled = sound;
  const TileTable table(garbled);
  garbled.replace(table.heap_at + table.heap_offset(garbled, 20), 2, std::string(2, '\0'));
  std::string past_the_end = sound;
  point_tile_past_the_end(past_the_end, 9);
  struct Case {
    const char* what;
    std::string red, green, blue;
    int status;  // CFITSIO's; the shell sees it modulo 256
  };
  for (const Case& c : {Case{"green garbled", sound, garbled, sound, 414},
                        Case{"blue past the end", sound, sound, past_the_end, 107},
                        Case{"both: blue's comes first", sound, garbled, past_the_end, 107},
                        Case{"red garbled, blue past the end", garbled, sound, past_the_end, 107},
                        Case{"all three", past_the_end, garbled, past_the_end, 107}}) {
    SCOPED_TRACE(c.what);
    write_file(dir.file("red.fits"), c.red);
    write_file(dir.file("green.fits"), c.green);
    write_file(dir.file("blue.fits"), c.blue);
    std::array<std::string, 3> names;
    for (int k = 0; k < 3; ++k) names[k] = dir.file(files[k]) + "[1]";
    const ReferenceRun expected = reference_run(names, {1, 1, 1});
    ASSERT_EQ(expected.status, c.status % 256);  // the damage is what it is meant to be
    const RunResult run =
        run_chromaloom({names[0], names[1], names[2], "1", "1", "1", dir.file("rgb.tif")});
    EXPECT_EQ(run.out, kSuccessOutput);
    EXPECT_EQ(run.exit_status, c.status % 256) << run.err;
    EXPECT_NE(run.err, "");
    expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
  }
}

// Wide uncompressed planes of several bands, read side by side and ahead, each row made where the
// output's write buffer writes it from: every sample as the row-by-row read gives it, for the
// types whose bands hold few and many rows, and a last band shorter than the others.
TEST(PlainBands, AreConvertedAsTheRowByRowReadGivesThem) {
  struct Case {
    int bitpix;
    long width, height;
  };
  for (const Case c : {Case{16, 2000, 301}, Case{-32, 1500, 97}, Case{8, 3000, 200},
                       Case{-64, 1400, 60}}) {
    SCOPED_TRACE("BITPIX " + std::to_string(c.bitpix) + ", " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    TempDir dir;
    std::vector<double> values(static_cast<std::size_t>(c.width * c.height));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = static_cast<double>(i * 7919 % 251);
      values[i] = c.bitpix < 0 ? v * 257.3 - 900.25 : v;
    }
    const PlaneSpec spec = plane(c.width, c.height, values, c.bitpix);
    const PlanePaths in = write_planes(dir.path(), spec, spec, spec);
    const ReferenceRun expected = reference_run({in.red, in.green, in.blue}, {1.3, 1, 1.63});
    const RunResult run =
        run_chromaloom({in.red, in.green, in.blue, "1.3", "1", "1.63", dir.file("rgb.tif")});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
  }
}

// Uncompressed planes are read in small bands, side by side, the next one ahead while the rows of
// the one before are converted. A band that cannot be read (an I/O error, here made by the fault
// shim from the K-th band read on: the first band, one read ahead, one read while another was
// read ahead) leaves no trace: its rows are read one at a time and the picture is the one without
// the fault, every band after it too.
TEST(PlainBands, ThatFailLeaveNoTrace) {
  CHROMALOOM_SKIP_ON_WINDOWS("a library preloaded into the program (LD_PRELOAD), which wine does not pass on");
  if (kSanitized) GTEST_SKIP() << "a library cannot be preloaded into a sanitizer build";
  const long width = 2000, height = 300;  // bands of 65 rows: five of them
  TempDir dir;
  std::vector<double> values(width * height);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i * 37 % 30000);
  const PlaneSpec spec = plane(width, height, values, 16);
  const PlanePaths in = write_planes(dir.path(), spec, spec, spec);
  const std::vector<std::string> args = {in.red, in.green, in.blue, "1.3", "1", "1.63",
                                         dir.file("rgb.tif")};
  ASSERT_EQ(run_chromaloom(args).exit_status, 0);
  const std::string expected = read_file(dir.file("rgb.tif"));
  for (const int first_failing : {1, 2, 4, 5, 9}) {
    SCOPED_TRACE("band reads fail from the " + std::to_string(first_failing) + "th on");
    RunOptions options;
    options.environment = {"LD_PRELOAD=" CHROMALOOM_FAULT_SHIM,
                           "CHROMALOOM_FAIL_BAND_READS=" + std::to_string(first_failing),
                           "CHROMALOOM_ROW_PIXELS=" + std::to_string(width)};
    const RunResult run = run_chromaloom(args, options);
    EXPECT_NE(run.err.find("band read"), std::string::npos) << "no band read failed";
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, kSuccessOutput);
    EXPECT_TRUE(read_file(dir.file("rgb.tif")) == expected) << "a different picture";
  }
}

// A header of an image without axes (the empty primary array of many archive files) with the
// scaling cards of unsigned 16-bit data: nothing the reading plan does may assume axes. Its one
// pixel's read fails as CFITSIO fails it, and the run ends as the row-by-row read does.
TEST(ImagesWithoutAxes, WithScalingCardsEndAsTheirReadDoes) {
  TempDir dir;
  for (const bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "BSCALE and BZERO" : "no scaling cards");
    std::vector<std::string> cards = {card("SIMPLE", "T"), card("BITPIX", "16"), card("NAXIS", "0")};
    if (scaled) cards.insert(cards.end(), {card("BSCALE", "1"), card("BZERO", "32768")});
    cards.insert(cards.end(), {card("CBLACK", "0"), card("CWHITE", "1")});
    write_file(dir.file("empty.fits"), raw_header(cards));
    const std::string name = dir.file("empty.fits");
    const ReferenceRun expected = reference_run({name, name, name}, {1, 1, 1});
    const RunResult run = run_chromaloom({name, name, name, "1", "1", "1", dir.file("rgb.tif")});
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.out, kSuccessOutput);
    EXPECT_EQ(run.exit_status, expected.status) << run.err;
    EXPECT_EQ(expected.status, 320 % 256);
    expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
  }
}

}  // namespace
}  // namespace chromaloom::testing
