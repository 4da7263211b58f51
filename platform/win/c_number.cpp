#include "platform/c_number.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace chromaloom {

// mingw-w64's strtod (not the system library's, which reads no hexadecimal form, infinity or NaN)
// gives glibc's bits for every text tried, "NaN(n)" aside (its payload is read in hexadecimal).
// It reads the decimal point of the locale selected, and Windows has no strtod with a locale of
// its own that reads every form: where the point is another, the text is handed over as the
// locale would write it (a full stop turned into the locale's point, and the locale's point, which
// C does not read, into a character no number holds, where the reading stops as C's does).
double parse_c_double(const char* text) {
  const char* point = std::localeconv()->decimal_point;
  if (point == nullptr || std::strcmp(point, ".") == 0 || point[0] == '\0') {
    return std::strtod(text, nullptr);
  }
  const std::size_t point_length = std::strlen(point);
  std::string local;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == '.') {
      local += point;
    } else if (std::strncmp(at, point, point_length) == 0) {
      local += '\x01';
      at += point_length - 1;
    } else {
      local += *at;
    }
  }
  return std::strtod(local.c_str(), nullptr);
}

}  // namespace chromaloom
