// The output's life on Windows: the TIFF made in a new file beside the output, flushed, and put in
// its place by MoveFileExW replacing the output and writing through to the disk. (ReplaceFileW,
// which would keep the previous file's security and creation time, is not one step: two runs
// putting their pictures at once made one fail and left a temporary file under wine.)
#include "output/output_target.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdio>
#include <cwchar>
#include <mutex>

#include "platform/endings_held.h"
#include "platform/win/console_events.h"
#include "platform/win/handle_facts.h"
#include "platform/win/wide_names.h"

namespace chromaloom {

namespace {

// The new file's full name while it exists, for the console handler to remove.
wchar_t armed_name[32768];
bool armed = false;

std::string message_of(DWORD error) {
  wchar_t text[512];
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
  std::string message = length > 0 ? narrow_name(text) : std::string();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows error " + std::to_string(error);
  return message;
}

constexpr int kMoveRetries = 40;
constexpr DWORD kMoveRetryMilliseconds = 50;

bool in_use(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_USER_MAPPED_FILE;
}

// The folder part and the last part of a full name ("C:\a\b.tif" -> "C:\a", "b.tif").
void split(const std::wstring& path, std::wstring& folder, std::wstring& name) {
  const std::size_t slash = path.find_last_of(L"\\/");
  folder = slash == std::wstring::npos ? L"." : path.substr(0, slash);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  name = slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The full name the output name leads to: an existing output through its links and junctions as
// Windows follows them (its final path); otherwise the name made full.
std::wstring final_name(const std::string& output_name) {
  const std::wstring wide = wide_name(output_name);
  const HANDLE existing =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    wchar_t path[32768];
    const DWORD length = GetFinalPathNameByHandleW(existing, path, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(existing);
    if (length > 0 && length < 32768) return path;
  }
  wchar_t full[32768];
  const DWORD length = GetFullPathNameW(wide.c_str(), 32768, full, nullptr);
  return length > 0 && length < 32768 ? std::wstring(full) : wide;
}

std::wstring random_suffix() {
  static const wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    static unsigned long long state = GetTickCount64() ^ (GetCurrentProcessId() * 2654435761ULL);
    for (unsigned char& byte : bytes) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(state >> 56);
    }
  }
  std::wstring suffix;
  for (const unsigned char byte : bytes) suffix += kLetters[byte % (sizeof kLetters / 2 - 1)];
  return suffix;
}

BOOL WINAPI remove_and_end(DWORD event) {
  std::lock_guard<std::recursive_mutex> hold(console_events_lock());
  if (armed) DeleteFileW(armed_name);
  ExitProcess(kConsoleEndingStatus);
  (void)event;
  return TRUE;
}

}  // namespace

OutputTarget::~OutputTarget() { discard(); }

bool OutputTarget::fail(int error) {
  reason_ = message_of(static_cast<DWORD>(error));
  return false;
}

OutputTarget::Plan OutputTarget::cannot_create(int error) {
  fail(error);
  return Plan::kCannotCreate;
}

int OutputTarget::place_of(const char* output_name, std::string& folder, std::string& name,
                           std::string*) {
  std::wstring wide_folder, wide_last;
  split(final_name(output_name), wide_folder, wide_last);
  folder = narrow_name(wide_folder.c_str());
  name = narrow_name(wide_last.c_str());
  return 0;
}

OutputTarget::Plan OutputTarget::prepare(const char* output_name) {
  const std::wstring target = final_name(output_name);
  std::wstring folder, last;
  split(target, folder, last);
  if (last.empty() || last == L"." || last == L"..") return cannot_create(ERROR_DIRECTORY);
  // Kept as the program's names are (the code page): one it cannot write (an older Windows, a
  // link leading into a folder of another script) is refused before any file is made.
  name_ = narrow_name(target.c_str());
  if (name_.empty()) return cannot_create(ERROR_INVALID_NAME);

  const DWORD attributes = GetFileAttributesW(target.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return cannot_create(ERROR_DIRECTORY);
    // A read-only file stays protected, although a replacement could take its place.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return cannot_create(ERROR_ACCESS_DENIED);
    // An output another program holds without letting it be removed (a viewer) cannot be
    // replaced: said now, before anything is read.
    // (A file the user may not write is refused as well.)
    const HANDLE probe = CreateFileW(target.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      fail(static_cast<int>(error));
      return in_use(error) ? Plan::kInUse : Plan::kCannotCreate;
    }
    CloseHandle(probe);
  }

  // ".NAME.XXXXXX" beside the output.
  const EndingsHeld held;
  DWORD error = ERROR_FILE_EXISTS;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring candidate;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    candidate = folder + L"\\." + last.substr(0, 240) + L"." + random_suffix();
    // Shared for reading and removal: the working process's copy of the handle does not stop the
    // put, and a reader may look.
    file = CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  }
  if (file == INVALID_HANDLE_VALUE) {
    // A folder the user may not write, holding an output the user may: written in place.
    if (exists && error == ERROR_ACCESS_DENIED) return Plan::kInPlace;
    return cannot_create(static_cast<int>(error));
  }
  new_fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (new_fd_ < 0) {
    CloseHandle(file);
    DeleteFileW(candidate.c_str());
    return cannot_create(ERROR_TOO_MANY_OPEN_FILES);
  }
  new_name_ = narrow_name(candidate.c_str());
  std::wcsncpy(armed_name, candidate.c_str(), 32767);
  armed = true;
  return Plan::kNewFile;
}

