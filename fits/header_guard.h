#pragma once

#include <string>
#include <vector>

#include "fits/input_source.h"

namespace chromaloom {

// CFITSIO keeps at most this many axis lengths of an image; it fills them from a header without a
// bound, so a header with more axes (the FITS standard allows 999) corrupts its memory.
inline constexpr long kMaxCfitsioAxes = 99;

// Checks every header CFITSIO will read for a plane before the plane is handed to it, parsed as
// CFITSIO parses it (its fixed card positions, which of two equal cards it takes, its value
// parsers), and fails the plane the way CFITSIO fails an illegal file: the status set, messages
// on CFITSIO's error stack. Does nothing when the status is already set.
//
// The headers read: every one up to the selected HDU (by number, by name, or past an empty
// primary array where a filter asks for data), and every one after it where a filter makes
// CFITSIO copy the whole file (image sections, row, column and pixel filters, unless the HDU
// named ends in #; with `section_in_place`, an image section that the reader reads in place,
// without CFITSIO's copy, copies nothing). Plain, gzip, bzip2 and compress-packed files and
// standard input alike (standard input is first taken whole into memory, and CFITSIO then reads
// it from there).
//
// Refused (CFITSIO would write past its memory, divide by zero, or read a next header where
// none is):
// - more than 99 axes in an image header: BAD_NAXIS (212);
// - a negative PCOUNT or GCOUNT in an image header: BAD_PCOUNT (214), BAD_GCOUNT (215);
// - a data size past 2^63 bytes: BAD_NAXES (213); a negative THEAP in a binary table: BAD_NAXIS;
// - in a tile-compressed image, a tile length or a Rice block size below 1: BAD_NAXIS;
// - an image section of an image of more than 9 axes, a pixel filter on an image without pixels:
//   BAD_NAXIS;
// - an extension of an unknown type right after a tile-compressed image (CFITSIO sizes it from
//   that image): BAD_NAXIS.
// And a name in the home directory of a user that does not exist: FILE_NOT_OPENED.
void guard_plane(const InputSource& source, bool section_in_place, int& status);

// One header as the guard reads it: where it starts, CFITSIO's type for it (a compressed image
// counts as an image) and its image axes (ZNAXIS for a compressed image).
struct HeaderSeen {
  long long start;
  int type;
  long dimensions;
  bool table;  // an ASCII or binary table, or a tile-compressed image in one
};

// Every header of the file in turn, as the guard reads them when CFITSIO walks the whole file,
// up to the first CFITSIO fails on (or the end); `refused` tells whether the walk ended at one the
// guard refuses instead. For comparing the guard's reading with CFITSIO's own. (The guard does
// not check a table's column definitions, so it may read on past a table CFITSIO fails on; never
// the other way round.)
std::vector<HeaderSeen> headers_in_turn(const std::string& path, bool& refused);

}  // namespace chromaloom
