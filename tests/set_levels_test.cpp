// Planes from capture and stacking programs mostly lack CBLACK and CWHITE, and chromaloom refuses
// them (202). scripts/set-levels writes the two cards into copies (or, asked, into the planes):
// the copies must convert exactly as planes written with those cards do, in every form the
// script takes (plain, tile-compressed, gzip), leave the planes and every data byte as they were,
// and keep a card a plane already has unless told to replace it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/expected_output.h"
#include "tests/support/fits_fixture.h"
#include "tests/support/packing.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace chromaloom::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
const std::string kScript = CHROMALOOM_SOURCE_DIR "/scripts/set-levels";

PlaneSpec ramp_plane(std::optional<std::string> cblack, std::vector<std::string> extra = {}) {
  const long width = 30, height = 20;
  std::vector<double> values(width * height);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i * 97 % 4000);
  PlaneSpec spec = plane(width, height, values, 16);
  spec.cblack = std::move(cblack);
  spec.cwhite = spec.cblack ? std::optional<std::string>("65535") : std::nullopt;
  spec.extra_cards = std::move(extra);
  return spec;
}

RunResult convert(const std::vector<std::string>& planes, const std::string& output) {
  return run_chromaloom({planes[0], planes[1], planes[2], "1.3", "1", "1.63", output});
}

TEST(SetLevels, CopiesConvertAsPlanesWrittenWithTheCards) {
  TempDir dir;
  mkdir(dir.file("carded").c_str(), 0755);
  // Without the cards, and with the END card the last of a full block (the cards need a new one):
  // as many comment cards as fill the header of a plane without them up to its last card.
  write_plane(dir.file("probe.fits"), ramp_plane(std::nullopt));
  const std::string probe = read_file(dir.file("probe.fits"));
  std::size_t cards_before_end = 0;
  while (probe.compare(cards_before_end * 80, 8, "END     ") != 0) ++cards_before_end;
  ASSERT_LT(cards_before_end, 35u);
  std::vector<std::string> filler(35 - cards_before_end, "COMMENT " + std::string(72, 'x'));
  for (const bool full_block : {false, true}) {
    SCOPED_TRACE(full_block ? "END at the end of a block" : "room left in the header");
    const std::vector<std::string> extra = full_block ? filler : std::vector<std::string>{};
    const PlanePaths bare = write_planes(dir.path(), ramp_plane(std::nullopt, extra),
                                         ramp_plane(std::nullopt, extra),
                                         ramp_plane(std::nullopt, extra));
    const PlanePaths carded = write_planes(dir.file("carded"), ramp_plane("100", extra),
                                           ramp_plane("100", extra), ramp_plane("100", extra));
    ASSERT_EQ(convert({carded.red, carded.green, carded.blue}, dir.file("expected.tif")).exit_status, 0);
    const std::string expected = read_file(dir.file("expected.tif"));
    const RunResult refused = convert({bare.red, bare.green, bare.blue}, dir.file("rgb.tif"));
    EXPECT_EQ(refused.exit_status, 202) << refused.err;

    // The same planes tile-compressed and gzip-packed.
    Tiling tiling;
    for (const std::string& path : {bare.red, bare.green, bare.blue}) {
      compress_plane(path, path + ".fz", tiling);
      write_file(path + ".gz", gzip(read_file(path)));
    }
    struct Form {
      const char* name;
      std::string suffix, copy_suffix, hdu;
    };
    for (const Form& form : {Form{"plain", "", "-levels.fits", ""},
                             Form{"tiles", ".fz", "-levels.fits.fz", "[1]"},
                             Form{"gzip", ".gz", "-levels.fits.gz", ""}}) {
      SCOPED_TRACE(form.name);
      std::vector<std::string> args = {kPython, kScript, "--black", "100"};
      std::vector<std::string> copies, before;
      for (const std::string& path : {bare.red, bare.green, bare.blue}) {
        args.push_back(path + form.suffix);
        before.push_back(read_file(path + form.suffix));
        copies.push_back(path.substr(0, path.size() - 5) + form.copy_suffix);
      }
      const RunResult script = run_program(args);
      ASSERT_EQ(script.exit_status, 0) << script.err;
      EXPECT_EQ(script.err, "");
      if (form.suffix.empty()) {
        // The cards took a block of their own where the header had no room left, and none else.
        EXPECT_EQ(read_file(copies[0]).size(), before[0].size() + (full_block ? 2880 : 0));
      }
      for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(read_file(args[4 + c]), before[c]) << "a plane was changed";
        EXPECT_NE(script.out.find(copies[c]), std::string::npos) << script.out;
      }
      const RunResult run = convert({copies[0] + form.hdu, copies[1] + form.hdu,
                                     copies[2] + form.hdu}, dir.file("rgb.tif"));
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_TRUE(read_file(dir.file("rgb.tif")) == expected) << "a different picture";
    }
  }
}

