#include "platform/memory_bound.h"

#include <windows.h>

namespace chromaloom {

unsigned long long memory_bound() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return ~0ull;
  // A job's memory limit, where the run is in one, shows as less physical memory than the machine
  // has.
  return status.ullTotalPhys;
}

}  // namespace chromaloom
