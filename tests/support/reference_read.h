#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace chromaloom::testing {

// What a run must give for three plane names and ratios, worked out the plain way, independently
// of the tool's read paths: CFITSIO opens the three names, reads each CBLACK and CWHITE card and
// each geometry, then reads every row as doubles with one shared status, red, green, blue for each
// row, in row order (a floating-point plane's null pixels read as NaN). From
// the first failing read on every read does nothing: the failing plane's rows are zeros from that
// row on, and every other plane repeats the last row it read.
struct ReferenceRun {
  int status = 0;                 // the run's exit status, 0..255 as the shell sees it
  bool rows = false;              // whether the run reaches the rows (and writes a TIFF)
  bool geometry_refused = false;  // more than two axes or unequal sizes
  long width = 0, height = 0;
  std::vector<std::uint16_t> samples;  // row by row, pixel by pixel, red green blue
};

ReferenceRun reference_run(const std::array<std::string, 3>& names,
                           const std::array<double, 3>& ratios);

// Expects the TIFF at `path` to hold exactly the reference's samples (the first few differences
// are named).
void expect_tiff_as_the_reference(const std::string& path, const ReferenceRun& expected);

}  // namespace chromaloom::testing
