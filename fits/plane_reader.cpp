#include "fits/plane_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "core/work_pool.h"
#include "fits/black_level.h"
#include "fits/compressed_stream.h"
#include "fits/header_guard.h"

namespace chromaloom {

namespace {

// Reads one header card and splits out its value text. The value buffer is emptied first so that
// a card CFITSIO cannot find never leaves an earlier card's text behind.
void read_card_value(fitsfile* file, const char* keyword, char (&value)[FLEN_VALUE], int& status) {
  char card[FLEN_CARD] = {};
  char comment[FLEN_COMMENT] = {};
  std::memset(value, 0, sizeof value);
  ffgcrd(file, keyword, card, &status);
  ffpsvc(card, value, comment, &status);
}

// Fails an open as CFITSIO fails a name whose driver it does not know, with its report.
void refuse_unknown_driver(const char* name, int& status) {
  ffpmsg("could not find driver for this file: (ffopen)");
  ffpmsg(kStreamDriverPrefix);
  ffpmsg(name);
  status = NO_MATCHING_DRIVER;
}

}  // namespace

void open_planes(InputPlanes& planes, const PlaneNames& names, const PlaneSources& sources,
                 int& status) {
  for (std::size_t c = 0; c < planes.size(); ++c) {
    if (status != 0) continue;  // CFITSIO's open would do nothing
    if (sources[c].origin == InputSource::Origin::kOwnDriver) {
      refuse_unknown_driver(names[c], status);
      continue;
    }
    if (sources[c].network) {
      ffpmsg("network files are not read (the reading process makes no connection);");
      ffpmsg("fetch the file first and name the copy on disk:");
      ffpmsg(names[c]);
      status = FILE_NOT_OPENED;
      continue;
    }
    // An image section read in place has CFITSIO read the headers up to its image only; one it
    // copies, every header of the file.
    const bool has_section = !sources[c].section.empty();
    guard_plane(sources[c], has_section, status);
    if (status != 0) continue;  // CFITSIO's open would do nothing either
    if (open_section_in_place(sources[c], &planes[c].file, planes[c].section)) continue;
    if (has_section) guard_plane(sources[c], false, status);
    if (status != 0) continue;
    hand_file_to_stream(sources[c], status);
    if (status != 0) continue;
    clear_failed_open();
    ffopen(&planes[c].file, sources[c].cfitsio_name.c_str(), READONLY, &status);
    report_damaged_stream(-1, status);
    planes[c].stream = stream_of(planes[c].file);
    LONGLONG header_start = 0, data_start = 0, data_end = 0;
    if (planes[c].stream >= 0 && ffghadll(planes[c].file, &header_start, &data_start, &data_end,
                                          &status) == 0) {
      limit_stream(planes[c].stream, data_end);
    }
  }
}

void read_levels(InputPlanes& planes, int& status) {
  char value[FLEN_VALUE];
  for (InputPlane& plane : planes) {
    read_card_value(plane.file, "CBLACK", value, status);
    plane.black_level = parse_black_level(value);
    // The white level plays no part in the output, but a plane must carry one.
    read_card_value(plane.file, "CWHITE", value, status);
  }
}

void read_geometry(InputPlanes& planes, int& status) {
  for (InputPlane& plane : planes) {
    ffgidm(plane.file, &plane.axis_count, &status);
    ffgiszll(plane.file, 2, plane.axes, &status);
    if (plane.section.in_place && status == 0) {
      plane.axes[0] = plane.section.count[0];
      plane.axes[1] = plane.section.count[1];
    }
  }
}

void report_status(int status, const PlaneSources& sources) {
  if (status == 0) return;
  char text[FLEN_STATUS] = {};
  ffgerr(status, text);
  std::fprintf(stderr, "\nFITSIO status = %d: %s\n", status, text);
  // CFITSIO keeps a message longer than 80 characters as pieces of 80: joined again, so that a
  // name cut across two pieces is found whole.
  std::vector<std::string> messages;
  char message[FLEN_ERRMSG];
  bool continued = false;
  while (ffgmsg(message) != 0) {
    if (continued) {
      messages.back() += message;
    } else {
      messages.emplace_back(message);
    }
    continued = std::strlen(message) == FLEN_ERRMSG - 1;
  }
  for (std::string& line : messages) {
    // CFITSIO read each disk file through the descriptor it was resolved to: its reports name
    // the file as the user did, cut in lines of 80 as CFITSIO cuts its messages.
    for (const InputSource& source : sources) {
      // (A name refused as one of the run's own descriptors may read the same, and stays.)
      const bool typed_by_the_user =
          std::any_of(sources.begin(), sources.end(), [&](const InputSource& refused) {
            return refused.own_descriptor && refused.disk_file == source.opened_path;
          });
      if (source.opened_path.empty() || typed_by_the_user) continue;
      for (std::size_t at = 0; (at = line.find(source.opened_path, at)) != std::string::npos;) {
        const std::size_t end = at + source.opened_path.size();
        if (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
          at = end;  // another descriptor's number that starts with the same digits
          continue;
        }
        line.replace(at, source.opened_path.size(), source.typed_file);
        at += source.typed_file.size();
      }
    }
    std::size_t at = 0;
    do {
      std::fprintf(stderr, "%s\n", line.substr(at, 80).c_str());
      at += 80;
    } while (at < line.size());
  }
}

GeometryFault check_geometry(const InputPlanes& planes) {
  const InputPlane& red = planes[0];
  const InputPlane& green = planes[1];
  const InputPlane& blue = planes[2];
  if (red.axis_count > 2 || blue.axis_count > 2 || green.axis_count > 2) {
    return GeometryFault::kTooManyAxes;
  }
  if (red.width() != blue.width() || blue.width() != green.width() ||
      red.height() != blue.height() || blue.height() != green.height()) {
    return GeometryFault::kUnequalSizes;
  }
  return GeometryFault::kNone;
}

constexpr long kRowTileBandBytes = 1L << 20;
// An uncompressed plane's band: small, as it is the memory a plane read row by row never needed.
constexpr long kPlainBandBytes = 256L << 10;

namespace {

// An uncompressed image stores its numbers in its BITPIX type, so an image with no scaling but
// the usual unsigned offset has every scaled value exact in that type or its unsigned twin.
SampleType uncompressed_type(int bitpix, double bscale, double bzero) {
  if (bscale != 1.0) return SampleType::kDouble;
  switch (bitpix) {
    case FLOAT_IMG:
      if (bzero == 0.0) return SampleType::kFloat;
      break;
    case BYTE_IMG:
      if (bzero == 0.0) return SampleType::kUint8;
      if (bzero == -128.0) return SampleType::kInt8;
      break;
    case SHORT_IMG:
      if (bzero == 0.0) return SampleType::kInt16;
      if (bzero == 32768.0) return SampleType::kUint16;
      break;
    case LONG_IMG:
      if (bzero == 0.0) return SampleType::kInt32;
      if (bzero == 2147483648.0) return SampleType::kUint32;
      break;
  }
  return SampleType::kDouble;
}

// The type every tile of a tile-compressed integer image decodes its stored numbers into, which
// therefore holds them all exactly when they are read with CFITSIO's scaling off. It is not
// BITPIX's: Rice decodes into its BYTEPIX (1, 2, or else 4 bytes), gzip and bzip2 into BITPIX's
// bytes, HCOMPRESS (whose lossy tiles decode outside BITPIX's range) and PLIO into 32-bit
// integers. Anything else is held as doubles (exact for every number of 32 bits or fewer): 64-bit
// images, HCOMPRESS of 32-bit images (decoded into 64 bits), and tiles kept without compression
// (an UNCOMPRESSED_DATA column, or no compression at all), which CFITSIO reads by another road.
SampleType tiled_stored_type(const FITSfile& file, int bitpix) {
  if (bitpix == LONGLONG_IMG || file.cn_uncompressed != 0) return SampleType::kDouble;
  switch (file.compress_type) {
    case RICE_1:
      if (file.rice_bytepix == 1) return SampleType::kUint8;
      if (file.rice_bytepix == 2) return SampleType::kInt16;
      return SampleType::kInt32;
    case GZIP_1:
    case GZIP_2:
    case BZIP2_1:
      if (bitpix == BYTE_IMG) return SampleType::kUint8;
      if (bitpix == SHORT_IMG) return SampleType::kInt16;
      return SampleType::kInt32;
    case HCOMPRESS_1:
      if (bitpix == LONG_IMG) return SampleType::kDouble;
      return SampleType::kInt32;
    case PLIO_1:
      return SampleType::kInt32;
  }
  return SampleType::kDouble;
}

int cfitsio_type_of(SampleType type) {
  switch (type) {
    case SampleType::kFloat:
      return TFLOAT;
    case SampleType::kUint8:
      return TBYTE;
    case SampleType::kInt8:
      return TSBYTE;
    case SampleType::kInt16:
    case SampleType::kOffsetInt16:  // the stored numbers, with CFITSIO's scaling turned off
      return TSHORT;
    case SampleType::kUint16:
      return TUSHORT;
    case SampleType::kInt32:
      return TINT;
    case SampleType::kUint32:
      return TUINT;
    case SampleType::kInt64:
      return TLONGLONG;
    case SampleType::kDouble:
      break;
  }
  return TDOUBLE;
}

// The type an uncompressed image stores its numbers in (its BITPIX).
SampleType stored_type(int bitpix) {
  switch (bitpix) {
    case BYTE_IMG:
      return SampleType::kUint8;
    case SHORT_IMG:
      return SampleType::kInt16;
    case LONG_IMG:
      return SampleType::kInt32;
    case LONGLONG_IMG:
      return SampleType::kInt64;
    case FLOAT_IMG:
      return SampleType::kFloat;
    case DOUBLE_IMG:
      return SampleType::kDouble;
  }
  return SampleType::kDouble;
}

// Has CFITSIO hand over the plane's stored numbers, to be scaled in the conversion by `scale`
// and `offset` (see SampleRow): CFITSIO's own scaling is fused into one rounding on some
// machines, ours is the same two roundings on every one.
void hold_stored(InputPlane& plane, SampleType type, double scale, double offset) {
  int own_status = 0;
  // Where CFITSIO will not turn its scaling off, the plane keeps CFITSIO's scaled read.
  if (ffpscl(plane.file, 1.0, 0.0, &own_status) != 0) return;
  plane.sample_type = type;
  plane.scale = scale;
  plane.offset = offset;
}

// How many of the plane's rows fill `bytes` (at least one, at most the plane's height).
long rows_in(long bytes, const InputPlane& plane) {
  const std::int64_t row_bytes =
      std::max<std::int64_t>(1, plane.width()) * static_cast<std::int64_t>(plane.sample_bytes());
  return static_cast<long>(
      std::max<std::int64_t>(1, std::min<std::int64_t>(bytes / row_bytes, plane.height())));
}

// Whether the file of an uncompressed plane is long enough for all its pixels.
bool holds_every_pixel(const InputPlane& plane, int bitpix) {
  LONGLONG header_start = 0, data_start = 0, data_end = 0;
  int own_status = 0;
  if (ffghadll(plane.file, &header_start, &data_start, &data_end, &own_status) != 0) return false;
  const LONGLONG sample_bytes = (bitpix < 0 ? -bitpix : bitpix) / 8;
  const LONGLONG room = plane.file->Fptr->filesize - data_start;
  if (plane.width() <= 0 || plane.height() <= 0 || sample_bytes <= 0 || room <= 0) return false;
  // width * height * sample_bytes <= room, without a product that could overflow.
  return plane.height() <= room / sample_bytes / plane.width();
}

// Plans how one plane is read (see plan_reading), with the BSCALE and BZERO that CFITSIO itself
// holds for it (those its scaled read would apply).
void plan_plane(InputPlane& plane) {
  plane.band_rows = 1;
  plane.sample_type = SampleType::kDouble;
  plane.scale = 1.0;
  plane.offset = 0.0;
  plane.null_as_nan = false;
  plane.bands_read_apart = false;
  plane.reads_ahead = false;
  plane.ahead_row = -1;
  plane.row_by_row_until = 0;
  // An image without axes has no pixels to plan for (and CFITSIO keeps no scaling for it).
  if (plane.axis_count < 1) return;
  int own_status = 0, bitpix = 0;
  const bool tiled = fits_is_compressed_image(plane.file, &own_status) != 0;
  ffgidt(plane.file, &bitpix, &own_status);
  if (own_status != 0) return;
  FITSfile& file = *plane.file->Fptr;

  if (!tiled) {
    const tcolumn& image = file.tableptr[1];  // the image's scaling, as CFITSIO applies it
    const double bscale = image.tscale, bzero = image.tzero;
    plane.sample_type = uncompressed_type(bitpix, bscale, bzero);
    if (plane.sample_type == SampleType::kUint16) {
      // Unsigned 16-bit planes, as cameras write them, are read as they are stored: CFITSIO's
      // unscaled read is a copy, and the offset of 32768 is added in the conversion, exactly.
      hold_stored(plane, SampleType::kOffsetInt16, 1.0, 0.0);
    } else if (plane.sample_type == SampleType::kDouble && (bscale != 1.0 || bzero != 0.0)) {
      hold_stored(plane, stored_type(bitpix), bscale, bzero);
    }
    // Read in bands too, small ones, so that the three planes are read (and their bytes turned
    // to the machine's order) side by side, and ahead of the rows being converted: where the
    // file holds every pixel. A plane cut short is read a row at a time, as it always was, so
    // that its failure is the one reading row by row meets; a stream's size is known only at its
    // end, and its reads keep their own threads busy.
    if (plane.axis_count >= 2 && plane.stream < 0 && holds_every_pixel(plane, bitpix)) {
      plane.band_rows = rows_in(kPlainBandBytes, plane);
      plane.bands_read_apart = true;
      plane.reads_ahead = true;
    }
    return;
  }

  if (plane.axis_count >= 2) {
    long tile_height = 1;
    if (ffgky(plane.file, TLONG, "ZTILE2", &tile_height, nullptr, &own_status) != 0) {
      tile_height = 1;  // absent: CFITSIO compresses row by row
      own_status = 0;
    }
    plane.band_rows = static_cast<long>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(tile_height, plane.height())));
  }
  if (bitpix < 0) {
    // Quantised tiles keep NaN as a null value: read as doubles, null pixels given as NaN.
    plane.null_as_nan = true;
  } else if (file.cn_zscale == 0 && file.cn_zzero == 0) {
    // Integer tiles: their stored numbers, read with the scaling off, scaled in the conversion.
    // (PLIO tiles of unsigned 16-bit data are stored 32768 up, which CFITSIO takes off before it
    // scales: with a scale other than 1 that is not our arithmetic, so those stay CFITSIO's.)
    const SampleType stored = tiled_stored_type(file, bitpix);
    const double bscale = file.cn_bscale, bzero = file.cn_bzero;
    const bool offset_plio = file.compress_type == PLIO_1 && file.cn_actual_bzero == 32768.0;
    if (bitpix != LONGLONG_IMG && (bscale == 1.0 || !offset_plio)) {
      if (stored == SampleType::kInt16 && bscale == 1.0 && bzero == 32768.0) {
        hold_stored(plane, SampleType::kOffsetInt16, 1.0, 0.0);
      } else {
        hold_stored(plane, stored, bscale, bzero);
      }
    }
  }
  if (plane.sample_type != SampleType::kDouble) {
    const int compression = file.compress_type;
    plane.bands_read_apart =
        compression == RICE_1 || compression == GZIP_1 || compression == GZIP_2;
  }
  // Tiles one row high are read in bands too, of about a mebibyte, so that the planes can be
  // decompressed side by side; each tile is still decompressed once.
  if (plane.axis_count >= 2 && plane.band_rows == 1) {
    plane.band_rows = rows_in(kRowTileBandBytes, plane);
  }
}

}  // namespace

