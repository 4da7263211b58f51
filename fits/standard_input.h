#pragma once

#include <string>

namespace chromaloom {

// Standard input taken in whole, once, into a file in memory that then stands as standard input
// (descriptor 0, read from its start): the header guard reads it like any file, and CFITSIO
// reads the very same bytes after it. Returns a name under which the bytes can be opened;
// on failure sets `status` (CFITSIO's codes) with a report on CFITSIO's error stack.
std::string hold_standard_input(int& status);

}  // namespace chromaloom
