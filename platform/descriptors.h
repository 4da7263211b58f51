#pragma once

#include <string>
#include <vector>

namespace chromaloom {

// Descriptors as each system gives them: never inherited by a program the run may start (the
// working process inherits only what is handed to it on purpose).

// Standard input's descriptor, on every system.
inline constexpr int kStandardInputDescriptor = 0;

// Every descriptor this process holds (Linux: as /proc lists them; Windows: the C runtime's).
std::vector<int> open_descriptors();

// A second descriptor for the file `fd` is open on; -1 with errno set where none can be had.
int duplicate_descriptor(int fd);

// The file at `path` opened for reading (in binary mode where the system has another); -1 with
// errno set where it cannot be.
int open_for_reading(const char* path);

// A new file, empty, open for reading and writing, that no folder lists and that goes when its
// last descriptor is closed (a file in memory on Linux; a temporary file deleted on close on
// Windows); -1 with errno set where none can be made.
int create_anonymous_file();

// Whether `fd` is open on something that can be read again from its start: a file on a disk (or
// a block device), not a pipe, socket or terminal.
bool rereadable(int fd);

// A name under which opening gives the very file `fd` is open on, whatever its own name comes to
// stand for later (Linux: /proc/self/fd/N; Windows: the file's final path, which cannot be made to
// lead elsewhere while the descriptor, opened without sharing writes or deletion, is open); empty
// where there is none.
std::string name_of_open_file(int fd);

// The home folder of user `user` ("" for the one running), where the system keeps users' homes;
// false where it has none for that user.
bool home_folder_of(const std::string& user, std::string& home);

}  // namespace chromaloom
