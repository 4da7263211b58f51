#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/file_identity.h"
#include "tiff/output_target.h"

namespace chromaloom {

// Owns the output's new file: makes it, renames it over the output and removes it. Only the
// supervising process of a run holds one, so that the new file is removed whatever becomes of the
// process doing the work; that process asks for each step through an OutputLink.
class OutputOwner {
 public:
  explicit OutputOwner(const char* output_name) : output_name_(output_name) {}

  // Answers the requests that come in on `socket` until the other end is closed (or its process
  // has died).
  void serve(int socket);

  // Removes the new file, if one was made and not put in place.
  void discard() { target_.discard(); }

 private:
  friend class OutputLink;
  struct Answer {
    int result = 0;
    int fd = -1;  // a descriptor handed over with the answer, or -1
    std::string reason;
  };
  // Answers the request `kind` (see kSteps in the source) where it may come now, in its order;
  // nothing where it may not, and from then on nothing at all.
  std::optional<Answer> answer(int kind, const std::vector<FileIdentity>& inputs);
  Answer prepare();
  Answer open_in_place();
  Answer put_in_place(const std::vector<FileIdentity>& inputs);

  const char* output_name_;
  OutputTarget target_;
  int asked_ = 0;  // the last step asked for (-1: one came out of its order)
};

// The working process's side: the steps of OutputTarget, carried out by the owner.
class OutputLink {
 public:
  explicit OutputLink(int socket) : socket_(socket) {}
  // Where no process of its own could be started: the owner is in this process.
  explicit OutputLink(OutputOwner& owner) : local_(&owner) {}
  ~OutputLink() { close(); }
  OutputLink(const OutputLink&) = delete;
  OutputLink& operator=(const OutputLink&) = delete;

  // As OutputTarget::prepare; for kNewFile, take_new_file() then gives its descriptor.
  OutputTarget::Plan prepare();
  int take_new_file();
  const std::string& reason() const { return reason_; }

  // Opens the output itself for writing in place (not truncated): its descriptor, or -1 with the
  // reason reported on standard error.
  int open_in_place();

  // As OutputTarget::put_in_place, what the output's name displaced compared with `inputs`.
  OutputTarget::Placed put_in_place(const std::vector<FileIdentity>& inputs);

  // Ends the link: the owner stops serving.
  void close();

  // Whether the owner is in this process, which must then make the output itself.
  bool owner_is_here() const { return local_ != nullptr; }

 private:
  OutputOwner::Answer ask(int kind, const std::vector<FileIdentity>& inputs = {});

  int socket_ = -1;
  OutputOwner* local_ = nullptr;
  int new_fd_ = -1;
  std::string reason_;
};

}  // namespace chromaloom
