#pragma once

#include <string>
#include <vector>

namespace chromaloom {

// The Landlock version the running kernel offers (0: none, or Landlock switched off), capped by
// CHROMALOOM_LANDLOCK_ABI where that is set to a number, so that the tests can run the paths of
// older kernels ("0": no Landlock at all).
int landlock_version();

// From now on this process (and every thread and process it starts) may only read files and list
// folders, on every route to the file system (plain calls, io_uring, and any that Linux adds): it
// can no longer write, create, remove, rename, link or truncate a file, nor make a device, FIFO,
// socket or link. Every file-system right the version knows is handled, and only reading granted,
// except in `writable_folders` (the folders of the copies a name asks CFITSIO to write, and the
// output's folder where this process makes the output itself), and every folder beneath them, where
// regular files may also be created, written, truncated and removed. Where the version has them,
// TCP binding and connecting are refused, and signals and abstract Unix sockets are scoped to the
// process itself. Files already open keep the access they were opened with. False where Landlock is
// not there to restrict (an older kernel, a version capped at 0, a sanitizer build); the run then
// goes on with the system-call filter alone.
bool restrict_to_reading(const std::vector<std::string>& writable_folders);

}  // namespace chromaloom