std::size_t InputPlane::sample_bytes() const { return chromaloom::sample_bytes(sample_type); }

namespace {

std::size_t row_bytes(const InputPlane& plane, std::int64_t width) {
  return static_cast<std::size_t>(width) * plane.sample_bytes();
}

void* band_slot(InputPlane& plane, long slot, std::int64_t width) {
  return static_cast<unsigned char*>(plane.band) +
         static_cast<std::size_t>(slot) * row_bytes(plane, width);
}

// The slot that holds image row `row` of a banded plane: bands read ahead take turns in the two
// halves of the band.
long row_slot(const InputPlane& plane, std::int64_t row) {
  const long in_band = static_cast<long>(row % plane.band_rows);
  if (!plane.reads_ahead) return in_band;
  return static_cast<long>((row / plane.band_rows) % 2) * plane.band_rows + in_band;
}

// What CFITSIO is to give for a null pixel of the plane: NaN for a quantised plane, whose null
// pixels CFITSIO gives as NaN itself, as it decodes each tile, so that whether a pixel is null
// depends on its own tile alone (its null flags do not: in a read of several tiles, a tile stored
// without quantising keeps the flags of the tile before it); none checked otherwise.
void* null_value_of(const InputPlane& plane) {
  static double not_a_number = std::numeric_limits<double>::quiet_NaN();
  return plane.null_as_nan ? &not_a_number : nullptr;
}

// Reads `rows` whole rows from image row `first_row` (counted from 0) into `into`: one read, so
// that each tile of a band is decompressed once.
void read_rows(InputPlane& plane, std::int64_t first_row, std::int64_t rows, std::int64_t width,
               void* into, int& status) {
  void* const null_value = null_value_of(plane);
  if (plane.section.in_place) {  // one row at a time (its band is one row)
    read_section_row(plane.file, plane.section, first_row, cfitsio_type_of(plane.sample_type),
                     plane.sample_bytes(), null_value, plane.section_span, into, status);
    return;
  }
  LONGLONG first_pixel[2] = {1, static_cast<LONGLONG>(first_row) + 1};
  const LONGLONG count = static_cast<LONGLONG>(rows) * width;
  ffgpxvll(plane.file, cfitsio_type_of(plane.sample_type), first_pixel, count, null_value, into,
           nullptr, &status);
}

// The plane gives the row it holds in this slot of its band.
void give_slot(InputPlane& plane, void* slot) {
  plane.row = {slot, plane.sample_type, plane.offset, plane.scale};
  plane.gives_zeros = false;
}

// The plane gives zeros: width zero bytes as unsigned 8-bit samples, whatever its type, in its
// band's last slot (the spare row of a banded plane, which nothing else writes while it gives
// zeros; the one row of any other plane).
void give_zeros(InputPlane& plane, std::int64_t width) {
  void* const last = band_slot(plane, plane.band_slots() - 1, width);
  std::memset(last, 0, static_cast<std::size_t>(width));
  plane.row = {last, SampleType::kUint8};
  plane.gives_zeros = true;
}

// Whether CFITSIO may decompress the three planes at once: each its own file to it (one file named
// twice shares its state), and CFITSIO built for threads.
bool decompress_apart(const InputPlanes& planes) {
  return planes[0].file->Fptr != planes[1].file->Fptr &&
         planes[0].file->Fptr != planes[2].file->Fptr &&
         planes[1].file->Fptr != planes[2].file->Fptr && fits_is_reentrant() != 0;
}

// Whether the three planes' bands can be decompressed side by side: all banded alike, in tiles
// whose decoder keeps no state of its own (not quantised floats: their dithering shares a table
// CFITSIO fills on first use; not the H-compress decoder's), each its own file to CFITSIO (one
// file named twice shares its state), and a CFITSIO built for threads.
bool bands_side_by_side(const InputPlanes& planes) {
  for (const InputPlane& plane : planes) {
    if (plane.band_rows < 2 || plane.band_rows != planes[0].band_rows ||
        !plane.bands_read_apart) {
      return false;
    }
  }
  return decompress_apart(planes);
}

// One band read on a worker: the plane, its rows, and the read's own status.
struct BandJob {
  InputPlane* plane = nullptr;
  std::int64_t first_row = 0, rows = 0, width = 0;
  int status = 0;

