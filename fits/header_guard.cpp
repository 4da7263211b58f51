#include "fits/header_guard.h"

#include <fitsio.h>
// CFITSIO's internal header, for its value parsers; it does not declare them for C++ itself.
extern "C" {
#include <fitsio2.h>
}
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fits/header_bytes.h"
#include "fits/header_cards.h"
#include "fits/standard_input.h"
#include "platform/descriptors.h"

namespace chromaloom {

namespace {

constexpr long long kBlock = 2880;
constexpr std::size_t kCardsPerBlock = 36;

// What CFITSIO does with one header: reads past it, fails on it (and so reads nothing after it),
// or would crash or go astray on it, which the guard refuses.
enum class Outcome { kRead, kFails, kRefused };

// A refusal: the status the run ends with and what is reported.
struct Refusal {
  int status = 0;
  std::string reason;
};

// What the walk keeps of a header once read.
struct Hdu {
  int type = IMAGE_HDU;     // CFITSIO's type: IMAGE_HDU, ASCII_TBL or BINARY_TBL
  bool compressed = false;  // a binary table holding a tile-compressed image
  long dimensions = 0;      // the image's axes (ZNAXIS for a compressed image)
  HeaderCards cards;
  long long next_start = 0;

  // The type CFITSIO reports when moving to it: a compressed image counts as an image.
  int reported_type() const { return compressed ? IMAGE_HDU : type; }
};

bool legal_bitpix(long bitpix) {
  return bitpix == 8 || bitpix == 16 || bitpix == 32 || bitpix == 64 || bitpix == -32 ||
         bitpix == -64;
}

// CFITSIO compares most names and values exactly (its FSTRCMP is strcmp), column names blind to
// case.
bool same_text(const std::string& a, const char* b) { return std::strcmp(a.c_str(), b) == 0; }
bool same_column_name(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The start of the next header, as CFITSIO works it out from the data size, or a refusal where
// the sum passes what a 64-bit file position holds (CFITSIO would wrap and read elsewhere).
bool next_header(long long data_start, long long data_bytes, long long& next) {
  long long rounded = 0;
  if (__builtin_add_overflow(data_bytes, kBlock - 1, &rounded)) return false;
  return !__builtin_add_overflow(data_start, rounded / kBlock * kBlock, &next);
}

// Reads one header at a time, parsing each as CFITSIO's header reader does.
class HeaderWalk {
 public:
  explicit HeaderWalk(std::unique_ptr<HeaderBytes> bytes) : bytes_(std::move(bytes)) {}

  // Hands what was inflated to the stream next opened on `path` (see HeaderBytes).
  void hand_to_stream(const std::string& path) {
    if (bytes_ != nullptr) bytes_->hand_to_stream(path);
  }

  // Reads header number `index` (0: the primary), which starts at `start`.
  Outcome read(int index, long long start, Hdu& hdu, Refusal& refusal) {
    index_ = index;
    start_ = start;
    hdu = Hdu();
    cards_ = &hdu.cards;
    blocks_read_ = 0;
    const bool after_compressed = previous_compressed_;
    previous_compressed_ = false;
    if (bytes_ == nullptr || !load(1)) return Outcome::kFails;
    // The first card: its name as the first eight characters (as a C string: a NUL ends it), its
    // value as CFITSIO splits it.
    char first_name[9] = {};
    std::strncpy(first_name, card_text(1).c_str(), 8);
    for (int at = 7; at >= 0 && first_name[at] == ' '; --at) first_name[at] = '\0';
    const std::string first = first_name;
    std::string value;
    if (split_value(1, value) != 0) return Outcome::kFails;
    if (first == "SIMPLE") return read_image(hdu, refusal, false);
    if (first != "XTENSION") return Outcome::kFails;
    char type[FLEN_VALUE] = {};
    int status = 0;
    if (ffc2s(value.c_str(), type, &status) != 0) return Outcome::kFails;
    const char* name = type;
    while (*name == ' ') ++name;
    if (std::strcmp(name, "TABLE") == 0) return read_table(hdu, refusal, ASCII_TBL);
    if (std::strcmp(name, "BINTABLE") == 0 || std::strcmp(name, "A3DTABLE") == 0 ||
        std::strcmp(name, "3DTABLE") == 0) {
      const Outcome outcome = read_table(hdu, refusal, BINARY_TBL);
      previous_compressed_ = hdu.compressed;
      return outcome;
    }
    return read_image(hdu, refusal, after_compressed);
  }

 private:
  // Makes card `number` of the header (cards are read in order) available as card_text();
  // false where the bytes end first. Each block read is offered to the header's looked-up cards.
  bool load(std::size_t number) {
    const std::size_t block = (number - 1) / kCardsPerBlock;
    while (blocks_read_ <= block) {
      if (!bytes_->read_at(start_ + static_cast<long long>(blocks_read_) * kBlock, block_,
                           sizeof block_)) {
        return false;
      }
      for (std::size_t card = 0; card < kCardsPerBlock; ++card) {
        cards_->offer(blocks_read_ * kCardsPerBlock + card + 1, &block_[card * 80]);
      }
      ++blocks_read_;
    }
    return block + 1 == blocks_read_;
  }

  // Card `number`, loaded, without its trailing blanks, as CFITSIO hands a card out.
  std::string card_text(std::size_t number) const {
    std::string text(&block_[((number - 1) % kCardsPerBlock) * 80], 80);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }

  // Its keyword name, as CFITSIO splits it off (case kept).
  std::string name_of(std::size_t number) const {
    char text[FLEN_CARD] = {}, name[FLEN_CARD] = {};
    std::strncpy(text, card_text(number).c_str(), FLEN_CARD - 1);
    int length = 0, status = 0;
    ffgknm(text, name, &length, &status);
    return name;
  }

  int split_value(std::size_t number, std::string& value) {
    char text[FLEN_CARD] = {}, split[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
    std::strncpy(text, card_text(number).c_str(), FLEN_CARD - 1);
    int status = 0;
    ffpsvc(text, split, comment, &status);
    value = split;
    return status;
  }

  // A card read by number with its name, value and the checks of CFITSIO's numbered read: the
  // value must split, and the name must hold printable characters only.
  int numbered(std::size_t number, std::string& name, std::string& value) {
    name.clear();
    value.clear();
    if (!load(number)) return END_OF_FILE;
    name = name_of(number);
    int status = split_value(number, value);
    if (status != 0) return status;
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    fftrec(text.data(), &status);
    return status;
  }

  // Where the data start: the block after the END card.
  long long data_start(std::size_t end_card) const {
    return start_ + static_cast<long long>((end_card - 1) / kCardsPerBlock + 1) * kBlock;
  }

  Outcome refuse(Refusal& refusal, int status, const std::string& reason) {
    refusal.status = status;
    refusal.reason = reason + ", in HDU " + std::to_string(index_ + 1) + " of file:";
    return Outcome::kRefused;
  }

  // A primary array or an image extension, and any extension of a type CFITSIO does not know.
  Outcome read_image(Hdu& hdu, Refusal& refusal, bool after_compressed) {
    std::string name, value;
    if (numbered(1, name, value) != 0) return Outcome::kFails;
    int status = 0;
    if (index_ == 0) {
      if (name != "SIMPLE" || (value[0] != 'T' && value[0] != 'F')) return Outcome::kFails;
    } else {
      char type[FLEN_VALUE] = {};
      if (name != "XTENSION" || ffc2s(value.c_str(), type, &status) != 0) return Outcome::kFails;
      const bool unknown = value[0] != '\'' ||
                           (std::strcmp(type, "IMAGE") != 0 && std::strcmp(type, "IUEIMAGE") != 0);
      // CFITSIO sizes such an extension from the compressed image read before it.
      if (unknown && after_compressed) {
        return refuse(refusal, BAD_NAXIS,
                      "an extension of an unknown type right after a tile-compressed image");
      }
    }
    long bitpix = 0, naxis = 0;
    if (numbered(2, name, value) != 0 || name != "BITPIX" ||
        ffc2ii(value.c_str(), &bitpix, &status) != 0 || !legal_bitpix(bitpix)) {
      return Outcome::kFails;
    }
    if (numbered(3, name, value) != 0 || name != "NAXIS" ||
        ffc2ii(value.c_str(), &naxis, &status) != 0 || naxis < 0 || naxis > 999) {
      return Outcome::kFails;
    }
    if (naxis > kMaxCfitsioAxes) {
      return refuse(refusal, BAD_NAXIS,
                    "NAXIS = " + std::to_string(naxis) + " is more than the " +
                        std::to_string(kMaxCfitsioAxes) + " axes CFITSIO can hold");
    }
    std::vector<LONGLONG> axes(static_cast<std::size_t>(naxis));
    for (long axis = 0; axis < naxis; ++axis) {
      if (numbered(static_cast<std::size_t>(4 + axis), name, value) != 0 ||
          name != "NAXIS" + std::to_string(axis + 1) ||
          ffc2jj(value.c_str(), &axes[axis], &status) != 0 || axes[axis] < 0) {
        return Outcome::kFails;
      }
    }
    // The other cards up to END: the last PCOUNT and GCOUNT count, and fail the header when they
    // cannot be read as integers.
    long pcount = 0, gcount = 1;
    std::size_t blank_run = 0, number = static_cast<std::size_t>(4 + naxis);
    for (;; ++number) {
      if (!load(number)) return Outcome::kFails;
      name = name_of(number);
      std::vector<char> text(name.begin(), name.end());
      text.push_back('\0');
      if (fftrec(text.data(), &status) != 0) return Outcome::kFails;
      if (name == "PCOUNT" || name == "GCOUNT") {
        long& count = name == "PCOUNT" ? pcount : gcount;
        if (split_value(number, value) != 0 || ffc2ii(value.c_str(), &count, &status) != 0) {
          return Outcome::kFails;
        }
      }
      if (name == "END") break;
      blank_run = card_text(number).c_str()[0] == '\0' ? blank_run + 1 : 0;
    }
    cards_->set_searched(number - 1 - blank_run);
    hdu.type = IMAGE_HDU;
    hdu.dimensions = naxis;
    // Random groups: NAXIS1 = 0 and a GROUPS card, found from the second card on.
    int groups = 0;
    if (naxis > 0 && axes[0] == 0) {
      cards_->move_to(2);
      if (cards_->read_logical("GROUPS", groups) != 0) groups = 0;
    }
    if (pcount < 0) {
      return refuse(refusal, BAD_PCOUNT,
                    "PCOUNT = " + std::to_string(pcount) + " puts the next HDU before this one");
    }
    if (gcount < 0) {
      return refuse(refusal, BAD_GCOUNT,
                    "GCOUNT = " + std::to_string(gcount) + " puts the next HDU before this one");
    }
    long long pixels = 0, bytes = 0;
    bool wraps = false;
    if (naxis > 0) {
      pixels = groups != 0 ? 1 : axes[0];
      for (long axis = 1; axis < naxis; ++axis) {
        wraps = wraps || __builtin_mul_overflow(pixels, axes[axis], &pixels);
      }
    }
    wraps = wraps || __builtin_add_overflow(pixels, static_cast<long long>(pcount), &bytes) ||
            __builtin_mul_overflow(bytes, static_cast<long long>(std::labs(bitpix) / 8), &bytes) ||
            __builtin_mul_overflow(bytes, static_cast<long long>(gcount), &bytes) ||
            !next_header(data_start(number), bytes, hdu.next_start);
    if (wraps)
      return refuse(refusal, BAD_NAXES, "a data size past 2^63 bytes, where CFITSIO's sums wrap");
    return Outcome::kRead;
  }

  // An ASCII or binary table: its size cards at their fixed places, then the rest up to END.
  Outcome read_table(Hdu& hdu, Refusal& refusal, int type) {
    std::string name, value;
    int status = 0;
    auto fixed = [&](std::size_t number, const char* wanted_name, const char* wanted_value) {
      return numbered(number, name, value) == 0 && name == wanted_name && value == wanted_value;
    };
    auto count = [&](std::size_t number, const char* wanted_name, LONGLONG& into) {
      return numbered(number, name, value) == 0 && name == wanted_name &&
             ffc2jj(value.c_str(), &into, &status) == 0 && into >= 0;
    };
    LONGLONG row_bytes = 0, rows = 0, heap_bytes = 0;
    long fields = 0;
    if (!fixed(2, "BITPIX", "8") || !fixed(3, "NAXIS", "2") || !count(4, "NAXIS1", row_bytes) ||
        !count(5, "NAXIS2", rows) || !count(6, "PCOUNT", heap_bytes) || !fixed(7, "GCOUNT", "1") ||
        numbered(8, name, value) != 0 || name != "TFIELDS" ||
        ffc2ii(value.c_str(), &fields, &status) != 0 || fields < 0) {
      return Outcome::kFails;
    }
    if (type == ASCII_TBL && heap_bytes != 0) return Outcome::kFails;
    long long heap_start = 0;
    const bool rows_wrap = __builtin_mul_overflow(row_bytes, rows, &heap_start);
    std::optional<LONGLONG> heap_card;
    std::map<long, std::string> column_names;
    std::size_t blank_run = 0, number = 8;
    for (;; ++number) {
      const int read = numbered(number, name, value);
      if (read == END_OF_FILE) return Outcome::kFails;
      if (read != 0 && read != NO_QUOTE && read != BAD_KEYCHAR) return Outcome::kFails;
      if (read == NO_QUOTE) value += "'";
      if (!name.empty() && name[0] == 'T') {
        read_column_card(name, value, type, fields, column_names, heap_card);
      } else if (same_text(name, "ZIMAGE")) {
        if (type == BINARY_TBL && value[0] == 'T') hdu.compressed = true;
      } else if (same_text(name, "END")) {
        break;
      }
      char text[FLEN_CARD] = {}, split[FLEN_VALUE] = {}, comment[FLEN_COMMENT] = {};
      std::strncpy(text, card_text(number).c_str(), FLEN_CARD - 1);
      int ignored = 0;
      ffpsvc(text, split, comment, &ignored);
      blank_run = name.empty() && split[0] == '\0' && comment[0] == '\0' ? blank_run + 1 : 0;
    }
    cards_->set_searched(number - 1 - blank_run);
    hdu.type = type;
    long long data_bytes = 0;
    if (heap_card) {
      if (*heap_card < 0) {
        return refuse(refusal, BAD_NAXIS,
                      "THEAP = " + std::to_string(*heap_card) + " puts the heap before the table");
      }
      heap_start = *heap_card;
    } else if (rows_wrap) {
      return refuse(refusal, BAD_NAXES, "a data size past 2^63 bytes, where CFITSIO's sums wrap");
    }
    if ((type == BINARY_TBL && __builtin_add_overflow(heap_start, heap_bytes, &data_bytes)) ||
        !next_header(data_start(number), type == BINARY_TBL ? data_bytes : heap_start,
                     hdu.next_start)) {
      return refuse(refusal, BAD_NAXES, "a data size past 2^63 bytes, where CFITSIO's sums wrap");
    }
    if (hdu.compressed) {
      cards_->move_to(1);
      return read_compression(hdu, refusal, rows, column_names);
    }
    return Outcome::kRead;
  }

  // The column cards the walk needs: the column names (TTYPEn) and where the heap starts (THEAP,
  // any card whose name goes on with HEAP after its T; the last one read as an integer counts).
  static void read_column_card(const std::string& name, const std::string& value, int type,
                               long fields, std::map<long, std::string>& column_names,
                               std::optional<LONGLONG>& heap_card) {
    int status = 0;
    if (std::strncmp(name.c_str() + 1, "TYPE", 4) == 0) {
      long column = 0;
      char text[FLEN_VALUE] = {};
      if (ffc2ii(name.c_str() + 5, &column, &status) != 0 || column < 1 || column > fields) return;
      if (ffc2s(value.c_str(), text, &status) != 0) return;
      column_names[column] = text;
    } else if (std::strncmp(name.c_str() + 1, "HEAP", 4) == 0 && type == BINARY_TBL) {
      LONGLONG start = 0;
      if (ffc2jj(value.c_str(), &start, &status) == 0) heap_card = start;
    }
  }

  // The keywords of a tile-compressed image that CFITSIO reads as it opens the HDU, in its order
  // (which decides which of two equal cards counts). It divides by every tile length and by the
  // Rice block size: none may be below 1.
  Outcome read_compression(Hdu& hdu, Refusal& refusal, LONGLONG rows,
                           const std::map<long, std::string>& column_names) {
    HeaderCards& cards = *cards_;
    std::string compression;
    if (cards.read_string("ZCMPTYPE", compression) != 0) return Outcome::kFails;
    const bool rice = same_text(compression, "RICE_1") || same_text(compression, "RICE_ONE");
    bool known = rice;
    for (const char* other :
         {"HCOMPRESS_1", "GZIP_1", "GZIP_2", "BZIP2_1", "PLIO_1", "NOCOMPRESS"}) {
      known = known || same_text(compression, other);
    }
    if (!known) return Outcome::kFails;
    int zbitpix = 0;
    if (cards.read_int("ZBITPIX", zbitpix) != 0) return Outcome::kFails;
    auto has_column = [&](const char* column) {
      for (const auto& named : column_names) {
        if (same_column_name(named.second, column)) return true;
      }
      return false;
    };
    std::string ignored_text;
    int ignored = 0;
    if (!(zbitpix < 0 && !has_column("ZZERO") && !has_column("ZSCALE"))) {
      cards.read_string("ZQUANTIZ", ignored_text);
    }
    cards.read_int("ZDITHER0", ignored);
    int dimensions = 0;
    if (cards.read_int("ZNAXIS", dimensions) != 0 || dimensions < 1 ||
        dimensions > MAX_COMPRESS_DIM) {
      return Outcome::kFails;
    }
    hdu.dimensions = dimensions;
    unsigned long tiles = 1, tile_pixels = 1;  // CFITSIO's longs, wrapping as they do
    for (int axis = 1; axis <= dimensions; ++axis) {
      const std::string number = std::to_string(axis);
      long length = 0;
      if (cards.read_long(("ZNAXIS" + number).c_str(), length) != 0) return Outcome::kFails;
      long tile = axis == 1 ? length : 1;
      cards.read_long(("ZTILE" + number).c_str(), tile);
      if (tile < 1) {
        return refuse(refusal, BAD_NAXIS,
                      "a tile length of " + std::to_string(tile) + " (ZTILE" + number +
                          ", or ZNAXIS" + number + " without it), which CFITSIO divides by");
      }
      const long before = static_cast<long>(static_cast<unsigned long>(length) - 1);
      tiles *= static_cast<unsigned long>(before / tile + 1);
      tile_pixels *= static_cast<unsigned long>(tile);
    }
    if (static_cast<LONGLONG>(static_cast<long>(tiles)) != rows) return Outcome::kFails;
    if (!rice) return Outcome::kRead;
    int block_size = 0, sample_bytes = 4;
    if (cards.read_int("ZVAL1", block_size) != 0) return Outcome::kFails;
    std::string second_name;
    const bool old_format =
        cards.read_string("ZNAME2", second_name) == 0 && same_text(second_name, "NOISEBIT");
    if (old_format || cards.read_int("ZVAL2", sample_bytes) != 0) sample_bytes = 4;
    if (block_size < 16 && sample_bytes > 8) std::swap(block_size, sample_bytes);
    if (block_size < 1) {
      return refuse(refusal, BAD_NAXIS,
                    "a Rice block size of " + std::to_string(block_size) +
                        " (ZVAL1), which CFITSIO divides by");
    }
    return Outcome::kRead;
  }

  std::unique_ptr<HeaderBytes> bytes_;
  HeaderCards* cards_ = nullptr;
  char block_[kBlock] = {};
  std::size_t blocks_read_ = 0;
  long long start_ = 0;
  int index_ = 0;
  bool previous_compressed_ = false;
};

// Which headers CFITSIO reads for a name: those on the way to the HDU it selects, and, where a
// filter makes it copy the file, every one after.
class Selection {
 public:
  // False when CFITSIO cannot parse the selection (it then fails before reading the file).
  bool parse(const InputSource& source, bool section_in_place) {
    interesting_ = source.extension_spec.empty() && source.has_filter;
    section_ = source.has_row_filter;
    pixel_filter_ = source.has_pixel_filter;
    every_hdu_ = source.copies_every_hdu && !section_in_place;
    if (source.extension_spec.empty()) return true;
    std::vector<char> spec(source.extension_spec.begin(), source.extension_spec.end());
    spec.push_back('\0');
    // A trailing # asks CFITSIO to copy no other HDU.
    if (spec.size() > 1 && spec[spec.size() - 2] == '#') {
      spec[spec.size() - 2] = '\0';
      only_one_ = true;
    }
    const std::size_t size = spec.size() + FLEN_FILENAME;
    name_.assign(size, '\0');
    std::vector<char> column(size, '\0'), row(size, '\0');
    int status = 0;
    ffexts(spec.data(), &number_, name_.data(), &version_, &type_, column.data(), row.data(),
           &status);
    by_spec_ = true;
    // An image in a table cell is copied alone, into an image of CFITSIO's own making.
    if (column[0] != '\0') every_hdu_ = section_ = pixel_filter_ = false;
    return status == 0;
  }

  // Whether the move to the selected HDU ends with this header (the `index`th, 0 the primary).
  bool ends_at(Hdu& hdu, int index) {
    if (by_spec_) {
      if (number_ > 0) return index >= number_;
      if (name_[0] != '\0') return matches_name(hdu);
      return true;  // [0]: the primary array
    }
    if (!interesting_) return true;
    if (index == 0) return hdu.dimensions > 0;
    return is_interesting(hdu);
  }

  // Whether CFITSIO goes on to copy (and so read) every HDU after the selected one.
  bool reads_every_hdu() const { return every_hdu_ && !only_one_; }

  // Why CFITSIO cannot filter the selected HDU safely, or "": its copy of an image section holds
  // the lengths of 9 axes and reads all of them before it checks their number, and its pixel
  // filter follows a null pointer on an image without pixels.
  std::string unsafe_filter_of(const Hdu& hdu) const {
    if (hdu.reported_type() != IMAGE_HDU) return "";
    if (section_ && !hdu.compressed && hdu.dimensions > 9) {
      return "an image section of an image of " + std::to_string(hdu.dimensions) +
             " axes (CFITSIO's copy of a section holds 9)";
    }
    if (pixel_filter_ && hdu.dimensions == 0) return "a pixel filter on an image without pixels";
    return "";
  }

 private:
  // Moving past an empty primary array, CFITSIO stops at an image with pixels or at a table that
  // is not a good-time-interval or observation table.
  static bool is_interesting(Hdu& hdu) {
    if (hdu.reported_type() == IMAGE_HDU) return hdu.dimensions > 0;
    hdu.cards.move_to(1);
    std::string name;
    hdu.cards.read_string("EXTNAME", name);
    return name.find("GTI") == std::string::npos && name.find("gti") == std::string::npos &&
           strncasecmp(name.c_str(), "OBSTABLE", 8) != 0;
  }

  // CFITSIO's search by name: EXTNAME from the second card on, then HDUNAME from past it, then
  // EXTVER from past the card that matched.
  bool matches_name(Hdu& hdu) {
    const int type = hdu.reported_type();
    if (type_ != ANY_HDU && type != type_ && !(hdu.compressed && type_ == BINARY_TBL)) {
      return false;
    }
    const bool putback = only_one_ && name_[std::strlen(name_.data()) - 1] != '#';
    HeaderCards& cards = hdu.cards;
    cards.move_to(2);
    bool chopped = false;
    int match = 0, exact = 0;
    auto compare = [&](std::string value) {
      chopped = false;
      if (putback && !value.empty() && value.back() == '#') {
        value.pop_back();
        chopped = true;
      }
      ffcmps(name_.data(), &value[0], CASEINSEN, &match, &exact);
    };
    std::string value;
    int status = cards.read_string("EXTNAME", value);
    if (status == 0) compare(value);
    if (status != 0 || exact == 0) {
      status = cards.read_string("HDUNAME", value);
      if (status == 0) compare(value);
    }
    if (status != 0 || exact == 0) return false;
    if (version_ != 0) {
      long version = 1;
      if (cards.read_long_once("EXTVER", version) != 0) version = 1;
      if (static_cast<int>(version) != version_) return false;
    }
    // The # was part of the name, not the flag: CFITSIO copies the other HDUs after all.
    if (chopped) only_one_ = false;
    return true;
  }

  bool by_spec_ = false, interesting_ = false, every_hdu_ = false, only_one_ = false,
       section_ = false, pixel_filter_ = false;
  int number_ = 0, version_ = 0, type_ = ANY_HDU;
  std::vector<char> name_;
};

// Puts a message on CFITSIO's error stack, in pieces of the 80 characters it keeps of each.
void push_message(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); at += FLEN_ERRMSG - 1) {
    ffpmsg(text.substr(at, FLEN_ERRMSG - 1).c_str());
  }
}

// Walks the headers CFITSIO reads for this name. True with `refusal` set where one of them must
// not reach CFITSIO. A name read as a stream next gets what the walk inflated.
bool walk(const InputSource& source, int fd, Compression compression, bool section_in_place,
          Refusal& refusal) {
  Selection selection;
  if (!selection.parse(source, section_in_place)) return false;
  HeaderWalk headers(header_bytes_of(fd, compression));
  Hdu hdu;
  long long start = 0;
  bool selected = false;
  for (int index = 0;; ++index) {
    switch (headers.read(index, start, hdu, refusal)) {
      case Outcome::kRefused:
        return true;
      case Outcome::kFails:
        return false;
      case Outcome::kRead:
        break;
    }
    if (!selected && selection.ends_at(hdu, index)) {
      selected = true;
      const std::string unsafe = selection.unsafe_filter_of(hdu);
      if (!unsafe.empty()) {
        refusal.status = BAD_NAXIS;
        refusal.reason = unsafe + ", in HDU " + std::to_string(index + 1) + " of file:";
        return true;
      }
      if (!selection.reads_every_hdu()) {
        if (source.route == InputSource::Route::kStream) headers.hand_to_stream(source.disk_file);
        return false;
      }
    }
    start = hdu.next_start;
  }
}

}  // namespace

std::vector<HeaderSeen> headers_in_turn(const std::string& path, bool& refused) {
  std::vector<HeaderSeen> seen;
  const int fd = open_for_reading(path.c_str());
  HeaderWalk headers(header_bytes_of(fd, fd >= 0 ? compression_of_file(fd) : Compression::kNone));
  Hdu hdu;
  Refusal refusal;
  refused = false;
  ffpmrk();
  for (long long start = 0;; start = hdu.next_start) {
    const Outcome outcome = headers.read(static_cast<int>(seen.size()), start, hdu, refusal);
    if (outcome != Outcome::kRead) {
      refused = outcome == Outcome::kRefused;
      break;
    }
    seen.push_back({start, hdu.reported_type(), hdu.dimensions, hdu.type != IMAGE_HDU});
  }
  ffcmrk();
  if (fd >= 0) close(fd);
  return seen;
}

void guard_plane(const InputSource& source, bool section_in_place, int& status) {
  if (status != 0) return;
  int fd = -1;
  Compression compression = Compression::kNone;
  if (source.origin == InputSource::Origin::kStandardInput) {
    // Standard input, once held in memory, stands as descriptor 0 read from its start.
    hold_standard_input(status);
    if (status != 0) return;
    fd = STDIN_FILENO;
    compression = compression_of_file(fd);
  } else if (source.origin == InputSource::Origin::kDiskFile) {
    if (source.unknown_home) {
      push_message("no such user's home directory for this file:");
      push_message(source.disk_file);
      status = FILE_NOT_OPENED;
      return;
    }
    if (source.held_status != 0) {
      for (const std::string& line : source.held_report) push_message(line);
      status = source.held_status;
      return;
    }
    if (source.own_descriptor) {
      push_message("no such file: chromaloom was not started with this descriptor:");
      push_message(source.disk_file);
      status = FILE_NOT_OPENED;
      return;
    }
    if (!source.holds_fits) return;
    // A file that could not be opened is CFITSIO's to report when it tries.
    fd = source.fd();
    compression = source.compression;
  } else {
    return;
  }
  // CFITSIO's parsers may leave messages on its error stack; only a refusal's own belong there.
  Refusal refusal;
  ffpmrk();
  const bool refused = walk(source, fd, compression, section_in_place, refusal);
  ffcmrk();
  if (!refused) return;
  push_message(refusal.reason);
  push_message(source.origin == InputSource::Origin::kStandardInput ? "standard input"
                                                                    : source.disk_file);
  status = refusal.status;
}

}  // namespace chromaloom
