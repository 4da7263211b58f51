/*
 * Maps each sample type to its width in bytes: 1, 2 or 4 by case, while kDouble and kInt64 leave
 * the switch and take sizeof(double).
 */
#include "core/sample_row.h"

namespace chromaloom {

std::size_t sample_bytes(SampleType type) {
  switch (type) {
    case SampleType::kUint8:
    case SampleType::kInt8:
      return 1;
    case SampleType::kInt16:
    case SampleType::kUint16:
    case SampleType::kOffsetInt16:
      return 2;
    case SampleType::kFloat:
    case SampleType::kInt32:
    case SampleType::kUint32:
      return 4;
    case SampleType::kDouble:
    case SampleType::kInt64:
      break;
  }
  return sizeof(double);
}

}  // namespace chromaloom