  static void read(void* job) {
    auto& band = *static_cast<BandJob*>(job);
    band.status = 0;
    InputPlane& plane = *band.plane;
    read_rows(plane, band.first_row, band.rows, band.width,
              band_slot(plane, row_slot(plane, band.first_row), band.width), band.status);
  }
};

// Reads the bands that start at `row`, each whole and with a status of its own: side by side
// (green's and blue's as jobs of the pool while red's is read here) where all three start
// together and may. Each plane first keeps the row it gives now, in its band's spare slot. A band
// that cannot be read whole leaves no trace: it is read again a row at a time, as the rows come
// (so that the first failure, and what every row holds, are those of reading row by row).
void read_bands(InputPlanes& planes, const bool (&starts)[3], std::uint32_t row, std::int64_t width,
                std::int64_t height, WorkPool& pool) {
  int statuses[3] = {0, 0, 0};
  std::int64_t rows[3] = {0, 0, 0};
  for (int c = 0; c < 3; ++c) {
    if (!starts[c]) continue;
    InputPlane& plane = planes[c];
    rows[c] = std::min<std::int64_t>(plane.band_rows, height - row);
    if (!plane.gives_zeros) {
      void* spare = band_slot(plane, plane.band_slots() - 1, width);
      std::memcpy(spare, plane.row.samples, row_bytes(plane, width));
      give_slot(plane, spare);
    }
  }
  ffpmrk();  // what a band that fails leaves on CFITSIO's error stack is no failure of the run's
  // Without a thread, the pool would read green's and blue's bands here and now, before red's:
  // then all three are read here, in order.
  const bool apart = starts[0] && starts[1] && starts[2] && planes[0].reads_apart &&
                     pool.threads() > 0;
  BandJob jobs[3];
  JobGroup bands;
  for (int c = 1; c < 3 && apart; ++c) {
    jobs[c] = {&planes[c], row, rows[c], width, 0};
    pool.submit(bands, {BandJob::read, &jobs[c]});
  }
  for (int c = 0; c < 3; ++c) {
    if (starts[c] && !(apart && c > 0)) {
      read_rows(planes[c], row, rows[c], width, band_slot(planes[c], row_slot(planes[c], row), width),
                statuses[c]);
    }
  }
  pool.wait(bands);
  for (int c = 1; c < 3 && apart; ++c) statuses[c] = jobs[c].status;
  for (int c = 0; c < 3; ++c) {
    if (statuses[c] != 0) planes[c].row_by_row_until = row + static_cast<std::uint32_t>(rows[c]);
  }
  ffcmrk();
}

// A plane's next band, read ahead as a job of the pool.
void read_ahead(void* context) {
  InputPlane& plane = *static_cast<InputPlane*>(context);
  plane.ahead_status = 0;
  const std::int64_t width = plane.width();
  read_rows(plane, plane.ahead_row, std::min<std::int64_t>(plane.band_rows, plane.height() - plane.ahead_row),
            width, band_slot(plane, row_slot(plane, plane.ahead_row), width), plane.ahead_status);
}

// For planes that read ahead, at the row where their bands start: takes the bands the jobs read
// (or reads them now, side by side, where none were read ahead: the first, and the one after a
// band that failed), then has the next bands read while these rows are converted. The next are
// read only while every row of these comes from its band: nothing here calls CFITSIO until they
// are done, so what a band that fails leaves on CFITSIO's error stack is theirs alone to clear.
// A band read ahead that failed leaves no trace, as one read now (see read_bands).
void take_bands_read_ahead(InputPlanes& planes, std::uint32_t row, std::int64_t width,
                           std::int64_t height, WorkPool& pool) {
  const bool were_read_ahead = std::all_of(planes.begin(), planes.end(), [&](const InputPlane& p) {
    return p.ahead_row == static_cast<std::int64_t>(row);
  });
  if (were_read_ahead) {
    for (InputPlane& plane : planes) pool.wait(plane.ahead_job);
    ffcmrk();
    for (InputPlane& plane : planes) {
      plane.ahead_row = -1;
      if (plane.ahead_status == 0) continue;
      const std::int64_t rows = std::min<std::int64_t>(plane.band_rows, height - row);
      plane.row_by_row_until = row + static_cast<std::uint32_t>(rows);
      // Until its rows are read one at a time, it gives the row it gave before (in the other
      // half of the band, which nothing writes now).
      if (!plane.gives_zeros) {
        void* spare = band_slot(plane, plane.band_slots() - 1, width);
        std::memcpy(spare, plane.row.samples, row_bytes(plane, width));
        give_slot(plane, spare);
      }
    }
  } else {
    const bool all[3] = {true, true, true};
    read_bands(planes, all, row, width, height, pool);
  }
  const std::int64_t next = static_cast<std::int64_t>(row) + planes[0].band_rows;
  const bool whole = std::all_of(planes.begin(), planes.end(), [&](const InputPlane& p) {
    return p.row_by_row_until <= row;
  });
  if (next >= height || !whole) return;
  ffpmrk();
  for (InputPlane& plane : planes) {
    plane.ahead_row = next;
    pool.submit(plane.ahead_job, {read_ahead, &plane});
  }
}

// Whether the three planes are sections whose bands of tiles can be decompressed side by side:
// each its own file, in tiles whose decoder keeps no state of its own, and alike in their rows,
// so that each needs its next band at the same row.
bool sections_side_by_side(const InputPlanes& planes) {
  for (const InputPlane& plane : planes) {
    const ImageSection& section = plane.section;
    const ImageSection& first = planes[0].section;
    if (!plane.section_bands_apart || section.band_rows != first.band_rows ||
        section.first[1] != first.first[1] || section.step[1] != first.step[1]) {
      return false;
    }
  }
  return decompress_apart(planes);
}

// One section's band read on a worker.
struct SectionBandJob {
  InputPlane* plane = nullptr;
  std::int64_t row = 0;

