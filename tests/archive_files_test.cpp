// Real archive images, compressed with CFITSIO's own fpack in every mode archives use, named in
// four layouts (three files, three extensions of one file, one file named three times, three
// files turned over by an image section), and damaged (cut short, a corrupt tile): every run
// gives, sample for sample, exit status and standard output, what a plain row-by-row read of the
// same names as doubles gives.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/reference_read.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tile_table.h"

namespace chromaloom::testing {
namespace {

constexpr const char* kFpack = "/usr/bin/fpack";

struct Image {
  const char* name;
  const char* file;  // in tests/data/archive
  std::array<const char*, 3> hdus;
  std::array<long, 3> black_levels;
  std::array<double, 3> ratios;
  bool floating;
};

void PrintTo(const Image& i, std::ostream* os) { *os << i.name; }

struct Mode {
  const char* name;
  std::vector<std::string> fpack_options;  // empty: the uncompressed planes themselves
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

void check(int status, const std::string& what) {
  if (status == 0) return;
  char text[FLEN_STATUS];
  ffgerr(status, text);
  FAIL() << what << ": CFITSIO status " << status << " " << text;
}

// Copies one HDU of an archive image as the next image of `out`, with the cards chromaloom needs.
void copy_plane(const Image& image, int c, fitsfile* out, int& status) {
  const std::string source = std::string(CHROMALOOM_SOURCE_DIR) + "/tests/data/archive/" +
                             image.file + "[" + image.hdus[c] + "]";
  fitsfile* in = nullptr;
  ffopen(&in, source.c_str(), READONLY, &status);
  ffcopy(in, out, 0, &status);
  long black = image.black_levels[c], white = 65535;
  ffpkyj(out, "CBLACK", black, nullptr, &status);
  ffpkyj(out, "CWHITE", white, nullptr, &status);
  int close_status = 0;
  if (in != nullptr) ffclos(in, &close_status);
}

// planes.fits: an empty primary array and the three planes as extensions 1 to 3; and red.fits,
// green.fits, blue.fits: each plane as a primary image.
void write_uncompressed(const Image& image, const TempDir& dir) {
  int status = 0;
  fitsfile* all = nullptr;
  ffinit(&all, ("!" + dir.file("planes.fits")).c_str(), &status);
  ffcrim(all, BYTE_IMG, 0, nullptr, &status);
  const char* singles[3] = {"red.fits", "green.fits", "blue.fits"};
  for (int c = 0; c < 3; ++c) {
    copy_plane(image, c, all, status);
    fitsfile* one = nullptr;
    ffinit(&one, ("!" + dir.file(singles[c])).c_str(), &status);
    copy_plane(image, c, one, status);
    ffclos(one, &status);
  }
  ffclos(all, &status);
  check(status, std::string("writing the planes of ") + image.name);
}

std::string fpack(const Mode& mode, const TempDir& dir, const std::string& in,
                  const std::string& out) {
  std::vector<std::string> args = {kFpack};
  args.insert(args.end(), mode.fpack_options.begin(), mode.fpack_options.end());
  args.insert(args.end(), {"-O", dir.file(out), dir.file(in)});
  const RunResult run = run_program(args);
  EXPECT_EQ(run.exit_status, 0) << "fpack " << mode.name << " " << in << ": " << run.err;
  return out;
}

struct Layout {
  const char* name;
  std::array<std::string, 3> names;
};

// The reference of names that turn the planes over with "[*,-*]" is that of the planes themselves,
// rows in the other order: a section is read in place, each pixel as a read of the plane gives it
// (CFITSIO's copy of a section can differ: it fails for lossy HCOMPRESS tiles that decode outside
// their type).
ReferenceRun reference_of(const std::array<std::string, 3>& paths, const Image& image) {
  const std::string flip = "[*,-*]";
  const bool turned = paths[0].size() > flip.size() &&
                      paths[0].compare(paths[0].size() - flip.size(), flip.size(), flip) == 0;
  if (!turned) return reference_run(paths, image.ratios);
  std::array<std::string, 3> planes;
  for (int c = 0; c < 3; ++c) planes[c] = paths[c].substr(0, paths[c].size() - flip.size());
  ReferenceRun expected = reference_run(planes, image.ratios);
  const std::size_t row = static_cast<std::size_t>(expected.width) * 3;
  for (long top = 0, bottom = expected.height - 1; top < bottom; ++top, --bottom) {
    std::swap_ranges(expected.samples.begin() + top * row, expected.samples.begin() + (top + 1) * row,
                     expected.samples.begin() + bottom * row);
  }
  return expected;
}

void expect_as_the_reference(const std::array<std::string, 3>& names, const Image& image,
                             const TempDir& dir) {
  std::array<std::string, 3> paths;
  for (int c = 0; c < 3; ++c) paths[c] = dir.file(names[c]);
  const ReferenceRun expected = reference_of(paths, image);
  std::vector<std::string> args(paths.begin(), paths.end());
  for (double ratio : image.ratios) args.push_back(std::to_string(ratio));
  args.push_back(dir.file("rgb.tif"));
  unlink(dir.file("rgb.tif").c_str());
  RunOptions options;
  options.timeout_seconds = 60;
  const RunResult run = run_chromaloom(args, options);
  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.exit_status, expected.status) << run.err;
  if (!expected.rows) {
    EXPECT_EQ(run.out, expected.geometry_refused ? kUnequal : kOpening);
    EXPECT_FALSE(file_exists(dir.file("rgb.tif")));
    return;
  }
  EXPECT_EQ(run.out, kSuccessOutput);
  expect_tiff_as_the_reference(dir.file("rgb.tif"), expected);
}

class ArchiveFiles : public ::testing::TestWithParam<std::tuple<Image, Mode>> {};

TEST_P(ArchiveFiles, ReadAsTheirRowsAsDoublesAre) {
  const auto& [image, mode] = GetParam();
  TempDir dir;
  write_uncompressed(image, dir);
  if (HasFatalFailure()) return;

  std::vector<Layout> layouts;
  std::string red, green, blue, all;
  if (mode.fpack_options.empty()) {
    layouts = {{"three files", {"red.fits", "green.fits", "blue.fits"}},
               {"three extensions", {"planes.fits[1]", "planes.fits[2]", "planes.fits[3]"}},
               {"one file three times", {"planes.fits[2]", "planes.fits[2]", "planes.fits[2]"}},
               {"turned over", {"red.fits[*,-*]", "green.fits[*,-*]", "blue.fits[*,-*]"}}};
  } else {
    red = fpack(mode, dir, "red.fits", "red.fz");
    green = fpack(mode, dir, "green.fits", "green.fz");
    blue = fpack(mode, dir, "blue.fits", "blue.fz");
    all = fpack(mode, dir, "planes.fits", "planes.fz");
    layouts = {{"three files", {red + "[1]", green + "[1]", blue + "[1]"}},
               {"three extensions", {all + "[1]", all + "[2]", all + "[3]"}},
               {"one file three times", {all + "[2]", all + "[2]", all + "[2]"}},
               {"turned over", {red + "[1][*,-*]", green + "[1][*,-*]", blue + "[1][*,-*]"}}};
  }
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    expect_as_the_reference(layout.names, image, dir);
  }

