#pragma once

#include <string>

#include "fits/decompressor.h"

namespace chromaloom {

// Where CFITSIO takes an input plane from, worked out from its name the way CFITSIO's own drivers
// do: the disk file it reads (after its fallbacks to compressed neighbours and its ~ expansion),
// or standard input, and the file it writes a copy to while opening when the name asks for one
// ("in.fits.gz(copy.fits)"); and, from one look at the disk file's first bytes, how it is
// compressed, which decides whether it is read as a stream (nothing later looks again, but the
// header check and the stream, which decide on the file they read).
struct InputSource {
  enum class Origin {
    kDiskFile,       // a local file, read in place or unpacked into memory
    kStandardInput,  // "-", "stdin", stdin://, stdinfile://, stream://
    kElsewhere,      // memory, shared memory or the network: no local file
    kUnparsable,     // a name CFITSIO cannot parse, and so fails to open
    kOwnDriver,      // a name that selects a driver of ours, which no user may name
  };
  Origin origin = Origin::kUnparsable;
  std::string disk_file;  // kDiskFile: the file read, as CFITSIO will name it
  // kDiskFile: whether the file holds FITS (plain or compressed), rather than an IRAF image or raw
  // pixels that CFITSIO wraps in a header of its own making.
  bool holds_fits = false;
  // kDiskFile holding FITS: gzip or bzip2, as its first bytes show (kNone where unreadable).
  Compression compression = Compression::kNone;

  // A home directory (~user) that does not exist. CFITSIO cannot handle it and crashes, so such a
  // name must not reach it.
  bool unknown_home = false;

  // The file CFITSIO creates while opening (for a copy of the input, or of standard input), with
  // any "!" (replace an existing file) and "file://" removed; empty when there is none or it is in
  // memory.
  std::string copy_file;

  // The HDU selection and filters, as CFITSIO parses them out of the name.
  std::string extension_spec;
  // A row filter, binning or column filter: with no HDU selected, CFITSIO then moves past a
  // primary array without pixels to the first HDU with data.
  bool has_filter = false;
  // A pixel filter ("[pix X + 1]").
  bool has_pixel_filter = false;
  // A row filter, which CFITSIO takes as an image section where the HDU is an image.
  bool has_row_filter = false;
  // A filter for which CFITSIO copies the whole file, every HDU of it (an image section, a row or
  // column filter, a pixel filter not limited to one HDU), unless the HDU named ends in #.
  bool copies_every_hdu = false;
  // kDiskFile: an IRAF image, whose header names the pixel file CFITSIO reads with it.
  bool iraf = false;

  // kDiskFile: a name whose file CFITSIO would read whole into memory if compressed, and that
  // asks for nothing beyond an HDU (no image section, filter or copy), so that a compressed file
  // can be read as a stream instead.
  bool streamable = false;

  // kDiskFile: the image section the name asks for ("*,-*" of "red.fits[*,-*]"), where it asks
  // for nothing else beyond an HDU; empty otherwise.
  std::string section;
};

InputSource resolve_input(const char* name);

// The name of the I/O driver through which gzip and bzip2 planes are streamed (see
// compressed_stream.h): for our own names only.
inline constexpr char kStreamDriverPrefix[] = "chromaloomz://";

}  // namespace chromaloom
