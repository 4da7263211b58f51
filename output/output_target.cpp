#include "output/output_target.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/ending_signals.h"
#include "platform/endings_held.h"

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

// Whether this user may follow `link`, found in `folder`, by the rule the kernel applies where
// fs.protected_symlinks is set, applied here whatever the setting: in a sticky, world-writable
// folder (/tmp), only a link of the follower's own or of the folder's owner. Another user's link
// planted there could otherwise send the output onto any file this user may write.
bool may_follow(const struct stat& folder, const struct stat& link) {
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & S_IWOTH) == 0) return true;
  return link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

// The path's components, last first.
std::vector<std::string> components_last_first(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    parts.push_back(path.substr(start, slash - start));
  }
  parts.push_back(path.substr(start));
  return {parts.rbegin(), parts.rend()};
}

// Follows every symbolic link on the way to the file `path` names (which need not exist), one
// component at a time, so that each link is checked in the folder it lies in (may_follow). 0;
// ELOOP after too many links; EACCES for a link the rule refuses, named in `refused`.
int follow_links(std::string& path, std::string& refused) {
  std::vector<std::string> pending = components_last_first(path);
  // A name that ends in a folder ("out/", "out/.") stays one.
  const std::string& last = pending.front();
  const bool names_folder = last.empty() || last == "." || last == "..";
  // What is walked so far, with every link in it followed: "" (the working folder), "/", or a
  // path that may start with "..".
  std::string done = path.compare(0, 1, "/") == 0 ? "/" : "";
  const auto join = [](const std::string& folder, const std::string& part) {
    return folder.empty() ? part : folder == "/" ? "/" + part : folder + "/" + part;
  };
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    const std::size_t slash = done.rfind('/');
    const std::string tail = slash == std::string::npos ? done : done.substr(slash + 1);
    if (part == ".." && done != "/" && !done.empty() && tail != "..") {
      // Every component walked is a folder itself, not a link: its parent is the path before it.
      done = slash == std::string::npos ? "" : slash == 0 ? "/" : done.substr(0, slash);
      continue;
    }
    const std::string next = join(done, part);
    struct stat link, folder;
    if (part == ".." || lstat(next.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      done = done == "/" && part == ".." ? done : next;
      continue;
    }
    if (stat(done.empty() ? "." : done.c_str(), &folder) == 0 && !may_follow(folder, link)) {
      refused = next;
      return EACCES;
    }
    char target[PATH_MAX];
    const ssize_t length = readlink(next.c_str(), target, sizeof target - 1);
    if (++links > 40) return ELOOP;
    if (length <= 0) {
      done = next;
      continue;
    }
    target[length] = '\0';
    if (target[0] == '/') done = "/";
    for (const std::string& target_part : components_last_first(target)) {
      pending.push_back(target_part);
    }
  }
  path = done.empty() ? "." : done;
  if (names_folder) path += "/";
  return 0;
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
                                  const std::function<bool(const FileIdentity&)>& is_input,
                                  bool& input) {
  struct stat own, followed;
  input = false;
  if (fstatat(dir_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return true;
  input = is_input(FileIdentity::of(own)) ||
          (fstatat(dir_fd, name.c_str(), &followed, 0) == 0 && is_input(FileIdentity::of(followed)));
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

int OutputTarget::place_of(const char* output_name, std::string& folder, std::string& name,
                           std::string* refused_link) {
  std::string path = output_name, refused;
  if (const int error = follow_links(path, refused)) {
    if (refused_link != nullptr) *refused_link = refused;
    return error;
  }
  const std::size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return 0;
}

OutputTarget::Plan OutputTarget::prepare(const char* output_name) {
  std::string folder, refused;
  if (const int error = place_of(output_name, folder, name_, &refused)) {
    cannot_create(error);
    if (error == EACCES) {
      reason_ += ": the symbolic link " + refused +
                 " lies in a shared folder (sticky and world-writable) and belongs neither to"
                 " this user nor to the folder's owner, so it is not followed";
    }
    return Plan::kCannotCreate;
  }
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
  const EndingsHeld held;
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
    const std::function<bool(const FileIdentity&)>& is_input) {
  const EndingsHeld held;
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
bool OutputTarget::exchange(const std::function<bool(const FileIdentity&)>& is_input,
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
  const EndingsHeld held;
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
