/*
 * Takes physical memory as pages times page size, then lowers it to the address-space soft limit
 * where one is set and smaller.
 */
#include "platform/memory_bound.h"

#include <sys/resource.h>
#include <unistd.h>

namespace chromaloom {

unsigned long long memory_bound() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  unsigned long long bound =
      pages > 0 && page_size > 0
          ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size)
          : ~0ull;
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < bound) {
    bound = limit.rlim_cur;
  }
  return bound;
}

}  // namespace chromaloom
