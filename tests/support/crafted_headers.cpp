#include "tests/support/crafted_headers.h"

#include <utility>

#include "tests/support/fits_fixture.h"

namespace chromaloom::testing {

namespace {

using Cards = std::vector<std::string>;

std::string padded(std::string bytes) {
  bytes.resize((bytes.size() + 2879) / 2880 * 2880, '\0');
  return bytes;
}

Cards levels() { return {card("CBLACK", "0"), card("CWHITE", "255")}; }

Cards joined(Cards cards, const Cards& more) {
  cards.insert(cards.end(), more.begin(), more.end());
  return cards;
}

// An image extension of 4 x 3 pixels of value 7 with its levels, `more` cards before them.
std::string image_extension(const Cards& more) {
  Cards cards = {card("XTENSION", "'IMAGE   '"),
                 card("BITPIX", "8"),
                 card("NAXIS", "2"),
                 card("NAXIS1", "4"),
                 card("NAXIS2", "3"),
                 card("PCOUNT", "0"),
                 card("GCOUNT", "1")};
  return raw_header(joined(joined(cards, more), levels())) + padded(std::string(12, '\7'));
}

std::string science() { return image_extension({card("EXTNAME", "'SCI'")}); }

std::string null_primary() {
  return raw_header(
      {card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "0"), card("EXTEND", "T")});
}

// A binary table without rows or columns, `more` cards after its fixed ones.
std::string empty_table(const Cards& more, const std::string& row_bytes = "0",
                        const std::string& rows = "0", const Cards& columns = {}) {
  Cards cards = {card("XTENSION", "'BINTABLE'"),
                 card("BITPIX", "8"),
                 card("NAXIS", "2"),
                 card("NAXIS1", row_bytes),
                 card("NAXIS2", rows),
                 card("PCOUNT", "0"),
                 card("GCOUNT", "1"),
                 card("TFIELDS", std::to_string(columns.size() / 2))};
  return raw_header(joined(joined(cards, columns), more));
}

// A Rice-compressed 4 x 3 image with three empty tiles, its tile and block cards given.
std::string compressed_image(const Cards& tiles, const std::string& block_size = "32") {
  Cards cards = {card("XTENSION", "'BINTABLE'"),
                 card("BITPIX", "8"),
                 card("NAXIS", "2"),
                 card("NAXIS1", "8"),
                 card("NAXIS2", "3"),
                 card("PCOUNT", "0"),
                 card("GCOUNT", "1"),
                 card("TFIELDS", "1"),
                 card("TTYPE1", "'COMPRESSED_DATA'"),
                 card("TFORM1", "'1PB(0)'"),
                 card("ZIMAGE", "T"),
                 card("ZCMPTYPE", "'RICE_1'"),
                 card("ZBITPIX", "16"),
                 card("ZNAXIS", "2"),
                 card("ZNAXIS1", "4"),
                 card("ZNAXIS2", "3")};
  cards = joined(cards, tiles);
  cards = joined(cards, {card("ZNAME1", "'BLOCKSIZE'"), card("ZVAL1", block_size),
                         card("ZNAME2", "'BYTEPIX'"), card("ZVAL2", "2")});
  return raw_header(cards) + padded(std::string(24, '\0'));
}

// A primary image of 4 x 3 (x 1 x 1 ...) pixels of value 7 with `axes` axes, with its levels.
std::string plane_of_axes(int axes) {
  Cards cards = {card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", std::to_string(axes))};
  for (int axis = 1; axis <= axes; ++axis) {
    cards.push_back(card("NAXIS" + std::to_string(axis), axis == 1 ? "4" : axis == 2 ? "3" : "1"));
  }
  return raw_header(joined(cards, levels())) + padded(std::string(12, '\7'));
}

}  // namespace

std::string header_of_104_axes(bool extension) {
  Cards cards = {extension ? card("XTENSION", "'IMAGE   '") : card("SIMPLE", "T"),
                 card("BITPIX", "8"), card("NAXIS", "104")};
  for (int axis = 1; axis <= 104; ++axis)
    cards.push_back(card("NAXIS" + std::to_string(axis), "1"));
  return raw_header(joined(cards, levels())) + padded(std::string(1, '\0'));
}

std::string plain_plane() {
  return raw_header(joined({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"),
                            card("NAXIS1", "4"), card("NAXIS2", "3")},
                           levels())) +
         padded(std::string(12, '\7'));
}

std::vector<CraftedFile> crafted_files() {
  const std::string evil = header_of_104_axes(true);
  const char* const kAxes = "more than the 99 axes";
  const char* const kDivides = "which CFITSIO divides by";
  const char* const kWraps = "past 2^63 bytes";
  const std::string zeros_block(2880, '\0');
  return {
      // Filters that make CFITSIO copy the whole file read the headers after the image too.
      {"pixel_filter_reads_every_hdu", plain_plane() + evil, "[pix X+1]", 212, kAxes},
      // A section the reader reads in place has CFITSIO read up to its image only.
      {"section_read_in_place", plain_plane() + evil, "[*,-*]", 0, ""},
      {"row_filter_of_a_table_reads_every_hdu", null_primary() + empty_table({}) + evil,
       "[1][#row>0]", 212, kAxes},
      // CFITSIO's copy of an image section holds 9 axis lengths and reads them all first.
      {"section_of_ten_axes", plane_of_axes(10), "[*,*]", 212, "holds 9"},
      {"section_of_nine_axes", plane_of_axes(9), "[*,*]", 212, "> 4 dimensions", false},
      // ... unless they are for one HDU only.
      {"pixel_filter_for_one_hdu", plain_plane() + evil, "[pix1 X+1]", 0, ""},
      // CFITSIO's pixel filter follows a null pointer on an image without pixels.
      {"pixel_filter_of_an_empty_primary", null_primary() + science(), "[pix1 X]", 212,
       "without pixels"},
      {"pixel_filter_of_an_extension", null_primary() + science(), "[1][pix1 X]", 0, ""},
      // Sizes CFITSIO's sums wrap, or a negative count: its next header is then one the walk
      // would never reach.
      {"negative_pcount",
       raw_header(joined({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"),
                          card("NAXIS1", "4"), card("NAXIS2", "3"), card("PCOUNT", "-12")},
                         levels())) +
           evil + science(),
       "[SCI]", 214, "PCOUNT = -12"},
      {"size_wraps",
       raw_header(joined({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"),
                          card("NAXIS1", "4294967296"), card("NAXIS2", "4294967296")},
                         levels())) +
           evil + science(),
       "[SCI]", 213, kWraps},
      {"negative_heap_start",
       null_primary() + empty_table({card("THEAP", "-8640")}) + evil + science(), "[SCI]", 212,
       "THEAP = -8640"},
      // Cards CFITSIO takes from their fixed place, or the first or the last of two.
      {"second_pcount_in_a_table",
       null_primary() + empty_table({card("PCOUNT", "14400")}) + evil + science(), "[SCI]", 212,
       kAxes},
      {"second_gcount_in_a_table",
       null_primary() +
           empty_table({card("GCOUNT", "6")}, "2880", "1",
                       {card("TTYPE1", "'A'"), card("TFORM1", "'2880A'")}) +
           std::string(2880, ' ') + evil + science(),
       "[SCI]", 212, kAxes},
      {"second_groups_card",
       raw_header(joined({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"),
                          card("NAXIS1", "0"), card("NAXIS2", "17280"), card("GROUPS", "T"),
                          card("GROUPS", "F"), card("PCOUNT", "0"), card("GCOUNT", "1")},
                         levels())) +
           science() + zeros_block + zeros_block + zeros_block + zeros_block + evil,
       "[SCI]", 212, kAxes},
      {"extver_taken_after_extname",
       null_primary() +
           image_extension({card("EXTNAME", "'SCI'"), card("EXTVER", "1"), card("EXTVER", "2")}) +
           evil,
       "[SCI,2]", 212, kAxes},
      {"extver_first_after_extname_matches",
       null_primary() +
           image_extension({card("EXTNAME", "'SCI'"), card("EXTVER", "2"), card("EXTVER", "1")}) +
           evil,
       "[SCI,2]", 0, ""},
      {"hduname_taken_after_extname",
       null_primary() +
           image_extension(
               {card("HDUNAME", "'RED'"), card("EXTNAME", "'OTHER'"), card("HDUNAME", "'BLUE'")}) +
           evil,
       "[RED]", 212, kAxes},
      {"hduname_after_extname_matches",
       null_primary() +
           image_extension(
               {card("HDUNAME", "'BLUE'"), card("EXTNAME", "'OTHER'"), card("HDUNAME", "'RED'")}) +
           evil,
       "[RED]", 0, ""},
      // Tile compression values CFITSIO divides by, in an image on the way to the one selected.
      {"first_tile_length_zero",
       null_primary() + compressed_image({card("ZTILE1", "0"), card("ZTILE2", "1")}) + science(),
       "[SCI]", 212, kDivides},
      {"second_tile_length_zero",
       null_primary() + compressed_image({card("ZTILE1", "4"), card("ZTILE2", "0")}) + science(),
       "[SCI]", 212, kDivides},
      {"rice_block_size_zero",
       null_primary() + compressed_image({card("ZTILE1", "4"), card("ZTILE2", "1")}, "0") +
           science(),
       "[SCI]", 212, kDivides},
      // CFITSIO reads a tile length twice over, the second time from past the first card found.
      {"tile_length_read_second_is_zero",
       null_primary() +
           compressed_image({card("ZTILE1", "4"), card("ZTILE1", "0"), card("ZTILE2", "1")}) +
           science(),
       "[SCI]", 212, kDivides},
      {"tile_length_read_second_is_legal",
       null_primary() +
           compressed_image({card("ZTILE1", "0"), card("ZTILE1", "4"), card("ZTILE2", "1")}) +
           science(),
       "[SCI]", 0, ""},
  };
}

}  // namespace chromaloom::testing