  static void read(void* job) {
    auto& band = *static_cast<SectionBandJob*>(job);
    InputPlane& plane = *band.plane;
    read_section_band(plane.file, plane.section, band.row, cfitsio_type_of(plane.sample_type),
                      null_value_of(plane), plane.section_span);
  }
};

// Where every plane is a section that needs its next band at `row`: green's and blue's are read
// as jobs of the pool while red's is read here. Each section then takes its rows from its band.
void read_section_bands(InputPlanes& planes, std::uint32_t row, WorkPool& pool) {
  if (!planes[0].reads_apart || pool.threads() == 0) return;
  for (const InputPlane& plane : planes) {
    const ImageSection& section = plane.section;
    const LONGLONG y = section.first[1] + static_cast<LONGLONG>(row) * section.step[1];
    if (!section.in_place || section.band_rows == 0 ||
        (y >= section.band_low && y <= section.band_high)) {
      return;
    }
  }
  ffpmrk();  // what a band that fails leaves on CFITSIO's error stack is no failure of the run's
  SectionBandJob jobs[3] = {{&planes[0], row}, {&planes[1], row}, {&planes[2], row}};
  JobGroup bands;
  for (int c = 1; c < 3; ++c) pool.submit(bands, {SectionBandJob::read, &jobs[c]});
  SectionBandJob::read(&jobs[0]);
  pool.wait(bands);
  ffcmrk();
}

}  // namespace

