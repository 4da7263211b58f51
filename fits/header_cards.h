#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace chromaloom {

// One header's cards, looked up the way CFITSIO looks them up: by number, or by name from a
// position that moves past each card found, searching on to the end and then from the top. Where
// a header holds a keyword more than once, which one a look-up finds therefore depends on the
// look-ups before it, as in CFITSIO. Values go through CFITSIO's own parsers.
class HeaderCards {
 public:
  void clear();
  void add(const char* card);  // 80 bytes
  std::size_t size() const { return cards_.size(); }

  // Card `number` (from 1) without its trailing blanks, as CFITSIO hands a card out.
  const std::string& card(std::size_t number) const { return cards_[number - 1]; }
  // Its keyword name, as CFITSIO splits it off (case kept).
  std::string name(std::size_t number) const;

  // How many cards a search covers: those before END, less the blank ones just before it.
  void set_searched(std::size_t count) { searched_ = count; }
  // Puts the position on card `number`.
  void move_to(std::size_t number) { next_ = number; }

  // Each returns CFITSIO's status for the read (0: read), and writes `value` exactly where the
  // CFITSIO read of that type writes it (some write on failure, some in two steps).
  int read_string(const char* keyword, std::string& value);  // a string keyword
  int read_int(const char* keyword, int& value);             // as an int
  int read_long(const char* keyword, long& value);           // as a long
  int read_long_once(const char* keyword, long& value);      // as a long, in one search
  int read_logical(const char* keyword, int& value);

 private:
  // The value text of the next card named `keyword`, and the status of finding and splitting it.
  int find_value(const char* keyword, std::string& value);

  std::vector<std::string> cards_;
  std::size_t searched_ = 0;
  std::size_t next_ = 1;
};

}  // namespace chromaloom
