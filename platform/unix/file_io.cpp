#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

namespace chromaloom {

std::int64_t read_at(int fd, void* into, std::size_t bytes, std::uint64_t offset) {
  return pread(fd, into, bytes, static_cast<off_t>(offset));
}

std::int64_t write_at(int fd, const void* from, std::size_t bytes, std::uint64_t offset) {
  return pwrite(fd, from, bytes, static_cast<off_t>(offset));
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t bytes, bool after_earlier) {
  // A file system that cannot say no matters not: the output is made durable before its swap.
  sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(bytes),
                  after_earlier ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE
                                : SYNC_FILE_RANGE_WRITE);
}

}  // namespace chromaloom
