#pragma once

#include <cstddef>
#include <cstdint>

#include "core/file_identity.h"
#include "platform/message_link.h"

namespace chromaloom {

// What the working process may ask of the output's owner, and what the owner answers: fixed
// layouts of exact sizes, the same on both sides of the socket, so that a message of any other
// size, or with anything else along, is known for what it is.
enum class RequestKind : std::uint32_t {
  kPrepare = 1,      // make the new file (or find that the output must be written in place)
  kOpenInPlace = 2,  // open the output itself, where prepare found it must be written in place
  kCommit = 3,       // the picture is finished: put it in place, with the run's status
};

enum class Verdict : std::int32_t {
  kNewFile = 1,   // prepare: the new file is made, its descriptor comes with the answer
  kInPlace,       // prepare: the output is written in place (ask kOpenInPlace)
  kOpened,        // open in place: the output's descriptor comes with the answer
  kCannotCreate,  // prepare, open in place: no file to write into (the reason comes along)
  kIsAnInput,     // the output, the file opened or the file the put displaced is an input
  kPut,           // commit: the picture is in place, or (written in place) its end recorded
  kFailed,        // commit: it could not be put in place (the reason comes along)
  kInUse,         // prepare, commit: another program holds the output and it cannot be replaced
};

// More distinct files than three planes can make CFITSIO hold open; more are never sent.
inline constexpr std::size_t kMaxInputs = 64;

// Every request may add files to the owner's list of inputs (what only the working process
// learns: an IRAF pixel file named in a header, a file CFITSIO opened itself); none can take one
// away. A request is exactly request_size(count) bytes long and carries no descriptor.
struct Request {
  RequestKind kind;
  std::int32_t status;   // kCommit: the run's exit status; 0 for the others
  std::uint32_t count;   // how many inputs follow
  std::uint32_t unused;  // 0
  FileIdentity inputs[kMaxInputs];
};

constexpr std::size_t request_size(std::size_t count) {
  return offsetof(Request, inputs) + count * sizeof(FileIdentity);
}

// An answer is exactly sizeof(Reply) bytes long, with one descriptor along for kNewFile and
// kOpened and none otherwise.
struct Reply {
  RequestKind answers;
  Verdict verdict;
  char reason[256];  // kCannotCreate, kFailed: why, ended by '\0'
};

}  // namespace chromaloom
