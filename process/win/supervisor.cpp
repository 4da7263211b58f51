// Two processes of one chromaloom.exe on Windows: this one owns the output; the working process,
// the same program started again with the same command line, reads the planes inside a job object
// and asks for each step of the output's life over a message-mode pipe.
#include "process/supervisor.h"

#include <signal.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <utility>

#include "core/run_ending.h"
#include "output/output_owner.h"
#include "platform/memory_bound.h"
#include "platform/win/console_events.h"
#include "platform/win/message_peer.h"
#include "process/confinement.h"
#include "process/run_here.h"
#include "process/win/confinement_report.h"

namespace chromaloom {

namespace {

// Set in the working process's environment: its end of the pipe, as a handle value.
constexpr wchar_t kLinkVariable[] = L"CHROMALOOM_WORKING_LINK";

HANDLE job = nullptr;
volatile sig_atomic_t ended_by_console = 0;

// A console event: the working process ends at once (the job ends it), and the main thread, seeing
// its end, removes the new file and ends this process as the event would have.
BOOL WINAPI end_the_working_process(DWORD event) {
  {
    std::lock_guard<std::recursive_mutex> hold(console_events_lock());
    ended_by_console = 1;
    if (job != nullptr) TerminateJobObject(job, kConsoleEndingStatus);
  }
  // Ctrl-C and Ctrl-Break are handled here; a closed console or a logoff ends the process once
  // this returns, so the main thread's cleanup is waited for (it ends the process itself).
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  Sleep(INFINITE);
  return TRUE;
}

// A crash in the working process ends it with its exception code at once: no debugger, no
// dialog, nothing that waits.
LONG WINAPI end_by_exception(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Whether an exit code is a system exception's (an access violation, a stack overflow, ...):
// severity "error", no customer bit, the system's facility. Exit codes the program passes are
// CFITSIO's statuses and its own small values, or -1.
bool is_exception(DWORD code) { return (code & 0xFFFF0000U) == 0xC0000000U; }

std::wstring pipe_name() {
  unsigned char bytes[8] = {};
  BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  wchar_t name[96];
  unsigned long long random = 0;
  for (const unsigned char byte : bytes) random = (random << 8) | byte;
  std::swprintf(name, 96, L"\\\\.\\pipe\\chromaloom-%lu-%016llx", GetCurrentProcessId(), random);
  return name;
}

// The working process's side: its end of the link, taken from the environment.
int run_working(const wchar_t* link_text, const char* output_name,
                const std::function<int(Output&)>& run) {
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(link_text, &end, 10);
  SetEnvironmentVariableW(kLinkVariable, nullptr);
  const auto pipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  // A supervisor's link: the client end of a named pipe, in a process its supervisor put in a job
  // (not a variable left in someone's environment, naming whatever handle has that number).
  ULONG server = 0;
  BOOL in_job = FALSE;
  if (end == link_text || *end != L'\0' || GetFileType(pipe) != FILE_TYPE_PIPE ||
      !GetNamedPipeServerProcessId(pipe, &server) || server == GetCurrentProcessId() ||
      !IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) || !in_job) {
    std::fprintf(stderr, "chromaloom: the working process was given no link\n");
    return kExitFailure;
  }
  SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(end_by_exception);
  // The supervisor acts on console events; this process is ended by its job.
  SetConsoleCtrlHandler(nullptr, TRUE);
  const int link = _open_osfhandle(reinterpret_cast<intptr_t>(pipe), _O_RDWR | _O_BINARY);
  if (link < 0) return kExitFailure;
  Output output(output_name, link);
  return run(output);
}

// The job the working process runs in: it dies with this process (the job's last handle), may
// start no process of its own, and is bounded in memory.
HANDLE make_job() {
  const HANDLE made = CreateJobObjectW(nullptr, nullptr);
  if (made == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
      JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  limits.ProcessMemoryLimit = static_cast<SIZE_T>(memory_bound());
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui = {};
  ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                           JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                           JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                           JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS |
                           JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
  const bool limited =
      SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  const bool restricted =
      SetInformationJobObject(made, JobObjectBasicUIRestrictions, &ui, sizeof ui);
  report_confinement("job: no child process, memory bounded, dies with the supervisor", limited);
  report_confinement("job: no desktop, clipboard or system settings", restricted);
  if (!limited) {
    // Without kill-on-close the working process could outlive this one: not used.
    CloseHandle(made);
    return nullptr;
  }
  return made;
}

HANDLE inheritable(HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return handle;
}

}  // namespace

bool is_working_process() {
  wchar_t link_text[32];
  return GetEnvironmentVariableW(kLinkVariable, link_text, 32) > 0;
}

int run_supervised(const char* output_name, std::vector<FileIdentity> inputs,
                   const std::function<int(Output&)>& run) {
  wchar_t link_text[32];
  if (GetEnvironmentVariableW(kLinkVariable, link_text, 32) > 0) {
    return run_working(link_text, output_name, run);
  }

  const std::wstring name = pipe_name();
  // One instance, this process's own, reachable from this machine only.
  const HANDLE pipe = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
      4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return run_here(output_name, std::move(inputs), run);
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  const HANDLE far_end = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited,
                                     OPEN_EXISTING, 0, nullptr);
  ULONG client = 0;
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (far_end == INVALID_HANDLE_VALUE ||
      !SetNamedPipeHandleState(far_end, &mode, nullptr, nullptr) ||
      // The one end there is must be this process's own.
      !GetNamedPipeClientProcessId(pipe, &client) || client != GetCurrentProcessId()) {
    if (far_end != INVALID_HANDLE_VALUE) CloseHandle(far_end);
    CloseHandle(pipe);
    return run_here(output_name, std::move(inputs), run);
  }
  job = make_job();

