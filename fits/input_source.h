#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fits/decompressor.h"

namespace chromaloom {

// Where CFITSIO takes an input plane from, worked out from its name the way CFITSIO's own drivers
// do: the disk file it reads (after its fallbacks to compressed neighbours and its ~ expansion),
// or standard input, and the file it writes a copy to while opening when the name asks for one
// ("in.fits.gz(copy.fits)"); and, from the name's parse and one look at the disk file's first
// bytes, the route the plane is read by, its compression and the name CFITSIO is given. Worked
// out once; the header check, the opens and the stream driver take it from here, and nothing
// later looks at the name or a disk file's first bytes again. (Standard input has no file to look
// at here: the header check looks at its first bytes once it holds them.)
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
  // kDiskFile holding FITS: how it is compressed, as its first bytes show (kNone where
  // unreadable).
  Compression compression = Compression::kNone;

  enum class Route {
    kCfitsio,  // CFITSIO opens the name itself and reads the plane its own way
    kStream,   // gzip or bzip2, inflated as a stream through our driver (compressed_stream.h)
    kSectionInPlace,  // an image section of an uncompressed file, read without CFITSIO's copy
  };
  Route route = Route::kCfitsio;
  // The name handed to CFITSIO's open. For a disk file holding FITS, CFITSIO is given the file
  // opened here ("/proc/self/fd/N", or the stream driver's form of the name), with the rest of the
  // name (an HDU, filters, a copy) as given; otherwise the name as given.
  std::string cfitsio_name;
  // Where cfitsio_name names the opened file as /proc/self/fd/N: that path, and the file's part
  // of the name as given, which CFITSIO's reports then name instead.
  std::string opened_path, typed_file;

  // kDiskFile holding FITS: the file itself, opened for reading when the name was resolved (-1
  // where it could not be). The header check and the stream read this very file, so a file put in
  // its place by name afterwards is never read by them.
  int fd() const { return opened_ != nullptr ? opened_->fd : -1; }

  // kElsewhere: a file CFITSIO would fetch over the network (http://, ftp://, root:// and their
  // kin), which a run does not read: its reading process makes no connection.
  bool network = false;

  // A home directory (~user) that does not exist. CFITSIO cannot handle it and crashes, so such a
  // name must not reach it.
  bool unknown_home = false;

  // A name that leads to a descriptor of the run's own (/proc/self/fd/N, /dev/fd/N for an N the
  // run was not started with): no file of the user's, so no such file.
  bool own_descriptor = false;

  // A file that cannot be read twice (a pipe, a FIFO), read once and held in memory: fd() is then
  // the file in memory. Where that failed, CFITSIO's status and the report's lines.
  bool held = false;
  int held_status = 0;
  std::vector<std::string> held_report;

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

  // kDiskFile: the image section the name asks for ("*,-*" of "red.fits[*,-*]"), where it asks
  // for nothing else beyond an HDU; empty otherwise.
  std::string section;

  // What the name's parse leaves for locate_input.
  struct Parsed {
    std::string name, url_type, in_file, in_file_as_typed;
    bool streamable = false;
  };
  Parsed parsed_;

  // Closes the file where the last copy of the source goes.
  struct OpenedFile {
    explicit OpenedFile(int descriptor) : fd(descriptor) {}
    ~OpenedFile();
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    const int fd;
  };
  std::shared_ptr<const OpenedFile> opened_;
};

// The name's parse alone, CFITSIO's way: touches no file.
InputSource parse_input(const char* name);
// Then the file the name leads to (after ~ and CFITSIO's fallbacks to compressed neighbours),
// opened once for reading; not a byte of it is read here.
void open_input(InputSource& source);
// Then the opened file looked at once: the route, the compression and the name CFITSIO is given.
void locate_input(InputSource& source);
// All three.
InputSource resolve_input(const char* name);

// Looks up, now, the home directory a "~user" in the name stands for, so that working the name
// out later asks no user database (which may be asked over a socket) from a confined process.
void look_up_homes(const char* name);

// The name of the I/O driver through which gzip and bzip2 planes are streamed (see
// compressed_stream.h): for our own names only.
inline constexpr char kStreamDriverPrefix[] = "chromaloomz://";

}  // namespace chromaloom
