#pragma once

#include <functional>
#include <string>

#include "core/file_identity.h"

namespace chromaloom {

// Where the TIFF is written, and how it takes the output's place. The TIFF is made in a new file
// beside the output, in the folder of the file the output name finally resolves to (so that a
// symbolic link keeps pointing at the picture), named ".NAME.XXXXXX" after it; only a complete
// TIFF is renamed over the output, and every other ending removes the new file, leaving the
// previous output as it was. Where no new file can be made there (a folder the user may not write,
// holding an output the user may write), the output is written in place instead.
//
// While a new file exists, the ending signals (see ending_signals.h) remove it before they end the
// process.
class OutputTarget {
 public:
  OutputTarget() = default;
  ~OutputTarget();  // removes the new file unless it was put in place
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;

  // kInUse: another program holds the output open and will not let it be replaced (Windows).
  enum class Plan { kNewFile, kInPlace, kCannotCreate, kInUse };

  // Where the output goes: the folder and the name its name finally leads to through symbolic
  // links (the new file is made in that folder), each link followed only where the kernel's rule
  // for shared folders allows it, whatever the machine's setting: in a sticky, world-writable
  // folder, a link of this user's or of the folder's owner. 0, or ELOOP where the links loop, or
  // EACCES for a link that rule refuses (its path in `refused_link`).
  static int place_of(const char* output_name, std::string& folder, std::string& name,
                      std::string* refused_link = nullptr);

  // Resolves the output name, checks an existing output (a regular file the user may write) and
  // creates the new file beside it, keeping the existing output's permission bits. kCannotCreate
  // leaves the reason in reason().
  Plan prepare(const char* output_name);

  // The new file, open for reading and writing (kNewFile only); closing it is the caller's from
  // then on.
  int take_new_file();

  // The existing output itself (kInPlace only), opened for reading and writing without truncating
  // it, so that the open file can be checked before anything is written: its descriptor, or -1
  // with the reason in reason(). Closing it is the caller's.
  int open_in_place();
  const std::string& reason() const { return reason_; }

  enum class Placed { kDone, kDisplacedAnInput, kFailed, kInUse };

  // Puts the finished new file in place of the output (its descriptor must be closed by then).
  // The output is swapped with the new file in one step; should what it displaced turn out to be
  // one of the inputs (`is_input` says, of what the displaced name leads to), the two are swapped
  // back and the new file removed: kDisplacedAnInput. kFailed leaves the reason in reason() and
  // the previous output as it was.
  Placed put_in_place(const std::function<bool(const FileIdentity&)>& is_input);

  // Removes the new file, if there is one still.
  void discard();

 private:
  bool exchange(const std::function<bool(const FileIdentity&)>& is_input, Placed& placed);
  bool fail(int error);
  Plan cannot_create(int error);

  int dir_fd_ = -1;       // the folder the output is in
  std::string name_;      // the output's name in it
  std::string new_name_;  // the new file's name in it, while it exists
  int new_fd_ = -1;
  std::string reason_;
};

// From now on the ending signals (those not ignored when the program started) remove the new file
// of the run, if it has one, before they end the process as they would have.
void remove_new_file_on_signals();

}  // namespace chromaloom
