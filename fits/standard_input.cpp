/*
 * Takes standard input whole into a file in memory, once, and puts that file in as descriptor 0,
 * so later opens of the fixed name read the same bytes; a failure's report goes onto CFITSIO's
 * error stack.
 */
#include "fits/standard_input.h"

#include <fitsio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fits/held_input.h"

namespace chromaloom {

std::string hold_standard_input(int& status) {
  // Set only after success, so later calls return the name without reading again, and a failed
  // call can be retried.
  static bool held = false;
  static const char* const kHeldName = "/proc/self/fd/0";
  if (held) return kHeldName;
  std::vector<std::string> report;
  const int memory = hold_in_memory(STDIN_FILENO, "standard input", status, report);
  if (memory >= 0 && dup2(memory, STDIN_FILENO) < 0) {
    report = {"cannot take standard input into memory:", std::strerror(errno)};
    status = FILE_NOT_OPENED;
  }
  // After dup2 the file stays open as descriptor 0, so the extra descriptor can go.
  if (memory >= 0) close(memory);
  if (status != 0) {
    for (const std::string& line : report) ffpmsg(line.c_str());
    return std::string();
  }
  held = true;
  return kHeldName;
}

}  // namespace chromaloom
