#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace chromaloom::testing {

// Files crafted byte by byte (CFITSIO cannot write them) where a header CFITSIO reads on the
// way to the selected image would corrupt its memory or divide by zero unless refused first, and
// look-alikes CFITSIO reads safely, which must keep working. Each is a plane with the levels of
// a 4 x 3 image of 8-bit pixels of value 7.
struct CraftedFile {
  const char* name;
  std::string bytes;
  std::string selector;          // appended to the file name
  int exit_status;               // the refusal's status, or 0 for a look-alike that works
  const char* report;            // part of the refusal's report
  bool refused_by_guard = true;  // false: CFITSIO's own refusal, whose report names no file
};

inline void PrintTo(const CraftedFile& file, std::ostream* os) { *os << file.name; }

std::vector<CraftedFile> crafted_files();

// An image header of 104 axes (more than CFITSIO holds), as an extension or the primary.
std::string header_of_104_axes(bool extension);

// A primary image of 4 x 3 pixels of value 7, with its levels: a plane that works.
std::string plain_plane();

}  // namespace chromaloom::testing
