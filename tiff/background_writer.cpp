#include "tiff/background_writer.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace chromaloom {

bool BackgroundWriter::write(const Write& job) {
  const unsigned char* data = job.data;
  std::size_t bytes = job.bytes;
  std::uint64_t offset = job.offset;
  while (bytes > 0) {
    const std::int64_t written = write_at(job.fd, data, bytes, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      std::fprintf(stderr, "chromaloom: %s: %s\n", job.name,
                   std::strerror(written < 0 ? errno : ENOSPC));
      return false;
    }
    data += written;
    bytes -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  // The bytes set off for the disk now, not waited for: what is left to start before the file
  // takes the output's place is then only what was written last (and the header libtiff rewrites
  // at the end), instead of the whole file at once.
  start_writeback(job.fd, job.offset, job.bytes, false);
  return true;
}

void BackgroundWriter::write_job(void* context) {
  auto& writer = *static_cast<BackgroundWriter*>(context);
  // After a failure nothing more is written.
  if (!writer.failed_ && !writer.write(writer.job_)) writer.failed_ = true;
}

void BackgroundWriter::submit(int fd, const char* name, const unsigned char* data,
                              std::size_t bytes, std::uint64_t offset) {
  job_ = {fd, name, data, bytes, offset};
  pool_.submit(writes_, {write_job, this});
}

bool BackgroundWriter::wait() {
  pool_.wait(writes_);
  return !failed_;
}

}  // namespace chromaloom
