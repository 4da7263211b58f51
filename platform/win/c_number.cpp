#include "platform/c_number.h"

#include <stdlib.h>

namespace chromaloom {

// mingw-w64's strtod (not the system library's, which reads no hexadecimal form, infinity or NaN)
// gives glibc's bits for every text tried, "NaN(n)" aside (its payload is read in hexadecimal);
// chromaloom selects no locale, so the decimal point is a full stop.
double parse_c_double(const char* text) { return strtod(text, nullptr); }

}  // namespace chromaloom
