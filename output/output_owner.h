#pragma once

#include <signal.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/file_identity.h"
#include "core/run_ending.h"
#include "output/output_target.h"
#include "output/requests.h"

namespace chromaloom {

// Owns the output's life: makes the new file, opens the output in place, puts the picture in place,
// and removes the new file when the run ends otherwise. In a run of two processes the supervisor
// holds it, and the working process asks for each step across a socket; it believes nothing the
// working process says. Every request is checked against the owner's own state: its kind must be
// the one step that may come now (the table in the source), its size exact, and nothing may come
// along with it; the inputs it is checked against are its own, found from the names before the
// working process existed, to which a request may only add. The picture's bytes are the working
// process's to write: the owner vouches for where the picture is, never for what it holds.
//
//   start --prepare--> new file --commit--> put (the run's status recorded)
//         \                \-----------> closed (an input displaced, or the put failed)
//          --prepare--> in place --open in place--> opened --commit--> put
//          \                      \-------------> closed (the file opened is an input)
//           --prepare--> closed (cannot create, or the output is an input)
class OutputOwner {
 public:
  // `inputs`: the files behind the input names, as this process found them.
  OutputOwner(const char* output_name, std::vector<FileIdentity> inputs);

  enum class Served { kEnded, kBroken };
  // Answers the requests on `socket` until its other end is closed, the working process (`pidfd`,
  // or -1 where none can be had) has ended, or `ended_by` (an ending signal received) is set: no
  // request is answered after that. kBroken where a message broke the rules (what it was, on
  // standard error); every descriptor that came with it is closed.
  Served serve(int socket, int pidfd, const volatile sig_atomic_t& ended_by);

  // Answers `request` (`size` bytes of it) where it may come now, with a descriptor in `fd` or -1;
  // nothing where it breaks the rules, and from then on nothing at all (why, in broken()).
  std::optional<Reply> answer(const Request& request, std::size_t size, int& fd);
  const std::string& broken() const { return broken_; }

  // How the run ends once the working process has exited with `status`: as the put recorded,
  // where the picture was put in place (whatever the working process did afterwards); with the
  // rules broken where it claims success without one; otherwise with its own status.
  RunEnding ending(int status) const;

  // The run's status as the put recorded it, where the picture was put in place.
  std::optional<int> committed_status() const;

  // Removes the new file, if one was made and not put in place.
  void discard() { target_.discard(); }

  const char* output_name() const { return output_name_; }

 private:
  enum class State { kStart, kNewFile, kInPlace, kOpenedInPlace, kPut, kClosed };
  using Handler = Reply (OutputOwner::*)(const Request&, int&);
  struct Step {
    RequestKind kind;
    State from;
    Handler handle;
  };
  static const Step kSteps[];

  Reply prepare(const Request& request, int& fd);
  Reply open_in_place(const Request& request, int& fd);
  Reply put_in_place(const Request& request, int& fd);
  Reply record_in_place(const Request& request, int& fd);
  bool is_input(const FileIdentity& file) const;
  std::optional<Reply> refuse(const std::string& why);

  const char* output_name_;
  std::vector<FileIdentity> inputs_;
  OutputTarget target_;
  State state_ = State::kStart;
  int committed_status_ = 0;
  std::string broken_;
};

}  // namespace chromaloom
