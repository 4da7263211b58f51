#include "fits/header_cards.h"

#include <fitsio.h>
// CFITSIO's value parsers, declared in its internal header only.
extern "C" {
#include <fitsio2.h>
}

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace chromaloom {

namespace {

// The names CFITSIO looks up while it reads a header, opens a tile-compressed image or searches
// for an HDU by name.
bool looked_up(const std::string& name) {
  static const char* const kNames[] = {"GROUPS",   "EXTNAME", "HDUNAME",  "EXTVER",
                                       "ZCMPTYPE", "ZBITPIX", "ZQUANTIZ", "ZDITHER0",
                                       "ZNAXIS",   "ZVAL1",   "ZVAL2",    "ZNAME2"};
  for (const char* wanted : kNames) {
    if (name == wanted) return true;
  }
  return (name.compare(0, 6, "ZNAXIS") == 0 || name.compare(0, 5, "ZTILE") == 0) &&
         name.size() <= 7;
}

}  // namespace

void HeaderCards::offer(std::size_t number, const char* card) {
  char text[FLEN_CARD] = {}, name[FLEN_CARD] = {};
  std::memcpy(text, card, 80);
  int length = 0, status = 0;
  ffgknm(text, name, &length, &status);
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!looked_up(upper)) return;
  // A look-up finds the first card of its name from the position on, and puts the position past
  // it. So a card can be found only as the first of its name after the position, which lies past
  // a card found before (or at the start): it is kept when some chain of at most kMostLookUps
  // look-ups ends with it, and each card kept moves every name's reach.
  const auto reach = reach_.find(upper);
  const int look_ups = (reach == reach_.end() ? 0 : reach->second) + 1;
  if (look_ups > kMostLookUps) return;
  for (auto& other : reach_) other.second = std::min(other.second, look_ups);
  reach_[upper] = look_ups;
  std::string trimmed(card, 80);
  trimmed.erase(trimmed.find_last_not_of(' ') + 1);
  kept_.push_back({number, upper, trimmed});
}

int HeaderCards::find_value(const char* keyword, std::string& value) {
  value.clear();
  std::string wanted(keyword);
  for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // From the position to the last card searched, then from the first card up to the position.
  const std::size_t start = next_;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Kept& kept : kept_) {
      const bool in_range = pass == 0 ? kept.number >= start && kept.number <= searched_
                                      : kept.number < start && kept.number <= searched_;
      if (!in_range || kept.name != wanted) continue;
      next_ = kept.number + 1;
      char text[FLEN_CARD] = {}, text_value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
      std::strncpy(text, kept.card.c_str(), FLEN_CARD - 1);
      int status = 0;
      ffpsvc(text, text_value, comment, &status);
      value = text_value;
      return status;
    }
  }
  return KEY_NO_EXIST;
}

int HeaderCards::read_string(const char* keyword, std::string& value) {
  std::string text;
  int status = find_value(keyword, text);
  char unquoted[FLEN_VALUE] = {};
  if (status == 0) ffc2s(text.c_str(), unquoted, &status);
  value = unquoted;
  return status;
}

int HeaderCards::read_longlong(const char* keyword, LONGLONG& number) {
  std::string text;
  int status = find_value(keyword, text);
  if (status == 0) ffc2j(text.c_str(), &number, &status);
  return status;
}

int HeaderCards::read_int(const char* keyword, int& value) {
  LONGLONG number = 0;
  if (const int status = read_longlong(keyword, number)) return status;
  if (number > INT_MAX || number < INT_MIN) return NUM_OVERFLOW;
  value = static_cast<int>(number);
  return 0;
}

int HeaderCards::read_long(const char* keyword, long& value) {
  // CFITSIO reads a long keyword twice over: once as a 64-bit number stored through an int
  // pointer into the long, then again, from past the card just found, as a long.
  LONGLONG number = 0;
  if (const int status = read_longlong(keyword, number)) return status;
  if (number > LONG_MAX || number < LONG_MIN) return NUM_OVERFLOW;
  const int low = static_cast<int>(number);
  std::memcpy(&value, &low, sizeof low);
  return read_long_once(keyword, value);
}

int HeaderCards::read_long_once(const char* keyword, long& value) {
  std::string text;
  int status = find_value(keyword, text);
  if (status == 0) ffc2i(text.c_str(), &value, &status);
  return status;
}

int HeaderCards::read_logical(const char* keyword, int& value) {
  std::string text;
  int status = find_value(keyword, text);
  if (status == 0) ffc2l(text.c_str(), &value, &status);
  return status;
}

}  // namespace chromaloom
