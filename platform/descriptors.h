#pragma once

namespace chromaloom {

// Descriptors as each system gives them: never inherited by a program the run may start (the
// working process inherits only what is handed to it on purpose).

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

}  // namespace chromaloom