void plan_reading(InputPlanes& planes) {
  // What these reads leave on CFITSIO's error stack (a missing card) is no failure of the run's.
  ffpmrk();
  for (InputPlane& plane : planes) {
    plan_plane(plane);
    if (plane.section.in_place) {
      // A section gives its rows one at a time; those of a tile-compressed image are taken from
      // bands of whole tiles it reads itself (see ImageSection).
      ImageSection& section = plane.section;
      if (section.stepped_here) {
        const std::int64_t span_bytes =
            section.span_width() * static_cast<std::int64_t>(plane.sample_bytes());
        section.band_rows = section.tile_rows > 1
                                ? section.tile_rows
                                : std::max<std::int64_t>(1, kRowTileBandBytes / span_bytes);
      }
      plane.section_bands_apart = plane.bands_read_apart && section.band_rows > 0;
      plane.band_rows = 1;
      plane.bands_read_apart = false;
      plane.reads_ahead = false;
    }
  }
  ffcmrk();
  const bool apart = bands_side_by_side(planes) || sections_side_by_side(planes);
  const bool ahead = apart && std::all_of(planes.begin(), planes.end(), [](const InputPlane& p) {
    return p.reads_ahead;
  });
  for (InputPlane& plane : planes) {
    plane.reads_apart = apart;
    plane.reads_ahead = ahead;
  }
}

