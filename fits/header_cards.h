#pragma once

#include <fitsio.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace chromaloom {

// The cards of one header that CFITSIO looks up by name (the HDU's names and version, GROUPS,
// and the keywords of a tile-compressed image), looked up the way CFITSIO does: from a position
// that moves past each card found, searching on to the end and then from the top. Where a header
// holds a keyword more than once, which one a look-up finds therefore depends on the look-ups
// before it, as in CFITSIO. Values go through CFITSIO's own parsers. Only the cards some sequence
// of look-ups can find are kept (see offer), so that a header of any length, however many times
// it repeats a name, costs a bounded memory.
class HeaderCards {
 public:
  // Card `card` (80 bytes), number `number` (from 1, in order): kept if a look-up may find it.
  void offer(std::size_t number, const char* card);

  // More look-ups than CFITSIO makes in one header (GROUPS; the 32 of a tile-compressed image of
  // up to 6 axes; EXTNAME once moving past an empty primary, and EXTNAME, HDUNAME and EXTVER in a
  // search by name). A card only reachable through more look-ups than this is not kept.
  static constexpr int kMostLookUps = 64;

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
  // The next card named `keyword` as a 64-bit number, CFITSIO's first step for an integer.
  int read_longlong(const char* keyword, LONGLONG& number);
  // The value text of the next card named `keyword`, and the status of finding and splitting it.
  int find_value(const char* keyword, std::string& value);

  struct Kept {
    std::size_t number;
    std::string name;  // in capitals, as a look-up compares it
    std::string card;  // without trailing blanks, as CFITSIO hands a card out
  };
  std::vector<Kept> kept_;  // in card order
  // Per name: the fewest look-ups after which the position can lie past its last kept card (0
  // before its first: the position starts at card 1 or 2, and a search wraps to the top).
  std::map<std::string, int> reach_;
  std::size_t searched_ = 0;
  std::size_t next_ = 1;
};

}  // namespace chromaloom
