#include "platform/file_facts.h"

#include <io.h>
#include <windows.h>

#include <cstring>

#include "platform/win/handle_facts.h"
#include "platform/win/wide_names.h"

namespace chromaloom {

// The file's 128-bit number on its volume (FileIdInfo: NTFS's 64-bit index in its low half),
// where Windows gives it, and the 64-bit index otherwise (before Windows 8). Wine gives no volume
// for its standard streams' handles: those match on the number alone (FileIdentity::kAnyDevice).
std::optional<FileFacts> facts_of_handle(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    // A pipe or a console: no file on a volume, and never one the output could be.
    return std::nullopt;
  }
  FileFacts facts;
  FILE_ID_INFO id = {};
  BY_HANDLE_FILE_INFORMATION info = {};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0, high = 0;
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    facts.identity.device = id.VolumeSerialNumber != 0 ? id.VolumeSerialNumber
                                                       : FileIdentity::kAnyDevice;
    facts.identity.inode = low ^ (high * 0x9E3779B97F4A7C15ULL);
  } else if (GetFileInformationByHandle(handle, &info)) {
    facts.identity.device = info.dwVolumeSerialNumber;
    facts.identity.inode =
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  } else {
    return std::nullopt;
  }
  FILE_STANDARD_INFO standard = {};
  facts.folder = GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                              sizeof standard) &&
                 standard.Directory;
  facts.regular = !facts.folder;
  return facts;
}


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