void give_zeros(InputPlanes& planes, std::int64_t width) {
  for (InputPlane& plane : planes) give_zeros(plane, width);
}

void read_row(InputPlanes& planes, std::uint32_t row, std::int64_t width, std::int64_t height,
              WorkPool& pool, int& status) {
  if (status != 0) return;  // every read is inert: each plane gives what it gave last
  bool starts[3] = {false, false, false};
  bool any_starts = false;
  for (int c = 0; c < 3; ++c) {
    starts[c] = planes[c].band_rows > 1 && row % planes[c].band_rows == 0;
    any_starts = any_starts || starts[c];
  }
  if (any_starts && planes[0].reads_ahead && pool.threads() > 0) {
    take_bands_read_ahead(planes, row, width, height, pool);
  } else if (any_starts) {
    read_bands(planes, starts, row, width, height, pool);
  }
  read_section_bands(planes, row, pool);

  for (InputPlane& plane : planes) {
    if (status != 0) break;  // a plane before this one failed: this one's read is inert
    void* const into = band_slot(plane, row_slot(plane, row), width);
    if (plane.band_rows == 1 || row < plane.row_by_row_until) {
      read_rows(plane, row, 1, width, into, status);
      if (status == 0) {
        give_slot(plane, into);
      } else {
        report_damaged_stream(plane.stream, status);
        give_zeros(plane, width);  // from now on
      }
    } else {
      give_slot(plane, into);
    }
  }
}

void close_planes(InputPlanes& planes, const PlaneSources& sources, int& status) {
  // A stream's check sums lie past the rows read: a stream damaged where only they show it fails
  // the run here, as a failed read of its last row would.
  for (InputPlane& plane : planes) {
    if (plane.stream >= 0) check_stream_end(plane.stream, status);
  }
  for (InputPlane& plane : planes) ffclos(plane.file, &status);
  if (status != 0) report_status(status, sources);
}

}  // namespace chromaloom
