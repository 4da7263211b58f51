#include "fits/standard_input.h"

#include <fitsio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace chromaloom {

namespace {

// The most standard input may hold: the memory CFITSIO's own copy could have at most (the
// address-space limit, or the machine's memory). A file in memory is outside the address space,
// so without this bound a boundless input would take the machine's memory.
unsigned long long memory_bound() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  unsigned long long bound = pages > 0 && page_size > 0
                                 ? static_cast<unsigned long long>(pages) *
                                       static_cast<unsigned long long>(page_size)
                                 : ~0ull;
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < bound) {
    bound = limit.rlim_cur;
  }
  return bound;
}

}  // namespace

std::string hold_standard_input(int& status) {
  static bool held = false;
  static const char* const kHeldName = "/proc/self/fd/0";
  if (held) return kHeldName;
  const int memory = memfd_create("chromaloom-standard-input", 0);
  if (memory < 0) {
    ffpmsg("cannot take standard input into memory:");
    ffpmsg(std::strerror(errno));
    status = FILE_NOT_OPENED;
    return "";
  }
  std::vector<char> buffer(1 << 20);
  const unsigned long long bound = memory_bound();
  unsigned long long taken = 0;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got > 0 && (taken += static_cast<unsigned long long>(got)) > bound) {
      ffpmsg("standard input is larger than the memory this run may use");
      status = FILE_NOT_OPENED;
      close(memory);
      return "";
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ffpmsg("cannot read standard input:");
      ffpmsg(std::strerror(errno));
      status = READ_ERROR;
      close(memory);
      return "";
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(memory, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        ffpmsg("cannot hold standard input in memory:");
        ffpmsg(std::strerror(errno));
        status = MEMORY_ALLOCATION;
        close(memory);
        return "";
      }
      done += put;
    }
  }
  if (lseek(memory, 0, SEEK_SET) != 0 || dup2(memory, STDIN_FILENO) < 0) {
    ffpmsg("cannot take standard input into memory:");
    ffpmsg(std::strerror(errno));
    status = FILE_NOT_OPENED;
    close(memory);
    return "";
  }
  close(memory);
  held = true;
  return kHeldName;
}

}  // namespace chromaloom
