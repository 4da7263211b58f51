#pragma once

#include <optional>
#include <string>

#include "core/file_identity.h"

namespace chromaloom {

// What the run needs to know of a file, as each system tells it: which file it is (Linux: device
// and inode; Windows: the volume's serial number and the file's index on it), and its kind.
struct FileFacts {
  FileIdentity identity;
  bool regular = false;  // a plain file (not a folder, a pipe, a device)
  bool folder = false;
};

// The file `fd` is open on; nothing where the system cannot say.
std::optional<FileFacts> facts_of_open_file(int fd);

// The file `path` leads to, links followed; nothing where there is none.
std::optional<FileFacts> facts_of_path(const std::string& path);

}  // namespace chromaloom
