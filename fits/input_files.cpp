#include "fits/input_files.h"

#include <dirent.h>
#include <unistd.h>

#include <fitsio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace chromaloom {

namespace {

// The descriptors this process holds, as listed by the kernel.
std::vector<int> open_descriptors() {
  std::vector<int> descriptors;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return descriptors;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) descriptors.push_back(fd);
  }
  closedir(dir);
  return descriptors;
}

// What a path will be once a file of that name exists: the file itself when it exists already,
// otherwise its name within its directory.
struct FileKey {
  FileIdentity file;  // the file, or the directory it would be made in
  std::string name;   // empty for an existing file

  bool operator==(const FileKey& other) const { return file == other.file && name == other.name; }
};

std::optional<FileKey> key_of(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) return FileKey{FileIdentity::of(info), ""};
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || stat(directory.c_str(), &info) != 0) return std::nullopt;
  return FileKey{FileIdentity::of(info), name};
}

}  // namespace

void InputFiles::parse_names(const PlaneNames& names) {
  for (std::size_t c = 0; c < names.size(); ++c) sources_[c] = parse_input(names[c]);
}

std::vector<std::string> InputFiles::copy_folders() const {
  std::vector<std::string> folders;
  for (const InputSource& source : sources_) {
    if (source.copy_file.empty()) continue;
    const std::size_t slash = source.copy_file.rfind('/');
    folders.push_back(slash == std::string::npos ? "."
                      : slash == 0                ? "/"
                                                  : source.copy_file.substr(0, slash));
  }
  return folders;
}

void InputFiles::open_files() {
  for (InputSource& source : sources_) open_input(source);
}

std::vector<FileIdentity> InputFiles::named_files() const {
  std::vector<FileIdentity> files;
  for (const InputSource& source : sources_) {
    struct stat info;
    const bool found = source.origin == InputSource::Origin::kDiskFile
                           ? (source.fd() >= 0 ? fstat(source.fd(), &info)
                                               : stat(source.disk_file.c_str(), &info)) == 0
                           : source.origin == InputSource::Origin::kStandardInput &&
                                 fstat(STDIN_FILENO, &info) == 0;
    if (found) files.push_back(FileIdentity::of(info));
  }
  return files;
}

void InputFiles::locate_files() {
  for (InputSource& source : sources_) locate_input(source);
  descriptors_before_ = open_descriptors();
  standard_input_known_ = fstat(STDIN_FILENO, &standard_input_) == 0;
}

bool InputFiles::copies_over_an_input_or(const char* output) const {
  std::vector<FileKey> protected_files;
  for (const InputSource& source : sources_) {
    if (source.origin != InputSource::Origin::kDiskFile) continue;
    if (const auto key = key_of(source.disk_file)) protected_files.push_back(*key);
  }
  if (const auto key = key_of(output)) protected_files.push_back(*key);
  const bool reads_standard_input =
      std::any_of(sources_.begin(), sources_.end(), [](const InputSource& source) {
        return source.origin == InputSource::Origin::kStandardInput;
      });
  if (reads_standard_input && standard_input_known_) {
    protected_files.push_back({FileIdentity::of(standard_input_), ""});
  }
  return std::any_of(sources_.begin(), sources_.end(), [&](const InputSource& source) {
    if (source.copy_file.empty()) return false;
    const auto key = key_of(source.copy_file);
    return key && std::find(protected_files.begin(), protected_files.end(), *key) !=
                      protected_files.end();
  });
}

void InputFiles::note_opened(const InputPlanes& planes) {
  for (const int fd : open_descriptors()) {
    if (std::find(descriptors_before_.begin(), descriptors_before_.end(), fd) !=
        descriptors_before_.end()) {
      continue;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) remember(info);
  }
  for (const InputSource& source : sources_) {
    struct stat info;
    if (source.origin == InputSource::Origin::kDiskFile &&
        stat(source.disk_file.c_str(), &info) == 0) {
      remember(info);
    }
    if (source.origin == InputSource::Origin::kStandardInput && standard_input_known_) {
      remember(standard_input_);
    }
  }
  for (std::size_t c = 0; c < planes.size(); ++c) {
    if (!sources_[c].iraf || planes[c].file == nullptr) continue;
    // CFITSIO's header of an IRAF image names the pixel file it read, after any "node!".
    // (A failed look-up leaves no message for a later report.)
    char value[FLEN_VALUE] = {};
    int status = 0;
    ffpmrk();
    ffmaky(planes[c].file, 1, &status);
    ffgkys(planes[c].file, "PIXFILE", value, nullptr, &status);
    ffcmrk();
    const char* bang = std::strchr(value, '!');
    struct stat info;
    if (status == 0 && stat(bang != nullptr ? bang + 1 : value, &info) == 0) remember(info);
  }
}

void InputFiles::remember(const struct stat& info) { files_.push_back(FileIdentity::of(info)); }

bool InputFiles::includes_file(const struct stat& info) const {
  return std::find(files_.begin(), files_.end(), FileIdentity::of(info)) != files_.end();
}

bool InputFiles::includes(const char* path) const {
  struct stat info;
  return stat(path, &info) == 0 && includes_file(info);
}

}  // namespace chromaloom
