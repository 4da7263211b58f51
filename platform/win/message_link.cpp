// Messages over a message-mode pipe: each one an 8-byte head (the handle sent along, valid in the
// working process, or 0) and the bytes.
#include "platform/message_link.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/win/message_peer.h"

namespace chromaloom {

namespace {

HANDLE peer = nullptr;  // the working process, on the owner's side

constexpr std::size_t kHead = sizeof(std::uint64_t);

HANDLE handle_of(int link) { return reinterpret_cast<HANDLE>(_get_osfhandle(link)); }

}  // namespace

void send_descriptors_into(HANDLE process) { peer = process; }

bool send_message(int link, const void* bytes, std::size_t size, int fd) {
  std::uint64_t head = 0;
  if (fd >= 0) {
    HANDLE remote = nullptr;
    if (peer == nullptr ||
        !DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(fd)), peer,
                         &remote, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return false;
    }
    head = reinterpret_cast<std::uintptr_t>(remote);
  }
  std::vector<unsigned char> whole(kHead + size);
  std::memcpy(whole.data(), &head, kHead);
  if (size != 0) std::memcpy(whole.data() + kHead, bytes, size);
  DWORD written = 0;
  return WriteFile(handle_of(link), whole.data(), static_cast<DWORD>(whole.size()), &written,
                   nullptr) &&
         written == whole.size();
}

Message receive_message(int link, void* bytes, std::size_t room) {
  Message message;
  std::vector<unsigned char> whole(kHead + room);
  DWORD got = 0;
  const HANDLE pipe = handle_of(link);
  if (!ReadFile(pipe, whole.data(), static_cast<DWORD>(whole.size()), &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      message.size = 0;
      return message;
    }
    if (error != ERROR_MORE_DATA) return message;
    // Longer than any message may be: the rest is read and dropped.
    message.cut = true;
    unsigned char rest[512];
    DWORD more = 0;
    while (!ReadFile(pipe, rest, sizeof rest, &more, nullptr) && GetLastError() == ERROR_MORE_DATA) {
    }
  }
  if (got < kHead) {
    // Too short to be a message of this link at all.
    message.size = got == 0 ? -1 : 1;
    message.cut = true;
    return message;
  }
  std::uint64_t head = 0;
  std::memcpy(&head, whole.data(), kHead);
  message.size = static_cast<long long>(got - kHead);
  std::memcpy(bytes, whole.data() + kHead, got - kHead);
  if (head != 0) {
    message.descriptors = 1;
    // Only the working process takes a handle from a message: on the owner's side the number
    // names nothing of this process's.
    if (peer == nullptr) {
      message.fd = _open_osfhandle(static_cast<intptr_t>(head), _O_RDWR | _O_BINARY);
      if (message.fd < 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(head)));
    }
  }
  return message;
}

bool wait_for_message(int, int) {
  // A read waits for the next message, and ends when the working process has (its job kills
  // every process it could have left the pipe's end in: it may start none).
  return true;
}

}  // namespace chromaloom
