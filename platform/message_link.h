#pragma once

#include <cstddef>

namespace chromaloom {

// The link between the working process and the output's owner: whole messages, each read as it
// was sent or seen as cut, with at most one descriptor from the owner alongside (Linux: a Unix
// socket of packets passing descriptors; Windows: a message-mode pipe, the owner duplicating the
// file's handle into the working process). Descriptors only ever go from the owner to the working
// process: on Windows a handle value arriving at the owner is never used as one of its own.

// Sends `bytes` as one message, with `fd` alongside unless it is -1. False where it could not be
// sent whole.
bool send_message(int link, const void* bytes, std::size_t size, int fd);

// One message as it arrived.
struct Message {
  long long size = -1;   // its bytes: 0 where the other end has closed, -1 where none came
  int fd = -1;           // the first descriptor it carried, or -1 (closing it is the caller's)
  int descriptors = 0;   // how many it carried: every one but the first is closed already
  bool cut = false;      // longer than the room given, or its control data cut short
  bool foreign = false;  // control data other than descriptors
};

// Receives one message into `bytes` (at most `room` of it).
Message receive_message(int link, void* bytes, std::size_t room);

// Waits until a message can be read from `link`, or the process `process_watch` (a descriptor
// readable when it ends, or -1: not watched) has ended. True for a message (or the link's end,
// which receive_message reports), false where the process ended or the wait failed.
bool wait_for_message(int link, int process_watch);

}  // namespace chromaloom
