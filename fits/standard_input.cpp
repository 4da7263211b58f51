#include "fits/standard_input.h"

#include <fitsio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/memory_bound.h"

namespace chromaloom {

std::string hold_standard_input(int& status) {
  static bool held = false;
  static const char* const kHeldName = "/proc/self/fd/0";
  if (held) return kHeldName;
  int memory = -1;
  // Fails the plane with `code` and CFITSIO-style messages; the reason, where errno has one.
  auto fail = [&](const char* what, int code, bool with_reason) {
    ffpmsg(what);
    if (with_reason) ffpmsg(std::strerror(errno));
    status = code;
    if (memory >= 0) close(memory);
    return std::string();
  };
  memory = memfd_create("chromaloom-standard-input", 0);
  if (memory < 0) return fail("cannot take standard input into memory:", FILE_NOT_OPENED, true);
  std::vector<char> buffer(1 << 20);
  // A file in memory is outside the address space: without this bound a boundless input would
  // take the machine's memory.
  const unsigned long long bound = memory_bound();
  unsigned long long taken = 0;
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("cannot read standard input:", READ_ERROR, true);
    if ((taken += static_cast<unsigned long long>(got)) > bound) {
      return fail("standard input is larger than the memory this run may use", FILE_NOT_OPENED,
                  false);
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(memory, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail("cannot hold standard input in memory:", MEMORY_ALLOCATION, true);
      done += put;
    }
  }
  if (lseek(memory, 0, SEEK_SET) != 0 || dup2(memory, STDIN_FILENO) < 0) {
    return fail("cannot take standard input into memory:", FILE_NOT_OPENED, true);
  }
  close(memory);
  held = true;
  return kHeldName;
}

}  // namespace chromaloom
