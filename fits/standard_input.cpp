#include "fits/standard_input.h"

#include <fitsio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace chromaloom {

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
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got == 0) break;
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
