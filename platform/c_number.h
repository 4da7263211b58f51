#pragma once

namespace chromaloom {

// The number at the start of `text` as C's strtod reads it in the "C" locale (a full stop for the
// decimal point whatever locale the process has selected): decimal and hexadecimal forms,
// infinities and NaN; 0 where none starts it.
double parse_c_double(const char* text);

}  // namespace chromaloom
