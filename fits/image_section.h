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

  // How many samples the part of a row the section spans holds, where a read needs room for them
  // besides the row it gives (a step along the row taken here); 0 where it does not.
  LONGLONG span_samples() const;
};

// Opens the image a name with a section selects, without the section, where the section can be
// read in place: an uncompressed or tile-compressed image of one or two axes in a file that is not
// gzip- or bzip2-compressed, and a section CFITSIO's own parser reads within the image's bounds.
// True with `file` open and `section` set; false (nothing left open, CFITSIO's error stack as it
// was) where CFITSIO's copy is to be used as before.
bool open_section_in_place(const InputSource& source, fitsfile** file, ImageSection& section);

// Reads row `row` (counted from 0) of the section: count[0] samples of `type` (CFITSIO's datatype
// code), each `sample_bytes` long, into `into`. `null_value` is CFITSIO's for null pixels (or
// null: none checked); `span` holds span_samples() samples.
void read_section_row(fitsfile* file, const ImageSection& section, std::int64_t row, int type,
                      std::size_t sample_bytes, void* null_value, void* span, void* into,
                      int& status);

}  // namespace chromaloom
