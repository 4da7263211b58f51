#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/file_identity.h"
#include "platform/file_facts.h"
#include "fits/input_source.h"
#include "fits/plane_reader.h"

namespace chromaloom {

// The files on disk behind the three input names, so that the output can never be one of them:
// creating it would truncate an input while it is still being read.
class InputFiles {
 public:
  // First: parses the names, touching no file.
  void parse_names(const PlaneNames& names);
  // The folders a name asks CFITSIO to write a copy into, as the copy's name gives them.
  std::vector<std::string> copy_folders() const;
  // Then: opens the disk file behind each name once, reading nothing of it.
  void open_files();
  // The files behind the names as opened (and standard input's, where a plane is read from it):
  // what the output must never be, as known before anything is read.
  std::vector<FileIdentity> named_files() const;
  // Then, before opening the planes: works out how each opened file is read (one look at its
  // first bytes), and notes the descriptors already open, which belong to someone else, and the
  // file standard input is (the reader may replace it by a copy in memory).
  void locate_files();

  const PlaneSources& sources() const { return sources_; }

  // Whether a name asks CFITSIO to write a copy of its input, while opening it, over one of the
  // inputs or over `output` (existing or not).
  bool copies_over_an_input_or(const char* output) const;

  // Call after opening the planes. Remembers every file CFITSIO holds open, the disk file behind
  // each name (which CFITSIO may have read whole and closed, as it does with compressed files),
  // the pixel file of an IRAF image (read whole and closed as well), and the file standard input
  // was when a plane is read from it.
  void note_opened(const InputPlanes& planes);

  // Whether `path` names an existing file that is one of the inputs (links and other spellings
  // of the same file included).
  bool includes(const char* path) const;

  // Every input file known so far.
  const std::vector<FileIdentity>& files() const { return files_; }

 private:
  void remember(const FileIdentity& file);

  PlaneSources sources_;
  std::vector<int> descriptors_before_;
  std::optional<FileFacts> standard_input_;
  std::vector<FileIdentity> files_;
};

}  // namespace chromaloom
