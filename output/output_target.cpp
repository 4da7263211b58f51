#include "output/output_target.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "core/ending_signals.h"

namespace chromaloom {

namespace {

// What a signal handler needs to remove the new file: set while the file exists.
volatile sig_atomic_t armed = 0;
int armed_dir_fd = -1;
char armed_name[NAME_MAX + 1];

void arm(int dir_fd, const std::string& name) {
  std::memcpy(armed_name, name.c_str(), name.size() + 1);
  armed_dir_fd = dir_fd;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed = 1;
}

void disarm() { armed = 0; }

extern "C" void remove_and_end(int signal_number) {
  if (armed) unlinkat(armed_dir_fd, armed_name, 0);
  // Ends the process as the signal would have: it is delivered again once this handler returns.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Follows symbolic links from `path` to the file it finally names, which need not exist yet.
// False after too many links (a loop).
bool follow_links(std::string& path) {
  for (int links = 0; links < 40; ++links) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length <= 0) return true;
    target[length] = '\0';
    if (target[0] == '/') {
      path = target;
    } else {
      const std::size_t slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
  }
  return false;
}

// Six letters or digits for the new file's name, from the kernel's random source where it gives
// them (the name is also created exclusively, so a guess only costs another try).
std::string random_suffix() {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned long long state = static_cast<unsigned long long>(time(nullptr)) ^
                                      (static_cast<unsigned long long>(getpid()) << 20);
    for (unsigned char& byte : bytes) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(state >> 56);
    }
  }
  std::string suffix;
  for (const unsigned char byte : bytes) suffix += kLetters[byte % (sizeof kLetters - 1)];
  return suffix;
}

bool displaces_nothing_it_may_not(int dir_fd, const std::string& name,
                                  const std::function<bool(const struct stat&)>& is_input,
                                  bool& input) {
  struct stat own, followed;
  input = false;
  if (fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return true;
  input = is_input(own) || (fstatat(dir_fd, name.c_str(), &followed, 0) == 0 && is_input(followed));
  return !input && !S_ISDIR(own.st_mode);
}

}  // namespace

OutputTarget::~OutputTarget() {
  discard();
  if (dir_fd_ >= 0) close(dir_fd_);
}

bool OutputTarget::fail(int error) {
  reason_ = std::strerror(error);
  return false;
}

OutputTarget::Plan OutputTarget::cannot_create(int error) {
  fail(error);
  return Plan::kCannotCreate;
}

bool OutputTarget::place_of(const char* output_name, std::string& folder, std::string& name) {
  std::string path = output_name;
  if (!follow_links(path)) return false;
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return true;
}

