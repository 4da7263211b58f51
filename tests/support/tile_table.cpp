/*
 * Finds the first binary table in a FITS file's bytes from its header cards, and works out where
 * its rows and its heap begin. The result is used to read a tile's heap offset or to overwrite it
 * so that the tile points outside the file.
 */
#include "tests/support/tile_table.h"

#include <stdexcept>

namespace chromaloom::testing {

namespace {

long card_value(const std::string& file, std::size_t from, std::size_t to, const char* keyword) {
  const std::size_t at = file.find(keyword, from);
  if (at == std::string::npos || at >= to) throw std::runtime_error(std::string("no ") + keyword);
  // The value field of an 80-byte card starts at column 11; stol skips the leading spaces, so
  // "NAXIS2  =                   12" gives 12.
  return std::stol(file.substr(at + 10, 20));
}

}  // namespace

TileTable::TileTable(const std::string& file) {
  const std::size_t table = file.find("XTENSION= 'BINTABLE'");
  if (table == std::string::npos) throw std::runtime_error("no binary table");
  std::size_t end = table;
  while (end < file.size() && file.compare(end, 8, "END     ") != 0) end += 80;
  // The data starts at the next 2880-byte block: an END card at byte 3000 gives (3000/2880+1)*2880
  // = 5760.
  rows_at = (end / 2880 + 1) * 2880;
  row_bytes = card_value(file, table, end, "NAXIS1  =");
  rows = card_value(file, table, end, "NAXIS2  =");
  heap_at = rows_at + static_cast<std::size_t>(row_bytes * rows);
  const std::size_t theap = file.find("THEAP   =", table);
  if (theap != std::string::npos && theap < end) {
    // THEAP counts from the first row, not from the file's start.
    heap_at = rows_at + static_cast<std::size_t>(card_value(file, table, end, "THEAP   ="));
  }
}

std::uint32_t TileTable::heap_offset(const std::string& file, long tile) const {
  const std::size_t at = descriptor_at(tile) + 4;  // big-endian: count, then offset
  std::uint32_t offset = 0;
  // The four bytes are read high byte first.
  for (int i = 0; i < 4; ++i) offset = offset << 8 | static_cast<unsigned char>(file[at + i]);
  return offset;
}

void point_tile_past_the_end(std::string& file, long tile) {
  const TileTable table(file);
  // Only the offset half of the descriptor is replaced; the byte count stays.
  file.replace(table.descriptor_at(tile) + 4, 4, std::string("\x7f\xff\x00\x00", 4));
}

}  // namespace chromaloom::testing
