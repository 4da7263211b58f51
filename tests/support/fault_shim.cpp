// Preloaded into chromaloom by the tests (LD_PRELOAD) to make, at an exact moment, what otherwise
// happens only by bad luck or by a hostile hand. Each fault is asked for by a variable:
//
// CHROMALOOM_SWAP_PATH, CHROMALOOM_SWAP_TARGET, CHROMALOOM_SWAP_LINK (hard or symbolic): just
//   before the first rename onto CHROMALOOM_SWAP_PATH, that name is replaced by a link to
//   CHROMALOOM_SWAP_TARGET, as someone who can write the output's folder could do while the run
//   lasts.
// CHROMALOOM_FAIL_CLOSE: closing a file whose path contains this text closes it, then reports
//   EDQUOT, as close() does on a network file system or under a quota when the data did not make
//   it.
// CHROMALOOM_SIGNAL_AT_WRITE: the process sends itself this signal just before its second
//   positioned write (the output's header is the first), as a user pressing Ctrl-C mid-run.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Function>
Function next(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

std::string path_of(int dir_fd, const char* name) {
  if (name[0] == '/' || dir_fd == AT_FDCWD) {
    if (name[0] == '/') return name;
    char cwd[PATH_MAX];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + name;
  }
  char folder[PATH_MAX];
  const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(dir_fd)).c_str(), folder,
                                  sizeof folder - 1);
  if (length <= 0) return name;
  return std::string(folder, static_cast<std::size_t>(length)) + "/" + name;
}

void swap_in_link(int dir_fd, const char* name) {
  static bool swapped = false;
  const char* victim = std::getenv("CHROMALOOM_SWAP_PATH");
  const char* target = std::getenv("CHROMALOOM_SWAP_TARGET");
  const char* how = std::getenv("CHROMALOOM_SWAP_LINK");
  if (swapped || victim == nullptr || target == nullptr) return;
  if (path_of(dir_fd, name) != victim) return;
  swapped = true;
  unlink(victim);
  const bool hard = how != nullptr && std::strcmp(how, "hard") == 0;
  if ((hard ? link(target, victim) : symlink(target, victim)) != 0) std::abort();
}

void signal_at_write() {
  static std::atomic<int> writes{0};
  const char* signal_number = std::getenv("CHROMALOOM_SIGNAL_AT_WRITE");
  if (signal_number != nullptr && ++writes == 2) kill(getpid(), std::atoi(signal_number));
}

}  // namespace

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                         unsigned int flags) {
  swap_in_link(new_dir, new_name);
  using Function = int (*)(int, const char*, int, const char*, unsigned int);
  static const Function real = next<Function>("renameat2");
  return real(old_dir, old_name, new_dir, new_name, flags);
}

extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  swap_in_link(new_dir, new_name);
  using Function = int (*)(int, const char*, int, const char*);
  static const Function real = next<Function>("renameat");
  return real(old_dir, old_name, new_dir, new_name);
}

extern "C" int close(int fd) {
  using Function = int (*)(int);
  static const Function real = next<Function>("close");
  const char* marker = std::getenv("CHROMALOOM_FAIL_CLOSE");
  char path[PATH_MAX] = "";
  if (marker != nullptr) {
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
  }
  const int closed = real(fd);
  if (closed == 0 && marker != nullptr && std::strstr(path, marker) != nullptr) {
    errno = EDQUOT;
    return -1;
  }
  return closed;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
  signal_at_write();
  using Function = ssize_t (*)(int, const void*, size_t, off_t);
  static const Function real = next<Function>("pwrite");
  return real(fd, data, bytes, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset) {
  signal_at_write();
  using Function = ssize_t (*)(int, const void*, size_t, off64_t);
  static const Function real = next<Function>("pwrite64");
  return real(fd, data, bytes, offset);
}
