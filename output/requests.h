#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/file_identity.h"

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

// Sends `bytes` as one message, with `fd` alongside unless it is -1. False where it could not be
// sent whole.
bool send_message(int socket, const void* bytes, std::size_t size, int fd);

// One message as it arrived.
struct Message {
  ssize_t size = -1;     // its bytes: 0 where the other end has closed, -1 where none came
  int fd = -1;           // the first descriptor it carried, or -1 (closing it is the caller's)
  int descriptors = 0;   // how many it carried: every one but the first is closed already
  bool cut = false;      // longer than the room given, or its control data cut short
  bool foreign = false;  // control data other than descriptors
};

// Receives one message into `bytes` (at most `room` of it).
Message receive_message(int socket, void* bytes, std::size_t room);

}  // namespace chromaloom
