#include "fits/header_cards.h"

#include <fitsio.h>
// CFITSIO's value parsers, declared in its internal header only.
extern "C" {
#include <fitsio2.h>
}

#include <cctype>
#include <climits>
#include <cstring>

namespace chromaloom {

void HeaderCards::clear() {
  cards_.clear();
  searched_ = 0;
  next_ = 1;
}

void HeaderCards::add(const char* card) {
  std::string text(card, 80);
  text.erase(text.find_last_not_of(' ') + 1);
  cards_.push_back(text);
}

std::string HeaderCards::name(std::size_t number) const {
  char text[FLEN_CARD] = {}, name[FLEN_CARD] = {};
  std::strncpy(text, cards_[number - 1].c_str(), FLEN_CARD - 1);
  int length = 0, status = 0;
  ffgknm(text, name, &length, &status);
  return name;
}

int HeaderCards::find_value(const char* keyword, std::string& value) {
  value.clear();
  std::string wanted(keyword);
  for (char& c : wanted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // From the position to the last card searched, then from the first card up to the position.
  const std::size_t start = next_;
  const std::size_t last = searched_ < cards_.size() ? searched_ : cards_.size();
  for (int pass = 0; pass < 2; ++pass) {
    const std::size_t from = pass == 0 ? start : 1;
    const std::size_t to = pass == 0 ? last : start - 1;
    for (std::size_t number = from; number <= to && number >= 1; ++number) {
      std::string found = name(number);
      for (char& c : found) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (found != wanted) continue;
      next_ = number + 1;
      char text[FLEN_CARD] = {}, text_value[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
      std::strncpy(text, cards_[number - 1].c_str(), FLEN_CARD - 1);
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

int HeaderCards::read_int(const char* keyword, int& value) {
  std::string text;
  int status = find_value(keyword, text);
  LONGLONG number = 0;
  if (status == 0 && ffc2j(text.c_str(), &number, &status) == 0) {
    if (number > INT_MAX || number < INT_MIN) return NUM_OVERFLOW;
    value = static_cast<int>(number);
  }
  return status;
}

int HeaderCards::read_long(const char* keyword, long& value) {
  // CFITSIO reads a long keyword twice over: once as a 64-bit number stored through an int
  // pointer into the long, then again, from past the card just found, as a long.
  std::string text;
  int status = find_value(keyword, text);
  LONGLONG number = 0;
  if (status == 0 && ffc2j(text.c_str(), &number, &status) == 0) {
    if (number > LONG_MAX || number < LONG_MIN) return NUM_OVERFLOW;
    const int low = static_cast<int>(number);
    std::memcpy(&value, &low, sizeof low);
  }
  if (status != 0) return status;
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