// The owner keeps its own handle of the new file, to flush it before the put; the caller gets a
// second one.
int OutputTarget::take_new_file() {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(new_fd_)),
                       GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDWR | _O_BINARY);
  if (fd < 0) CloseHandle(copy);
  return fd;
}

int OutputTarget::open_in_place() {
  const HANDLE file = CreateFileW(wide_name(name_).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    fail(static_cast<int>(GetLastError()));
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (fd < 0) CloseHandle(file);
  return fd;
}

OutputTarget::Placed OutputTarget::put_in_place(
    const std::function<bool(const FileIdentity&)>& is_input) {
  const EndingsHeld held;
  const std::wstring target = wide_name(name_), fresh = wide_name(new_name_);
  // The picture reaches the disk before it takes the output's place.
  if (new_fd_ >= 0) {
    const bool flushed = FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(new_fd_)));
    const DWORD error = GetLastError();
    close(new_fd_);
    new_fd_ = -1;
    if (!flushed) {
      fail(static_cast<int>(error));
      discard();
      return Placed::kFailed;
    }
  }
  // Windows has no swap of two names to look at what was displaced: what the output's name leads
  // to is checked just before it is replaced. A name switched to an input after that check still
  // cannot be replaced: this process holds every input open for the whole run, shared for
  // reading only, and Windows refuses to remove or replace a file so held under any of its names.
  const HANDLE previous =
      CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool existed = previous != INVALID_HANDLE_VALUE;
  if (existed) {
    const std::optional<FileFacts> facts = facts_of_handle(previous);
    CloseHandle(previous);
    if (facts && is_input(facts->identity)) {
      discard();
      return Placed::kDisplacedAnInput;
    }
    if (facts && facts->folder) {
      fail(ERROR_DIRECTORY);
      discard();
      return Placed::kFailed;
    }
  }
  // One rename that replaces whatever has the name by then (NTFS makes it in one step: a run
  // beside this one, or a reader, sees the one picture or the other).
  // Windows refuses to replace a file some program has open at that moment, however briefly (a
  // run beside this one looking at the output, a virus scanner, an indexer): the move is tried
  // again for up to two seconds before the output counts as held.
  BOOL placed = FALSE;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt <= kMoveRetries; ++attempt) {
    if (attempt > 0) Sleep(kMoveRetryMilliseconds);
    placed = MoveFileExW(fresh.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    error = placed ? ERROR_SUCCESS : GetLastError();
    if (placed || (error != ERROR_ACCESS_DENIED && !in_use(error))) break;
  }
  if (!placed) {
    fail(static_cast<int>(error));
    discard();
    // The output could be opened for writing when the run began: still refused after two
    // seconds, it is held by another program (Windows says "access denied" for a file open
    // without sharing deletion).
    const bool held = in_use(error) || (error == ERROR_ACCESS_DENIED && existed);
    return held ? Placed::kInUse : Placed::kFailed;
  }
  armed = false;
  new_name_.clear();
  return Placed::kDone;
}

void OutputTarget::discard() {
  if (new_fd_ >= 0) {
    close(new_fd_);
    new_fd_ = -1;
  }
  if (new_name_.empty()) return;
  const EndingsHeld held;
  DeleteFileW(wide_name(new_name_).c_str());
  armed = false;
  new_name_.clear();
}

void remove_new_file_on_signals() { SetConsoleCtrlHandler(remove_and_end, TRUE); }

}  // namespace chromaloom
