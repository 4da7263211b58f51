#include "fits/image_section.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// CFITSIO's parser of one axis of an image section, declared in its internal header only.
extern "C" int fits_get_section_range(char** ptr, long* secmin, long* secmax, long* incre,
                                      int* status);

namespace chromaloom {

namespace {

// The section's ranges, as CFITSIO's copy of a section takes them: "*" the whole axis, "-*" the
// whole axis backwards, "a:b" and "a:b:step" from a to b (backwards where a > b). False where
// CFITSIO's copy would refuse it or where the numbers are ones it would take in ways of its own.
bool parse_section(const std::string& text, int naxis, const LONGLONG (&axes)[2],
                   ImageSection& section) {
  std::vector<char> expression(text.begin(), text.end());
  expression.push_back('\0');
  char* cursor = expression.data();
  for (int axis = 0; axis < naxis; ++axis) {
    long low = 0, high = 0, step = 1;
    int status = 0;
    if (fits_get_section_range(&cursor, &low, &high, &step, &status) != 0) return false;
    if (high == 0) {
      high = static_cast<long>(std::min<LONGLONG>(axes[axis], LONG_MAX));
    } else if (low == 0) {
      low = static_cast<long>(std::min<LONGLONG>(axes[axis], LONG_MAX));
    }
    if (low < 1 || high < 1 || step < 1 || low > axes[axis] || high > axes[axis]) return false;
    section.first[axis] = low;
    section.step[axis] = low <= high ? step : -step;
    section.count[axis] = (low <= high ? high - low : low - high) / step + 1;
  }
  return true;
}

}  // namespace

bool open_section_in_place(const InputSource& source, fitsfile** file, ImageSection& section) {
  section = ImageSection{};
  if (source.route != InputSource::Route::kSectionInPlace) return false;
  // The file the name was resolved to, where it can be named as such.
  const std::string& path = source.opened_path.empty() ? source.disk_file : source.opened_path;
  // Whatever fails here is CFITSIO's copy's to report, as before.
  ffpmrk();
  int status = 0;
  fitsfile* opened = nullptr;
  if (source.extension_spec.empty()) {
    // With a section and no HDU named, CFITSIO moves past an empty primary array to the first
    // HDU with data, as it opens data files.
    ffdopn(&opened, path.c_str(), READONLY, &status);
  } else {
    const std::string name = path + "[" + source.extension_spec + "]";
    ffopen(&opened, name.c_str(), READONLY, &status);
  }
  int type = 0, naxis = 0, bitpix = 0;
  LONGLONG axes[2] = {1, 1};
  ffghdt(opened, &type, &status);
  ffgidm(opened, &naxis, &status);
  ffgiszll(opened, 2, axes, &status);
  ffgidt(opened, &bitpix, &status);
  const bool tiled = status == 0 && fits_is_compressed_image(opened, &status) != 0;
  const bool usable = status == 0 && type == IMAGE_HDU && naxis >= 1 && naxis <= 2 &&
                      axes[0] <= LONG_MAX && axes[1] <= LONG_MAX &&
                      parse_section(source.section, naxis, axes, section);
  if (!usable) {
    int ignored = 0;
    if (opened != nullptr) ffclos(opened, &ignored);
    ffcmrk();
    section = ImageSection{};
    return false;
  }
  if (tiled) {
    long tile_rows = 1;  // absent: CFITSIO compresses row by row
    int own_status = 0;
    if (naxis >= 2 && ffgky(opened, TLONG, "ZTILE2", &tile_rows, nullptr, &own_status) == 0 &&
        tile_rows > 1) {
      section.tile_rows = tile_rows;
    }
  }
  ffcmrk();
  section.in_place = true;
  section.stepped_here = tiled;
  *file = opened;
  return true;
}

LONGLONG ImageSection::span_width() const {
  const LONGLONG stride = step[0] < 0 ? -step[0] : step[0];
  return (count[0] - 1) * stride + 1;
}

LONGLONG ImageSection::span_samples() const {
  const LONGLONG stride = step[0] < 0 ? -step[0] : step[0];
  if (band_rows > 0) return band_rows * span_width();
  return stepped_here && stride != 1 ? span_width() : 0;
}

namespace {

// Turns `count` samples of `sample_bytes` around, in place.
void turn_around(unsigned char* samples, LONGLONG count, std::size_t sample_bytes) {
  for (LONGLONG i = 0, j = count - 1; i < j; ++i, --j) {
    std::swap_ranges(samples + i * sample_bytes, samples + (i + 1) * sample_bytes,
                     samples + j * sample_bytes);
  }
}

// Reads the band of image rows that holds image row `y` into `band`: every tile it touches
// decompressed once. False where it cannot be read whole.
bool read_band(fitsfile* file, ImageSection& section, LONGLONG y, int type, void* null_value,
               void* band) {
  const LONGLONG last_row = section.first[1] + (section.count[1] - 1) * section.step[1];
  const LONGLONG top = std::min(section.first[1], last_row);
  const LONGLONG bottom = std::max(section.first[1], last_row);
  const LONGLONG low = std::max(top, (y - 1) / section.band_rows * section.band_rows + 1);
  const LONGLONG high =
      std::min(bottom, low - 1 + section.band_rows - (low - 1) % section.band_rows);
  const LONGLONG last = section.first[0] + (section.count[0] - 1) * section.step[0];
  long from[2] = {static_cast<long>(std::min(section.first[0], last)), static_cast<long>(low)};
  long to[2] = {static_cast<long>(std::max(section.first[0], last)), static_cast<long>(high)};
  long steps[2] = {1, 1};
  int status = 0;
  ffgsv(file, type, from, to, steps, null_value, band, nullptr, &status);
  if (status != 0) return false;
  section.band_low = low;
  section.band_high = high;
  return true;
}

// Copies `count` samples of `Sample`'s size from `from`, starting at sample `start` and going
// `step` samples at a time (backwards where it is negative), to `to`.
template <typename Sample>
void take_every(const unsigned char* from, LONGLONG start, LONGLONG step, LONGLONG count,
                unsigned char* to) {
  for (LONGLONG i = 0; i < count; ++i) {
    Sample sample;
    std::memcpy(&sample, from + (start + i * step) * static_cast<LONGLONG>(sizeof sample),
                sizeof sample);
    std::memcpy(to + i * static_cast<LONGLONG>(sizeof sample), &sample, sizeof sample);
  }
}

// Takes the section's row that lies in image row `y` out of the band.
void take_row(const ImageSection& section, LONGLONG y, std::size_t sample_bytes, const void* band,
              void* into) {
  const LONGLONG last = section.first[0] + (section.count[0] - 1) * section.step[0];
  const LONGLONG left = std::min(section.first[0], last);
  const auto* from =
      static_cast<const unsigned char*>(band) +
      static_cast<std::size_t>((y - section.band_low) * section.span_width()) * sample_bytes;
  auto* to = static_cast<unsigned char*>(into);
  if (section.step[0] == 1) {
    std::memcpy(to, from, static_cast<std::size_t>(section.count[0]) * sample_bytes);
    return;
  }
  const LONGLONG start = section.first[0] - left;
  switch (sample_bytes) {
    case 1:
      return take_every<std::uint8_t>(from, start, section.step[0], section.count[0], to);
    case 2:
      return take_every<std::uint16_t>(from, start, section.step[0], section.count[0], to);
    case 4:
      return take_every<std::uint32_t>(from, start, section.step[0], section.count[0], to);
    case 8:
      return take_every<std::uint64_t>(from, start, section.step[0], section.count[0], to);
    default:
      for (LONGLONG i = 0; i < section.count[0]; ++i) {
        std::memcpy(to + i * sample_bytes, from + (start + i * section.step[0]) * sample_bytes,
                    sample_bytes);
      }
  }
}

}  // namespace

bool read_section_band(fitsfile* file, ImageSection& section, std::int64_t row, int type,
                       void* null_value, void* band) {
  const LONGLONG y = section.first[1] + row * section.step[1];
  if (section.band_rows == 0 || (y >= section.band_low && y <= section.band_high)) return false;
  if (read_band(file, section, y, type, null_value, band)) return true;
  section.band_rows = 0;
  return false;
}

void read_section_row(fitsfile* file, ImageSection& section, std::int64_t row, int type,
                      std::size_t sample_bytes, void* null_value, void* span, void* into,
                      int& status) {
  if (status != 0) return;
  if (section.band_rows > 0) {
    const LONGLONG y = section.first[1] + row * section.step[1];
    ffpmrk();  // what a band that fails leaves on CFITSIO's error stack is no failure of the run's
    read_section_band(file, section, row, type, null_value, span);
    ffcmrk();
    if (section.band_rows > 0) {
      take_row(section, y, sample_bytes, span, into);
      return;
    }
  }
  // The row's pixels in increasing order, turned around afterwards where the range runs
  // backwards.
  const LONGLONG last = section.first[0] + (section.count[0] - 1) * section.step[0];
  const LONGLONG stride = section.step[0] < 0 ? -section.step[0] : section.step[0];
  long low[2] = {static_cast<long>(std::min(section.first[0], last)),
                 static_cast<long>(section.first[1] + row * section.step[1])};
  long high[2] = {static_cast<long>(std::max(section.first[0], last)), low[1]};
  long step[2] = {section.stepped_here ? 1 : static_cast<long>(stride), 1};
  const bool whole_span = section.stepped_here && stride != 1;
  ffgsv(file, type, low, high, step, null_value, whole_span ? span : into, nullptr, &status);
  if (status != 0) return;
  auto* row_samples = static_cast<unsigned char*>(into);
  if (!whole_span) {
    if (section.step[0] < 0) turn_around(row_samples, section.count[0], sample_bytes);
    return;
  }
  // Every stride-th pixel of the span, from its far end where the range runs backwards.
  const auto* from = static_cast<const unsigned char*>(span);
  const LONGLONG span_last = (section.count[0] - 1) * stride;
  for (LONGLONG i = 0; i < section.count[0]; ++i) {
    const LONGLONG at = section.step[0] > 0 ? i * stride : span_last - i * stride;
    std::memcpy(row_samples + i * sample_bytes, from + at * sample_bytes, sample_bytes);
  }
}

}  // namespace chromaloom
