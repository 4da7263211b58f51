#pragma once

#include <cstddef>
#include <cstdint>

namespace chromaloom {

// Reading and writing an open file at a given offset, whatever the descriptor's own position (which
// stays where it was), as every thread of a run may at once (pread and pwrite on Linux; ReadFile
// and WriteFile with an offset on Windows, the position put back). The bytes moved, 0 at the end of the file, -1 with errno set on failure;
// like one call of pread or pwrite, fewer bytes than asked for may be moved.
std::int64_t read_at(int fd, void* into, std::size_t bytes, std::uint64_t offset);
std::int64_t write_at(int fd, const void* from, std::size_t bytes, std::uint64_t offset);

// Sets the bytes written at [offset, offset + bytes) off for the disk, not waited for (bytes 0:
// to the end of the file); with `after_earlier`, first waits for what is already on its way.
// Where the system has no such call, it does nothing: the file is made durable as a whole before
// it takes the output's place.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t bytes, bool after_earlier);

}  // namespace chromaloom
