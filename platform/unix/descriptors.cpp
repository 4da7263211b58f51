/*
 * Gives the descriptor calls their Linux forms: each descriptor made here is close-on-exec, and
 * /proc supplies both the list of open descriptors and the names that reopen them.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace chromaloom {

std::vector<int> open_descriptors() {
  std::vector<int> descriptors;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return descriptors;
  // The directory's own descriptor shows in its listing and goes when it is closed, so it is left
  // out.
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) descriptors.push_back(fd);
  }
  closedir(dir);
  return descriptors;
}

int duplicate_descriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int open_for_reading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

int create_anonymous_file() { return memfd_create("chromaloom-held-input", MFD_CLOEXEC); }

bool rereadable(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode));
}

std::string name_of_open_file(int fd) {
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  // Empty where the name is missing or opening it for reading is refused.
  return access(name.c_str(), R_OK) == 0 ? name : std::string();
}

bool home_folder_of(const std::string& user, std::string& home) {
  const passwd* entry = getpwnam(user.c_str());
  if (entry == nullptr) return false;
  home = entry->pw_dir;
  return true;
}

}  // namespace chromaloom
