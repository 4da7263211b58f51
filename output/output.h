#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/file_identity.h"
#include "core/run_ending.h"
#include "output/output_owner.h"
#include "output/requests.h"

namespace chromaloom {

// The output as the run sees it: a file to write the TIFF into, opened once the inputs are checked,
// and a commit that ends the run. Whether the TIFF goes into a new file beside the output or into
// the output itself, and which process owns the output (the supervisor across a socket, or this
// process where no working process could be started), stays behind this face.
class Output {
 public:
  // The owner is the supervisor, across `socket` (this object closes it).
  Output(const char* output_name, int socket) : output_name_(output_name), socket_(socket) {}
  // The owner is in this process.
  explicit Output(OutputOwner& owner) : output_name_(owner.output_name()), local_(&owner) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // What making the output needs of this process's confinement: the folder it writes in, where
  // this process makes the output itself (the folder its name leads to through symbolic links);
  // none where the owner is another process.
  struct Needs {
    std::vector<std::string> writable_folders;
    bool makes_output = false;
  };
  Needs needs() const;

  // The file to write the TIFF into, opened for reading and writing and not yet truncated (the
  // new file beside the output, or the output itself where it is written in place); or no file
  // (fd -1) and how the run ends. `inputs`: every input file the run knows of, which it must not
  // be. A reason goes to standard error.
  struct Opened {
    int fd = -1;
    RunEnding failure;
  };
  Opened open(const std::vector<FileIdentity>& inputs);

  // The run's last act, once the TIFF is finished and its file closed: the picture takes the
  // output's place, and the run's `status` goes with it; from then on the run counts as having
  // replaced the output, whatever happens to this process. Returns how the run ends.
  RunEnding commit(int status, const std::vector<FileIdentity>& inputs);

 private:
  std::optional<Reply> ask(RequestKind kind, int status, const std::vector<FileIdentity>& inputs,
                           int& fd);
  RunEnding cannot_create(const char* reason) const;

  const char* output_name_;
  int socket_ = -1;
  OutputOwner* local_ = nullptr;
};

}  // namespace chromaloom
