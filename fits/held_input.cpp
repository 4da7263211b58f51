#include "fits/held_input.h"

#include <fitsio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/descriptors.h"
#include "platform/memory_bound.h"

namespace chromaloom {

namespace {

// What may still be held, for every input held by this process together.
unsigned long long& room_left() {
  static unsigned long long room = memory_bound();
  return room;
}

}  // namespace

int hold_in_memory(int fd, const std::string& what, int& status, std::vector<std::string>& report) {
  int memory = -1;
  // Fails with `code`, the reason where errno has one.
  const auto fail = [&](const std::string& why, int code, bool with_errno) {
    report = {why + (with_errno ? ":" : "")};
    if (with_errno) report.push_back(std::strerror(errno));
    status = code;
    if (memory >= 0) close(memory);
    return -1;
  };
  memory = create_anonymous_file();
  if (memory < 0) return fail("cannot take " + what + " into memory", FILE_NOT_OPENED, true);
  std::vector<char> buffer(1 << 20);
  unsigned long long taken = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("cannot read " + what, READ_ERROR, true);
    // A file in memory is outside the address space: without this bound a boundless input would
    // take the machine's memory.
    taken += static_cast<unsigned long long>(got);
    if (taken > room_left()) {
      return fail(what + " is larger than the memory this run may use", FILE_NOT_OPENED, false);
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(memory, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail("cannot hold " + what + " in memory", MEMORY_ALLOCATION, true);
      done += put;
    }
  }
  if (lseek(memory, 0, SEEK_SET) != 0) {
    return fail("cannot take " + what + " into memory", FILE_NOT_OPENED, true);
  }
  room_left() -= taken;
  return memory;
}

}  // namespace chromaloom
