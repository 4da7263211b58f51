#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace chromaloom {

// A file as the kernel knows it: the same whatever name or link leads to it. Fixed-width, so that
// it can be sent from one process to another as it is.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;

  static FileIdentity of(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  }
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

}  // namespace chromaloom
