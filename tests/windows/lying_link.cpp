// Linked into chromaloom-lying.exe only (with -Wl,--wrap on send_message): the working process
// writes onto its link, in place of its first request, what CHROMALOOM_LIE names, as a working
// process taken over by a crafted file might. The supervisor must believe none of it.
//   handle:     a sound request with a handle value in the message's head
//   short:      three bytes
//   long:       100 kB
//   commit:     a commit (the picture in place, status 0) before anything was prepared
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output/requests.h"

extern "C" bool __real__ZN10chromaloom12send_messageEiPKvyi(int link, const void* bytes,
                                                            std::size_t size, int fd);

extern "C" bool __wrap__ZN10chromaloom12send_messageEiPKvyi(int link, const void* bytes,
                                                            std::size_t size, int fd) {
  static bool lied = false;
  const char* lie = std::getenv("CHROMALOOM_LIE");
  // Only the working process lies: the one in a job (its supervisor's).
  BOOL in_job = FALSE;
  IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
  if (lied || lie == nullptr || !in_job) return __real__ZN10chromaloom12send_messageEiPKvyi(link, bytes, size, fd);
  lied = true;
  const std::string what = lie;
  std::vector<unsigned char> message(8 + size);
  std::memcpy(message.data() + 8, bytes, size);
  if (what == "handle") {
    const std::uint64_t head = 0x1234;
    std::memcpy(message.data(), &head, sizeof head);
  } else if (what == "short") {
    message.resize(3);
  } else if (what == "long") {
    message.resize(100000, 0x55);
  } else if (what == "commit") {
    chromaloom::Request request = {};
    request.kind = chromaloom::RequestKind::kCommit;
    message.assign(8 + chromaloom::request_size(0), 0);
    std::memcpy(message.data() + 8, &request, chromaloom::request_size(0));
  }
  DWORD written = 0;
  return WriteFile(reinterpret_cast<HANDLE>(_get_osfhandle(link)), message.data(),
                   static_cast<DWORD>(message.size()), &written, nullptr);
}
