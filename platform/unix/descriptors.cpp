#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace chromaloom {

int duplicate_descriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int open_for_reading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int create_anonymous_file() { return memfd_create("chromaloom-held-input", MFD_CLOEXEC); }

bool rereadable(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

}  // namespace chromaloom
