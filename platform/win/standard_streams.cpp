#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <cstdio>

namespace chromaloom {

bool prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) continue;
    const int null_fd = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (null_fd < 0) return false;
    if (null_fd != fd) {
      _dup2(null_fd, fd);
      _close(null_fd);
    }
  }
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
  // The C runtime has no line buffering (it buffers whole blocks instead): each piece goes out
  // as it is printed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

}  // namespace chromaloom
