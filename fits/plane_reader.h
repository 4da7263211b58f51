#pragma once

#include <fitsio.h>

#include <array>
#include <cstdint>

#include "core/sample_row.h"
#include "core/work_pool.h"
#include "fits/image_section.h"
#include "fits/input_source.h"

namespace chromaloom {

// One of the three monochrome inputs. Every CFITSIO call of a run shares one status value:
// after the first failure every later call does nothing (closing excepted), so the first
// failure is the one reported and the one the run ends with.
struct InputPlane {
  fitsfile* file = nullptr;
  // The gzip or bzip2 stream the plane is read from (see compressed_stream.h), or -1.
  int stream = -1;
  // An image section read in place (see image_section.h); its size is the plane's.
  ImageSection section;
  std::uint16_t black_level = 0;
  int axis_count = 0;
  // Width then height, as 64-bit numbers on every host (a 32-bit `long` would wrap). A missing axis
  // counts as length 1, so they start at 1.
  LONGLONG axes[2] = {1, 1};
  // How the plane is read: band_rows rows at a time (the tile height of a tile-compressed image,
  // so that each tile is decompressed and copied once; 1 for every other image), each sample held
  // as `sample_type`, scaled by `scale` and `offset` (see SampleRow): the narrowest type that
  // provably holds every number the plane's read can give, doubles where no narrower one does.
  long band_rows = 1;
  SampleType sample_type = SampleType::kDouble;
  double offset = 0.0, scale = 1.0;
  // A floating-point tile-compressed plane: its null pixels (quantised NaN) are given as NaN.
  bool null_as_nan = false;
  // Whether its bands can be read while another plane's are: uncompressed images, and integer
  // tiles in a compression whose CFITSIO decoder keeps no state of its own (Rice, gzip).
  bool bands_read_apart = false;
  // The same, for the bands of tiles a section in place reads itself (see ImageSection).
  bool section_bands_apart = false;
  // Whether the three planes' bands are read side by side, each in a thread of its own.
  bool reads_apart = false;
  // Whether its next band is read ahead, as a job of the pool, while the rows of the one before
  // are converted (uncompressed planes read side by side): its band then holds two, taking turns.
  bool reads_ahead = false;
  // The band being read ahead: its first row (-1: none), the read's own status, and its job.
  std::int64_t ahead_row = -1;
  int ahead_status = 0;
  JobGroup ahead_job;
  // Owned by the run: the band (band_slots() rows of width samples), and room for the part of a
  // row a section spans (its span_samples() samples).
  void* band = nullptr;
  void* section_span = nullptr;
  // The row the plane gives now: one in its band, or zeros (before its first read, and from a
  // failed read on), held as width zero bytes in the band's last slot.
  SampleRow row = {nullptr, SampleType::kDouble};
  bool gives_zeros = true;
  // Rows before this one are read one at a time: the band they lie in could not be read whole.
  std::uint32_t row_by_row_until = 0;

  // A banded plane keeps one more row after its band (or its two): the row it gave before the
  // band was read.
  long band_slots() const { return band_rows > 1 ? band_rows * (reads_ahead ? 2 : 1) + 1 : 1; }
  std::size_t sample_bytes() const;

  std::int64_t width() const { return axes[0]; }
  std::int64_t height() const { return axes[1]; }
};

// Red, green, blue: every loop over the planes runs in that order.
using InputPlanes = std::array<InputPlane, 3>;
using PlaneNames = std::array<const char*, 3>;
using PlaneSources = std::array<InputSource, 3>;

// Opens the planes read-only; the names go to CFITSIO unchanged, so its extended file names
// (HDU selectors, compressed files) work. Each plane's file is checked first for what CFITSIO
// cannot read safely (`sources`: where each name is read from), and fails like an illegal file.
void open_planes(InputPlanes& planes, const PlaneNames& names, const PlaneSources& sources,
                 int& status);

// Reads each plane's black level from CBLACK and requires a CWHITE card.
void read_levels(InputPlanes& planes, int& status);

// Reads each plane's axis count and its first two axis lengths.
void read_geometry(InputPlanes& planes, int& status);

// Writes CFITSIO's report of a failure to standard error, as CFITSIO writes it, with each file
// named as the user named it (`sources`: the inputs, whose files CFITSIO opened by descriptor).
void report_status(int status, const PlaneSources& sources);

enum class GeometryFault { kNone, kTooManyAxes, kUnequalSizes };

// Which rule on the planes' geometry, if any, they break.
GeometryFault check_geometry(const InputPlanes& planes);

// Finds how each plane is best read: as its stored numbers in the narrowest type that holds every
// one of them (see SampleType), scaled in the conversion, and, for a tile-compressed plane, in
// bands of its tile height (ZTILE2, one row when absent; at most the image height) so that each
// tile is decompressed once; every other plane a row at a time. Touches no shared status: a
// missing card is no failure. Call after the geometry check.
void plan_reading(InputPlanes& planes);

// Has every plane give zeros until its first read; call once its band is allocated.
void give_zeros(InputPlanes& planes, std::int64_t width);

// Makes image row `row` (counted from 0; FITS row row + 1) of each plane its current row, `width`
// samples scaled by BSCALE and BZERO. A plane read one row at a time reads it now; a banded plane
// reads its whole band (up to `height`) at the band's first row. The outcome is always that of
// reading every row as doubles, red, green, blue, with the one status: after the first failure
// nothing more is read, the failing plane gives zeros and every other plane its last row.
// Bands read side by side are jobs of `pool`.
void read_row(InputPlanes& planes, std::uint32_t row, std::int64_t width, std::int64_t height,
              WorkPool& pool, int& status);

// Closes the planes whatever the status holds, then reports a failure if there was one.
void close_planes(InputPlanes& planes, const PlaneSources& sources, int& status);

}  // namespace chromaloom
