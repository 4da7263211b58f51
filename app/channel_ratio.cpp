#include "app/channel_ratio.h"

#include "platform/c_number.h"

namespace chromaloom {

// Read as C's strtod reads it in the "C" locale: the decimal point is a full stop even if
// something in the process has selected another locale.
double parse_channel_ratio(const char* text) { return parse_c_double(text); }

}  // namespace chromaloom
