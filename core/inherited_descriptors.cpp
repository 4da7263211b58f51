#include "core/inherited_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace chromaloom {

namespace {

std::vector<int>& inherited() {
  static std::vector<int> descriptors;
  return descriptors;
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.size() < 10 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor `name` stands for in the folder `folder` (as the kernel names it), where that
// folder is this process's folder of descriptors; -1 otherwise.
int own_descriptor(const std::string& folder, const std::string& name) {
  long process = 0, thread = 0;
  int used = 0;
  const bool of_process =
      (std::sscanf(folder.c_str(), "/proc/%ld/fd%n", &process, &used) == 1 &&
       static_cast<std::size_t>(used) == folder.size()) ||
      (std::sscanf(folder.c_str(), "/proc/%ld/task/%ld/fd%n", &process, &thread, &used) == 2 &&
       static_cast<std::size_t>(used) == folder.size());
  if (!of_process || process != getpid() || !all_digits(name)) return -1;
  return std::atoi(name.c_str());
}

// The path of the open folder `fd` as the kernel names it ("" where it cannot say).
std::string path_of(int fd) {
  char path[PATH_MAX];
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

void note_inherited_descriptors() {
  std::vector<int>& descriptors = inherited();
  descriptors.clear();
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      if (!all_digits(entry->d_name)) continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) descriptors.push_back(fd);
    }
    closedir(dir);
  } else {
    // Without /proc no name can lead to a descriptor; the first few are noted all the same.
    for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) descriptors.push_back(fd);
    }
  }
  std::sort(descriptors.begin(), descriptors.end());
}

bool names_a_descriptor_not_inherited(const std::string& path) {
  std::string current = path;
  for (int links = 0; links < 40; ++links) {
    // The folder the last component is in, as the kernel names it once it has followed every
    // link on the way there (/dev/fd and /proc/self lead to /proc/PID).
    const std::size_t slash = current.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : current.substr(0, slash);
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    const int at = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return false;
    const std::string where = path_of(at);
    const int fd = own_descriptor(where, name);
    if (fd >= 0) {
      close(at);
      return !std::binary_search(inherited().begin(), inherited().end(), fd);
    }
    // A link elsewhere is followed, to see where it leads.
    struct stat info;
    char target[PATH_MAX];
    ssize_t length = -1;
    if (fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      length = readlinkat(at, name.c_str(), target, sizeof target - 1);
    }
    close(at);
    if (length <= 0 || where.empty()) return false;
    target[length] = '\0';
    current = target[0] == '/' ? std::string(target) : where + "/" + target;
  }
  return false;
}

}  // namespace chromaloom
