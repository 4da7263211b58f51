#include "platform/file_facts.h"

#include <io.h>
#include <windows.h>

#include "platform/win/wide_names.h"

namespace chromaloom {

namespace {

std::optional<FileFacts> facts_of_handle(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    // A pipe or a console: no file on a volume, and never one the output could be.
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  FileFacts facts;
  facts.identity.device = info.dwVolumeSerialNumber;
  facts.identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !facts.folder;
  return facts;
}

}  // namespace

std::optional<FileFacts> facts_of_open_file(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  return facts_of_handle(handle);
}

std::optional<FileFacts> facts_of_path(const std::string& path) {
  // Opened for no access at all, sharing everything: only to be asked what it is (folders too).
  const HANDLE handle = CreateFileW(wide_name(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileFacts> facts = facts_of_handle(handle);
  CloseHandle(handle);
  return facts;
}

}  // namespace chromaloom
