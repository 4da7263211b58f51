/*
 * Fills FileFacts from stat through one helper shared by the descriptor and path forms; a failing
 * call gives nothing.
 */
#include "platform/file_facts.h"

#include <sys/stat.h>

namespace chromaloom {

namespace {

FileFacts facts_of(const struct stat& info) {
  return {FileIdentity::of(info), S_ISREG(info.st_mode), S_ISDIR(info.st_mode)};
}

}  // namespace

std::optional<FileFacts> facts_of_open_file(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return std::nullopt;
  return facts_of(info);
}

std::optional<FileFacts> facts_of_path(const std::string& path) {
  struct stat info;
  // stat, not lstat, so a link is followed to its target.
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return facts_of(info);
}

}  // namespace chromaloom
