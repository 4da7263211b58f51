#pragma once

#include <fitsio.h>

#include <cstddef>
#include <cstdint>

#include "fits/input_source.h"

namespace chromaloom {

// An image section ("red.fits[*,-*]", "[100:900:2,*]") read in place: the selected pixels of the
// image itself, a row at a time through CFITSIO's subset reads, instead of CFITSIO's copy of the
// whole section in memory. Per axis: the image pixel (counted from 1) of the section's first
// pixel, the step to the next (negative where the range runs backwards), and how many there are.
struct ImageSection {
  bool in_place = false;
  // A tile-compressed image: CFITSIO reads the part of each row the section spans, pixel after
  // pixel, and the step along the row is taken here (its subset read of tiles picks the wrong
  // pixels for some steps, as its copy of a section does).
  bool stepped_here = false;
  LONGLONG first[2] = {1, 1};
  LONGLONG step[2] = {1, 1};
  LONGLONG count[2] = {1, 1};

  // A tile-compressed image is read a band of its rows at a time, the part of each the section
  // spans, so that each tile is decompressed once, not once for every row it serves: bands of
  // `band_rows` image rows aligned on its tiles (`tile_rows` high; of about a mebibyte where its
  // tiles are one row high), the section's rows then taken from the band. 0: a row at a time
  // (every other image, and from a band that could not be read whole on). The image rows (from
  // 1) the band holds now: band_low to band_high.
  LONGLONG tile_rows = 1;
  LONGLONG band_rows = 0;
  LONGLONG band_low = 0, band_high = -1;

  // How many image pixels the part of a row the section spans holds.
  LONGLONG span_width() const;
  // How many samples a read needs room for besides the row it gives: the band, or the part of a
  // row the section spans where the step along the row is taken here; 0 where it needs none.
  LONGLONG span_samples() const;
};

// Opens the image a name with a section selects, without the section, where the section can be
// read in place: an uncompressed or tile-compressed image of one or two axes in a file that is not
// gzip- or bzip2-compressed, and a section CFITSIO's own parser reads within the image's bounds.
// True with `file` open and `section` set; false (nothing left open, CFITSIO's error stack as it
// was) where CFITSIO's copy is to be used as before.
bool open_section_in_place(const InputSource& source, fitsfile** file, ImageSection& section);

// Where the section is read in bands and row `row` (counted from 0) lies outside the band held:
// reads the band that holds it into `band` (span_samples() samples), each tile it touches
// decompressed once. False where it was not needed, or could not be read whole (the section is
// then read a row at a time from there on); what a failed read leaves on CFITSIO's error stack is
// the caller's to clear. May run on a thread of its own while other planes' bands are read.
bool read_section_band(fitsfile* file, ImageSection& section, std::int64_t row, int type,
                       void* null_value, void* band);

// Reads row `row` (counted from 0) of the section: count[0] samples of `type` (CFITSIO's datatype
// code), each `sample_bytes` long, into `into`. `null_value` is CFITSIO's for null pixels (or
// null: none checked); `span` holds span_samples() samples. Each pixel is what a read of that row
// alone gives: a band that cannot be read whole leaves no trace, and the rows are read one at a
// time from then on.
void read_section_row(fitsfile* file, ImageSection& section, std::int64_t row, int type,
                      std::size_t sample_bytes, void* null_value, void* span, void* into,
                      int& status);

}  // namespace chromaloom
