#pragma once

#include <cstddef>
#include <cstdint>

#include "core/work_pool.h"

namespace chromaloom {

// Writes one buffer at a time to a file as a job of the run's pool, so that the output's writes
// overlap the reading and converting of the rows after them. Writes happen in the order they are
// handed over, one at a time, and each one's way to the disk is started as soon as it is made; the
// first failure sticks, and no write after it is made. Where the pool has no thread, each write is
// made at once instead.
class BackgroundWriter {
 public:
  explicit BackgroundWriter(WorkPool& pool) : pool_(pool) {}
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Starts writing `bytes` of `data` at `offset` of `fd`. `data` must stay untouched until wait()
  // has returned. Call only when nothing is in flight (after wait()).
  void submit(int fd, const char* name, const unsigned char* data, std::size_t bytes,
              std::uint64_t offset);

  // Waits for the write in flight. False when any write so far failed (its reason is on standard
  // error).
  bool wait();

 private:
  struct Write {
    int fd;
    const char* name;
    const unsigned char* data;
    std::size_t bytes;
    std::uint64_t offset;
  };
  static void write_job(void* writer);
  bool write(const Write& job);

  WorkPool& pool_;
  JobGroup writes_;
  Write job_{};
  bool failed_ = false;  // the pool's while a write is in flight
};

}  // namespace chromaloom