  wchar_t program[32768];
  const DWORD length = GetModuleFileNameW(nullptr, program, 32768);
  SetEnvironmentVariableW(kLinkVariable,
                          std::to_wstring(reinterpret_cast<std::uintptr_t>(far_end)).c_str());
  std::wstring command_line = GetCommandLineW();
  // The working process reads and writes this process's standard streams (a plane may come on
  // standard input).
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(GetStdHandle(STD_INPUT_HANDLE));
  startup.hStdOutput = inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
  startup.hStdError = inheritable(GetStdHandle(STD_ERROR_HANDLE));
  PROCESS_INFORMATION process = {};
  const bool started =
      job != nullptr && length > 0 && length < 32768 &&
      CreateProcessW(program, &command_line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                     nullptr, &startup, &process);
  SetEnvironmentVariableW(kLinkVariable, nullptr);
  CloseHandle(far_end);
  if (!started) {
    CloseHandle(pipe);
    if (job != nullptr) CloseHandle(job);
    job = nullptr;
    return run_here(output_name, std::move(inputs), run);
  }
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    TerminateProcess(process.hProcess, kExitFailure);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(pipe);
    CloseHandle(job);
    job = nullptr;
    return run_here(output_name, std::move(inputs), run);
  }
  SetConsoleCtrlHandler(end_the_working_process, TRUE);
  send_descriptors_into(process.hProcess);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  const int link = _open_osfhandle(reinterpret_cast<intptr_t>(pipe), _O_RDWR | _O_BINARY);
  OutputOwner owner(output_name, std::move(inputs));
  // (No descriptor for the link: the working process, which would wait for answers, is ended.)
  if (link < 0) TerminateJobObject(job, static_cast<UINT>(kExitFailure));
  const OutputOwner::Served served =
      link >= 0 ? owner.serve(link, -1, ended_by_console) : OutputOwner::Served::kEnded;
  if (served == OutputOwner::Served::kBroken) {
    // Believed no further: ended outright, and not waited for.
    TerminateJobObject(job, kExitBrokenRules);
    owner.discard();
    if (const std::optional<int> committed = owner.committed_status()) return *committed;
    return end_run({kExitBrokenRules, kBrokenRulesLine});
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  if (link >= 0) close(link);
  // Whatever the working process did not have put in place is removed.
  owner.discard();
  if (const std::optional<int> committed = owner.committed_status()) return *committed;
  // Ended from the console: removed, and ended as the event ends a program.
  if (ended_by_console != 0 || code == kConsoleEndingStatus) ExitProcess(kConsoleEndingStatus);
  if (is_exception(code)) {
    std::printf("Error: reading the input files crashed\n");
    std::fflush(stdout);
    std::fprintf(stderr, "chromaloom: the reading process died of exception 0x%08lX\n",
                 static_cast<unsigned long>(code));
    return kExitFailure;
  }
  return end_run(owner.ending(static_cast<int>(code)));
}

}  // namespace chromaloom