  // Damage, in the layout of three files: green with a corrupt tile (for an uncompressed plane, a
  // stretch of garbage in its data), blue cut short. Each alone, and both (whichever a row-by-row
  // read meets first decides).
  const std::array<std::string, 3> files = layouts[0].names;
  const std::string green_file = dir.file(files[1].substr(0, files[1].find('[')));
  const std::string blue_file = dir.file(files[2].substr(0, files[2].find('[')));
  const std::string green_whole = read_file(green_file), blue_whole = read_file(blue_file);
  std::string corrupt = green_whole;
  if (mode.fpack_options.empty()) {
    corrupt.replace(corrupt.size() * 3 / 5, 64, std::string(64, '\x5a'));
  } else {
    // The middle tile's descriptor points past the end of the file. (Garbage in a tile's bytes
    // would do no better as a test: CFITSIO's decoders read and write out of bounds on it, and
    // whether that crashes depends on the memory around them.)
    point_tile_past_the_end(corrupt, TileTable(corrupt).rows / 2);
  }
  // Cut at a block boundary: CFITSIO pads a partial last block with zeros, and a gzip tile whose
  // end is zeros makes its decoder grow a buffer without end (a crash of its own, not a read).
  const std::string cut = blue_whole.substr(0, blue_whole.size() * 3 / 4 / 2880 * 2880);
  struct Damage {
    const char* what;
    bool green_corrupt, blue_cut;
  };
  for (const Damage damage :
       {Damage{"green corrupt", true, false}, Damage{"blue cut short", false, true},
        Damage{"green corrupt, blue cut short", true, true}}) {
    SCOPED_TRACE(damage.what);
    write_file(green_file, damage.green_corrupt ? corrupt : green_whole);
    write_file(blue_file, damage.blue_cut ? cut : blue_whole);
    expect_as_the_reference(files, image, dir);
  }
}

const Mode kIntegerModes[] = {
    {"uncompressed", {}},
    {"rice_rows", {"-r"}},
    {"rice_tiles_50x30", {"-r", "-t", "50,30"}},
    {"rice_whole_image", {"-r", "-w"}},
    {"gzip", {"-g1"}},
    {"gzip_shuffled_tiles_64x17", {"-g2", "-t", "64,17"}},
    {"hcompress", {"-h"}},
    {"hcompress_lossy", {"-h", "-s", "4"}},
    {"hcompress_lossy_tiles_40x24", {"-h", "-s", "2.5", "-t", "40,24"}},
};

// fpack keeps tiles without compression for 16-bit images and wider only.
const Mode kUncompressedTileModes[] = {
    {"tiles_without_compression", {"-d"}},
};

const Mode kPlioModes[] = {
    {"plio", {"-p"}},
    {"plio_tiles_33x20", {"-p", "-t", "33,20"}},
};

const Mode kFloatModes[] = {
    {"uncompressed", {}},
    {"quantised_dithered", {"-qt", "4"}},
    {"quantised_not_dithered", {"-q0", "4"}},
    {"quantised_zeros_kept", {"-qzt", "4"}},
    {"quantised_tiles_30x20", {"-qt", "2", "-t", "30,20"}},
    {"quantised_tiles_100x100", {"-q", "4", "-t", "100,100"}},
    {"quantised_16", {"-q", "16"}},
    {"quantised_whole_image", {"-qt", "4", "-w"}},
    {"quantised_gzip", {"-g1", "-qt", "4"}},
    {"quantised_hcompress", {"-h", "-qt", "4"}},
    {"lossless_gzip", {"-g1", "-q", "0"}},
    {"lossless_gzip_shuffled", {"-g2", "-q", "0", "-t", "50,7"}},
};

const Image kIntegerImages[] = {
    {"hubble_deep_field_8bit",
     "hubble-deep-field.fits.gz",
     {"1", "2", "3"},
     {12, 8, 20},
     {110, 130, 90},
     false},
    {"gemini_unsigned_16bit",
     "gemini-multi.fits.gz",
     {"1", "2", "3"},
     {700, 600, 350},
     {1.3, 1.0, 1.63},
     false},
    {"hst_stis_unsigned_16bit",
     "hst-stis-raw.fits.gz",
     {"1", "4", "1"},
     {1500, 1400, 1300},
     {20, 21, 22},
     false},
    {"m51_signed_16bit",
     "simple.fits.gz",
     {"0", "0", "0"},
     {100, 50, 65535},
     {3.1, 2.2, 1.7},
     false},
    {"dss_plate_signed_16bit",
     "dss-plate.fits.gz",
     {"0", "0", "0"},
     {9000, 8000, 12000},
     {4.2, 3.9, 5.3},
     false},
};

const Image kFloatImages[] = {
    {"hmi_magnetogram_with_nan",
     "hmi-magnetogram.fits.gz",
     {"0", "0", "0"},
     {0, 0, 0},
     {20, -20, 5},
     true},
    {"aia_171", "aia-171.fits.gz", {"0", "0", "0"}, {0, 10, 20}, {30, 20, 10}, true},
    // NaN wherever the projection leaves the sphere: quantised, its tiles next to those regions
    // are where CFITSIO's reads of several rows at once flagged good pixels as null.
    {"all_sky_projection_with_nan",
     "all-sky-azp.fits.gz",
     {"0", "0", "0"},
     {0, 1, 2},
     {-3000, 2000, 4000},
     true},
};

std::string case_name(const ::testing::TestParamInfo<std::tuple<Image, Mode>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Integers, ArchiveFiles,
                         ::testing::Combine(::testing::ValuesIn(kIntegerImages),
                                            ::testing::ValuesIn(kIntegerModes)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(SixteenBitIntegers, ArchiveFiles,
                         ::testing::Combine(::testing::ValuesIn(kIntegerImages + 1,
                                                                kIntegerImages + 5),
                                            ::testing::ValuesIn(kUncompressedTileModes)),
                         case_name);
// fpack's PLIO takes only non-negative integers: the first three images.
INSTANTIATE_TEST_SUITE_P(NonNegativeIntegers, ArchiveFiles,
                         ::testing::Combine(::testing::ValuesIn(kIntegerImages, kIntegerImages + 3),
                                            ::testing::ValuesIn(kPlioModes)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Floats, ArchiveFiles,
                         ::testing::Combine(::testing::ValuesIn(kFloatImages),
                                            ::testing::ValuesIn(kFloatModes)),
                         case_name);

}  // namespace
}  // namespace chromaloom::testing
