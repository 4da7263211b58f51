/*
 * Reads numbers with strtod_l under one "C" locale, made on first use and kept for the rest of the
 * process.
 */
#include "platform/c_number.h"

#include <locale.h>
#include <stdlib.h>

namespace chromaloom {

namespace {

locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

double parse_c_double(const char* text) {
  const locale_t locale = c_locale();
  // Where that locale could not be made, plain strtod reads in the process's own locale.
  if (locale == static_cast<locale_t>(nullptr)) return strtod(text, nullptr);
  return strtod_l(text, nullptr, locale);
}

}  // namespace chromaloom
