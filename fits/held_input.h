#pragma once

#include <string>
#include <vector>

namespace chromaloom {

// An input that cannot be read twice or out of order (a pipe, a FIFO, a process substitution's
// /dev/fd/N, standard input) read once, whole, into a file in memory, which then stands for it:
// seekable, so that the header check and every reading route read the very same bytes. What every
// input held this way takes together is bounded by the memory a run may take (memory_bound), one
// bound for all of them. Returns the file in memory, read from its start, or -1 with `status` set
// (CFITSIO's codes) and the lines of a report saying why in `report`; `what` names the input.
// (Whether an input must be held: see rereadable in platform/descriptors.h.)
int hold_in_memory(int fd, const std::string& what, int& status, std::vector<std::string>& report);

}  // namespace chromaloom
