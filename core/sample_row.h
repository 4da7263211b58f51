#pragma once

#include <array>
#include <cstddef>

namespace chromaloom {

// What a row's samples are held in: doubles, or the type a plane's values are stored in when that
// holds every one of them exactly (an unscaled float plane, an integer plane with no scaling but
// the usual unsigned offset), which saves CFITSIO's conversion, memory and time. Every such value
// is exactly a double, and is converted as that double.
// kOffsetInt16 holds unsigned 16-bit values as FITS stores them: each as the signed number 32768
// below it, the value being stored + 32768.
enum class SampleType {
  kDouble,
  kFloat,
  kUint8,
  kInt8,
  kInt16,
  kUint16,
  kOffsetInt16,
  kInt32,
  kUint32,
  kInt64  // only as stored numbers, scaled (a 64-bit integer is not always a double)
};

// The bytes one sample of the type takes.
std::size_t sample_bytes(SampleType type);

// A row of held samples. A plane held as the numbers its file stores keeps its BSCALE in `scale`
// and its BZERO in `offset`, and each value is worked out as CFITSIO's scaled read does it on
// x86-64: the number itself where the scale is 1 and the offset 0, otherwise the number times the
// scale, then plus the offset, each step rounded to a double (never fused), so that every machine
// gets the same values.
struct SampleRow {
  const void* samples;
  SampleType type;
  double offset = 0.0;
  double scale = 1.0;
};
using SampleRows = std::array<SampleRow, 3>;

}  // namespace chromaloom