// A plane with the cards keeps them (and says so) unless --replace; --in-place changes the plane
// itself; --into writes the copies into a folder; levels that are not whole numbers from 0 to
// 65535 are refused before anything is written.
TEST(SetLevels, KeepsCardsAPlaneHasAndRefusesWhatIsNoLevel) {
  TempDir dir;
  write_plane(dir.file("has.fits"), ramp_plane("512"));
  const std::string original = read_file(dir.file("has.fits"));

  RunResult kept = run_program({kPython, kScript, "--black", "0", dir.file("has.fits")});
  EXPECT_EQ(kept.exit_status, 0) << kept.err;
  EXPECT_NE(kept.err.find("keeps CBLACK = 512"), std::string::npos) << kept.err;
  EXPECT_EQ(read_file(dir.file("has-levels.fits")), original);

  mkdir(dir.file("into").c_str(), 0755);
  RunResult replaced = run_program(
      {kPython, kScript, "--black", "0", "--replace", "--into", dir.file("into"), dir.file("has.fits")});
  EXPECT_EQ(replaced.exit_status, 0) << replaced.err;
  const std::string copy = read_file(dir.file("into/has.fits"));
  EXPECT_NE(copy.find("CBLACK  =                    0 /"), std::string::npos);
  EXPECT_EQ(copy.find("512"), std::string::npos);
  EXPECT_EQ(copy.size(), original.size());
  EXPECT_EQ(read_file(dir.file("has.fits")), original);

  RunResult in_place =
      run_program({kPython, kScript, "--black", "7", "--replace", "--in-place", dir.file("has.fits")});
  EXPECT_EQ(in_place.exit_status, 0) << in_place.err;
  EXPECT_NE(read_file(dir.file("has.fits")).find("CBLACK  =                    7 /"),
            std::string::npos);

  for (const char* level : {"-1", "1.5", "65536", "bias"}) {
    SCOPED_TRACE(level);
    const std::vector<std::string> before = dir.names();
    RunResult refused = run_program({kPython, kScript, "--black", level, dir.file("has.fits")});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find("whole number from 0 to 65535"), std::string::npos) << refused.err;
    EXPECT_EQ(dir.names(), before);
  }
  // Something that is not FITS: said, and no copy.
  write_file(dir.file("notes.fits"), "not a FITS file");
  RunResult not_fits = run_program({kPython, kScript, "--black", "0", dir.file("notes.fits")});
  EXPECT_EQ(not_fits.exit_status, 1);
  EXPECT_NE(not_fits.err.find("not a FITS file"), std::string::npos) << not_fits.err;
  EXPECT_FALSE(file_exists(dir.file("notes-levels.fits")));
}

// A plane with a CHECKSUM card (as archives write them) still checks once the cards are added:
// the script makes it right for the new header.
TEST(SetLevels, MakesACheckSumRightAgain) {
  TempDir dir;
  write_plane(dir.file("plain.fits"), ramp_plane(std::nullopt));
  const RunResult summed = run_program(
      {kPython, "-c",
       "import sys; from astropy.io import fits; fits.open(sys.argv[1]).writeto(sys.argv[2], "
       "checksum=True)",
       dir.file("plain.fits"), dir.file("summed.fits")});
  ASSERT_EQ(summed.exit_status, 0) << summed.err;
  ASSERT_NE(read_file(dir.file("summed.fits")).find("CHECKSUM= '"), std::string::npos);
  const RunResult script = run_program({kPython, kScript, "--black", "3", dir.file("summed.fits")});
  ASSERT_EQ(script.exit_status, 0) << script.err;
  // astropy verifies every check sum as it opens the file; a wrong one is a warning, here an error.
  const RunResult verified = run_program(
      {kPython, "-W", "error", "-c",
       "import sys; from astropy.io import fits; h = fits.open(sys.argv[1], checksum=True); "
       "print(h[0].header['CBLACK'])",
       dir.file("summed-levels.fits")});
  EXPECT_EQ(verified.exit_status, 0) << verified.err;
  EXPECT_EQ(verified.out, "3\n");
}

}  // namespace
}  // namespace chromaloom::testing
