#include "platform/file_io.h"

#include <io.h>
#include <windows.h>

#include <cerrno>

namespace chromaloom {

namespace {

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// One call moves at most this many bytes (a DWORD's worth, rounded down).
constexpr std::size_t kMostAtOnce = 1u << 30;

DWORD at_most(std::size_t bytes) { return static_cast<DWORD>(bytes < kMostAtOnce ? bytes : kMostAtOnce); }

// The handle behind a C runtime descriptor; null (errno EBADF) where there is none.
HANDLE handle_of(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle != INVALID_HANDLE_VALUE) return handle;
  errno = EBADF;
  return nullptr;
}

// A read or write at an offset moves a synchronous handle's position past the bytes moved: put
// back where it was, as pread and pwrite leave it, for whoever reads the descriptor in sequence
// afterwards (CFITSIO reads standard input so, after its headers were read here at offsets).
class PositionKept {
 public:
  explicit PositionKept(HANDLE handle) : handle_(handle) {
    const LARGE_INTEGER here = {};
    known_ = SetFilePointerEx(handle_, here, &before_, FILE_CURRENT);
  }
  ~PositionKept() {
    if (known_) SetFilePointerEx(handle_, before_, nullptr, FILE_BEGIN);
  }
  PositionKept(const PositionKept&) = delete;
  PositionKept& operator=(const PositionKept&) = delete;

 private:
  HANDLE handle_;
  LARGE_INTEGER before_ = {};
  bool known_ = false;
};

}  // namespace

std::int64_t read_at(int fd, void* into, std::size_t bytes, std::uint64_t offset) {
  const HANDLE handle = handle_of(fd);
  if (handle == nullptr) return -1;
  const PositionKept kept(handle);
  OVERLAPPED overlapped = at(offset);
  DWORD got = 0;
  if (ReadFile(handle, into, at_most(bytes), &got, &overlapped)) return got;
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  errno = EIO;
  return -1;
}

std::int64_t write_at(int fd, const void* from, std::size_t bytes, std::uint64_t offset) {
  const HANDLE handle = handle_of(fd);
  if (handle == nullptr) return -1;
  const PositionKept kept(handle);
  OVERLAPPED overlapped = at(offset);
  DWORD written = 0;
  if (WriteFile(handle, from, at_most(bytes), &written, &overlapped)) return written;
  errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
  return -1;
}

void start_writeback(int, std::uint64_t, std::uint64_t, bool) {
  // Windows starts no writing of a range: the whole file is flushed before it is put in place.
}

}  // namespace chromaloom
