#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace chromaloom {

// A file as the kernel knows it: the same whatever name or link leads to it. Fixed-width, so that
// it can be sent from one process to another as it is.
struct FileIdentity {
  // A device the system could not tell (Windows names no volume for some handles, such as wine's
  // standard streams): such a file is taken for any file of its number, on any device. Refusing
  // a rare output is better than writing over an input. Linux always tells.
  static constexpr std::uint64_t kAnyDevice = ~std::uint64_t{0};

  std::uint64_t device = 0, inode = 0;

  static FileIdentity of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  }
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode &&
           (device == other.device || device == kAnyDevice || other.device == kAnyDevice);
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

}  // namespace chromaloom