OutputTarget::Plan OutputTarget::prepare(const char* output_name) {
  std::string folder;
  if (!place_of(output_name, folder, name_)) return cannot_create(ELOOP);
  if (name_.empty() || name_ == "." || name_ == "..") return cannot_create(EISDIR);

  dir_fd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return cannot_create(errno);
  struct stat existing;
  const bool exists = fstatat(dir_fd_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return cannot_create(errno);
  if (exists) {
    if (S_ISDIR(existing.st_mode)) return cannot_create(EISDIR);
    if (!S_ISREG(existing.st_mode)) {
      reason_ = "not a regular file";
      return Plan::kCannotCreate;
    }
    // A file the user may not write stays protected, although a rename could replace it.
    if (faccessat(dir_fd_, name_.c_str(), W_OK, AT_EACCESS) != 0) {
      return cannot_create(errno);
    }
  }

  // ".NAME.XXXXXX", the name cut short where the whole would be too long for the folder.
  const std::string prefix = "." + name_.substr(0, NAME_MAX - 8) + ".";
  const EndingSignalsHeld held;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::string candidate = prefix + random_suffix();
    new_fd_ = openat(dir_fd_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (new_fd_ >= 0) {
      new_name_ = candidate;
      arm(dir_fd_, new_name_);
      break;
    }
    error = errno;
  }
  if (new_fd_ < 0) {
    // A folder the user may not write, holding an output the user may: written in place.
    if (exists && (error == EACCES || error == EPERM || error == EROFS)) return Plan::kInPlace;
    return cannot_create(error);
  }
  if (exists) {
    // The new file keeps the previous one's permission bits, and its owner and group where this
    // user may give them.
    if (fchown(new_fd_, existing.st_uid, static_cast<gid_t>(-1)) != 0) {
      // only root may give a file away
    }
    if (fchown(new_fd_, static_cast<uid_t>(-1), existing.st_gid) != 0) {
      // a group this user is not in
    }
    fchmod(new_fd_, existing.st_mode & 0777);
  }
  return Plan::kNewFile;
}

int OutputTarget::take_new_file() {
  const int fd = new_fd_;
  new_fd_ = -1;
  return fd;
}

int OutputTarget::open_in_place() {
  const int fd = openat(dir_fd_, name_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fail(errno);
  return fd;
}

OutputTarget::Placed OutputTarget::put_in_place(
    const std::function<bool(const struct stat&)>& is_input) {
  const EndingSignalsHeld held;
  // Where no file of the output's name exists, the new one takes the name, and nothing can
  // appear there meanwhile.
  if (renameat2(dir_fd_, new_name_.c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE) == 0) {
    disarm();
    new_name_.clear();
    return Placed::kDone;
  }
  Placed placed = Placed::kFailed;
  if (errno == EEXIST && exchange(is_input, placed)) return placed;
  if (errno != EINVAL && errno != ENOSYS) {
    fail(errno);
    discard();
    return Placed::kFailed;
  }
  // A file system that cannot swap two names: the output is checked, then replaced.
  bool input = false;
  if (!displaces_nothing_it_may_not(dir_fd_, name_, is_input, input)) {
    if (!input) fail(EISDIR);
    discard();
    return input ? Placed::kDisplacedAnInput : Placed::kFailed;
  }
  if (renameat(dir_fd_, new_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    fail(errno);
    discard();
    return Placed::kFailed;
  }
  disarm();
  new_name_.clear();
  return Placed::kDone;
}

// Swaps the new file with the output, then looks at what it displaced: one of the inputs (or a
// folder) is swapped back. False, with errno set, when the swap itself cannot be made.
bool OutputTarget::exchange(const std::function<bool(const struct stat&)>& is_input,
                            Placed& placed) {
  if (renameat2(dir_fd_, new_name_.c_str(), dir_fd_, name_.c_str(), RENAME_EXCHANGE) != 0) {
    return false;
  }
  // The new file's name now leads to what the output was.
  bool input = false;
  if (displaces_nothing_it_may_not(dir_fd_, new_name_, is_input, input)) {
    unlinkat(dir_fd_, new_name_.c_str(), 0);
    disarm();
    new_name_.clear();
    placed = Placed::kDone;
    return true;
  }
  if (renameat2(dir_fd_, new_name_.c_str(), dir_fd_, name_.c_str(), RENAME_EXCHANGE) != 0) {
    // Cannot happen short of a folder taken away meanwhile: keep both rather than lose either.
    fail(errno);
    disarm();
    new_name_.clear();
    placed = Placed::kFailed;
    return true;
  }
  if (!input) fail(EISDIR);
  discard();
  placed = input ? Placed::kDisplacedAnInput : Placed::kFailed;
  return true;
}

void OutputTarget::discard() {
  if (new_fd_ >= 0) {
    close(new_fd_);
    new_fd_ = -1;
  }
  if (new_name_.empty()) return;
  const EndingSignalsHeld held;
  unlinkat(dir_fd_, new_name_.c_str(), 0);
  disarm();
  new_name_.clear();
}

void remove_new_file_on_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = remove_and_end;
  action.sa_mask = ending_signals();
  for_each_ending_signal([&](int signal_number) {
    struct sigaction before;
    // A signal ignored when the program started (nohup, a background job) stays ignored.
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
    sigaction(signal_number, &action, nullptr);
  });
}

}  // namespace chromaloom
