#pragma once

namespace chromaloom {

// The most memory a run may take: the machine's physical memory, or a lower address-space limit
// (`ulimit -v`) the program was started with; ~0 where neither is known. The working process's
// address space is bounded by it, and what is held outside that space (standard input, in a file
// in memory) is held to it as well.
unsigned long long memory_bound();

}  // namespace chromaloom
