/*
 * Keeps the identities of the files behind the plane names so that an output path can be checked
 * against them. The calls run in order: parse_names fills sources_, open_files and locate_files
 * open and place each disk input (locate_files also records the descriptors already open and
 * standard input's file), then note_opened, after the planes are open, fills files_. includes and
 * files() read files_ only. copies_over_an_input_or compares FileKeys instead, so that a copy or
 * output that does not exist yet still matches by directory and name.
 */
#include "fits/input_files.h"

#include <fitsio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/descriptors.h"
#include "platform/file_facts.h"

namespace chromaloom {

namespace {

// What a path will be once a file of that name exists: the file itself when it exists already,
// otherwise its name within its directory.
struct FileKey {
  FileIdentity file;  // the file, or the directory it would be made in
  std::string name;   // empty for an existing file

  bool operator==(const FileKey& other) const { return file == other.file && name == other.name; }
};

// Splits at the last slash: "out/a.fits" gives directory "out/" and name "a.fits", a bare "a.fits"
// gives "." and "a.fits". A path ending in a slash, or one whose directory does not exist, has no
// key.
std::optional<FileKey> key_of(const std::string& path) {
  if (const auto file = facts_of_path(path)) return FileKey{file->identity, ""};
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  const auto folder = facts_of_path(directory);
  if (!folder) return std::nullopt;
  return FileKey{folder->identity, name};
}

}  // namespace

void InputFiles::parse_names(const PlaneNames& names) {
  for (std::size_t c = 0; c < names.size(); ++c) sources_[c] = parse_input(names[c]);
}

// "/x" gives "/", "x" gives ".", "a/b/x" gives "a/b"; one entry per source that names a copy.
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
    std::optional<FileFacts> file;
    if (source.origin == InputSource::Origin::kDiskFile) {
      // The descriptor's file is preferred, since the name may stand for another file by now;
      // without one the path is looked up.
      file = source.fd() >= 0 ? facts_of_open_file(source.fd()) : facts_of_path(source.disk_file);
    } else if (source.origin == InputSource::Origin::kStandardInput) {
      file = facts_of_open_file(kStandardInputDescriptor);
    }
    if (file) files.push_back(file->identity);
  }
  return files;
}

void InputFiles::locate_files() {
  for (InputSource& source : sources_) locate_input(source);
  descriptors_before_ = open_descriptors();
  standard_input_ = facts_of_open_file(kStandardInputDescriptor);
}

bool InputFiles::copies_over_an_input_or(const char* output) const {
  std::vector<FileKey> protected_files;
  for (const InputSource& source : sources_) {
    if (source.origin != InputSource::Origin::kDiskFile) continue;
    if (const auto key = key_of(source.disk_file)) protected_files.push_back(*key);
  }
  // The output counts even when it does not exist, keyed by its directory and name.
  if (const auto key = key_of(output)) protected_files.push_back(*key);
  const bool reads_standard_input =
      std::any_of(sources_.begin(), sources_.end(), [](const InputSource& source) {
        return source.origin == InputSource::Origin::kStandardInput;
      });
  // Standard input's file is protected only when a plane reads it and locate_files could identify
  // it.
  if (reads_standard_input && standard_input_) {
    protected_files.push_back({standard_input_->identity, ""});
  }
  return std::any_of(sources_.begin(), sources_.end(), [&](const InputSource& source) {
    if (source.copy_file.empty()) return false;
    const auto key = key_of(source.copy_file);
    return key && std::find(protected_files.begin(), protected_files.end(), *key) !=
                      protected_files.end();
  });
}

void InputFiles::note_opened(const InputPlanes& planes) {
  // Descriptors opened since locate_files are taken as CFITSIO's; only regular files among them
  // are remembered.
  for (const int fd : open_descriptors()) {
    if (std::find(descriptors_before_.begin(), descriptors_before_.end(), fd) !=
        descriptors_before_.end()) {
      continue;
    }
    const auto file = facts_of_open_file(fd);
    if (file && file->regular) remember(file->identity);
  }
  for (const InputSource& source : sources_) {
    if (source.origin == InputSource::Origin::kDiskFile) {
      if (const auto file = facts_of_path(source.disk_file)) remember(file->identity);
    }
    if (source.origin == InputSource::Origin::kStandardInput && standard_input_) {
      remember(standard_input_->identity);
    }
  }
  for (std::size_t c = 0; c < planes.size(); ++c) {
    if (!sources_[c].iraf || planes[c].file == nullptr) continue;
    // CFITSIO's header of an IRAF image names the pixel file it read, after any "node!".
    // (A failed look-up leaves no message for a later report.)
    char value[FLEN_VALUE] = {};
    int status = 0;
    ffpmrk();
    // PIXFILE is read from the first HDU, so the file is moved there first; the marks keep a
    // failed look-up off the error stack.
    ffmaky(planes[c].file, 1, &status);
    ffgkys(planes[c].file, "PIXFILE", value, nullptr, &status);
    ffcmrk();
    // value starts zeroed, so this is defined even when the look-up failed; "node!/data/x.pix"
    // gives "/data/x.pix".
    const char* bang = std::strchr(value, '!');
    if (status != 0) continue;
    if (const auto file = facts_of_path(bang != nullptr ? bang + 1 : value)) {
      remember(file->identity);
    }
  }
}

void InputFiles::remember(const FileIdentity& file) { files_.push_back(file); }

// A path that does not exist is never an input.
bool InputFiles::includes(const char* path) const {
  const auto file = facts_of_path(path);
  return file && std::find(files_.begin(), files_.end(), file->identity) != files_.end();
}

}  // namespace chromaloom
