#include "platform/descriptors.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/win/wide_names.h"

namespace chromaloom {

std::vector<int> open_descriptors() {
  std::vector<int> descriptors;
  const int most = _getmaxstdio();
  for (int fd = 0; fd < most; ++fd) {
    if (_get_osfhandle(fd) != -1) descriptors.push_back(fd);
  }
  return descriptors;
}

int duplicate_descriptor(int fd) {
  const int copy = _dup(fd);
  if (copy >= 0) {
    SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(copy)), HANDLE_FLAG_INHERIT, 0);
  }
  return copy;
}

// Shared for reading only: while it is open, no one can write, rename or remove the file (the C
// runtime never shares deletion), so its name keeps leading to it (see name_of_open_file).
int open_for_reading(const char* path) {
  return _sopen(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYWR);
}

int create_anonymous_file() {
  wchar_t folder[MAX_PATH + 1], path[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"clm", 0, path) == 0) {
    errno = EACCES;
    return -1;
  }
  const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DeleteFileW(path);
    errno = EACCES;
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (fd < 0) CloseHandle(file);
  return fd;
}

std::string name_of_open_file(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return {};
  wchar_t wide[32768];
  const DWORD length = GetFinalPathNameByHandleW(handle, wide, 32768, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= 32768) return {};
  // The final path comes as \\?\C:\... or \\?\UNC\server\...: given back in the forms a
  // program opens by (C:\..., \\server\...).
  const wchar_t* path = wide;
  std::wstring unc;
  if (wcsncmp(wide, L"\\\\?\\UNC\\", 8) == 0) {
    unc = L"\\\\" + std::wstring(wide + 8, length - 8);
    path = unc.c_str();
  } else if (wcsncmp(wide, L"\\\\?\\", 4) == 0) {
    path = wide + 4;
  }
  // In the code page the C runtime opens names in, as CFITSIO will open it.
  return narrow_name(path);
}

bool home_folder_of(const std::string& user, std::string& home) {
  // Another user's home is not for a program to look up here; one's own is USERPROFILE.
  const char* profile = user.empty() ? std::getenv("USERPROFILE") : nullptr;
  if (profile == nullptr) return false;
  home = profile;
  return true;
}

bool rereadable(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

}  // namespace chromaloom
