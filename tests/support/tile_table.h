#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace chromaloom::testing {

// Where the tiles of a tile-compressed image (the first binary table of a FITS file's bytes) are:
// the table of tile descriptors, one row a tile, and the heap of compressed bytes after it. For
// damaging one tile of a file on purpose.
struct TileTable {
  std::size_t rows_at = 0;  // the first byte of the table's rows
  long row_bytes = 0, rows = 0;
  std::size_t heap_at = 0;  // the first byte of the heap (THEAP: right after the rows)

  explicit TileTable(const std::string& file);

  // The first column's descriptor of tile `tile` (its row): where its bytes are in the heap.
  std::size_t descriptor_at(long tile) const {
    return rows_at + static_cast<std::size_t>(tile * row_bytes);
  }
  std::uint32_t heap_offset(const std::string& file, long tile) const;
};

// Points tile `tile`'s descriptor far past the end of the file: reading that tile fails cleanly.
void point_tile_past_the_end(std::string& file, long tile);

}  // namespace chromaloom::testing
