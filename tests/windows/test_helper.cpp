// chromaloom-test-helper.exe: runs a Windows program for the Linux side's tests of the Windows
// build, and tells them what wine cannot: the program's whole exit code (wine gives a Linux parent
// only its low 8 bits), and a file held open by another program as a picture viewer holds it.
//
//   chromaloom-test-helper.exe [--hold FILE] PROGRAM ARG...
//
// --hold FILE: FILE is held open for reading, shared for reading only, for the whole run.
// Standard streams are the program's; last on standard error comes "exit code: N" (unsigned, all
// 32 bits), and the helper exits with the program's code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// An argument quoted as the C runtime's parser reads it back.
std::string quoted(const char* arg) {
  std::string out = "\"";
  int backslashes = 0;
  for (const char* c = arg; *c != '\0'; ++c) {
    if (*c == '\\') {
      ++backslashes;
      continue;
    }
    if (*c == '"') out.append(static_cast<std::size_t>(backslashes * 2 + 1), '\\');
    else out.append(static_cast<std::size_t>(backslashes), '\\');
    backslashes = 0;
    out += *c;
  }
  out.append(static_cast<std::size_t>(backslashes * 2), '\\');
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  HANDLE held = INVALID_HANDLE_VALUE;
  while (first + 1 < argc && argv[first][0] == '-' && argv[first][1] == '-') {
    if (std::strcmp(argv[first], "--hold") == 0) {
      held = CreateFileA(argv[first + 1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
      if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "helper: cannot hold %s (error %lu)\n", argv[first + 1],
                     GetLastError());
        return 125;
      }
    } else {
      break;
    }
    first += 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: chromaloom-test-helper [--hold FILE] PROGRAM ARG...\n");
    return 125;
  }
  std::string command_line;
  for (int i = first; i < argc; ++i) command_line += (i > first ? " " : "") + quoted(argv[i]);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, &command_line[0], nullptr, nullptr, TRUE,
                      0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "helper: cannot start %s (error %lu)\n", argv[first], GetLastError());
    return 125;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  std::fprintf(stderr, "exit code: %lu\n", static_cast<unsigned long>(code));
  return static_cast<int>(code);
}
