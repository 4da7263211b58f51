#include "process/confinement.h"

#include <seccomp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace chromaloom {

namespace {

#ifdef CHROMALOOM_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What a confined process may no longer do, by the names of the calls that do it. A name a machine
// does not have (open on arm64, socketcall on amd64) is left out there by the library.
constexpr const char* kFileCalls[] = {
    // opening and creating files
    "open", "openat", "openat2", "open_by_handle_at", "creat", "mknod", "mknodat", "mkdir",
    "mkdirat", "truncate",
    // linking, renaming and removing them
    "link", "linkat", "symlink", "symlinkat", "rename", "renameat", "renameat2", "unlink",
    "unlinkat", "rmdir"};
constexpr const char* kOtherCalls[] = {
    // running programs
    "execve", "execveat",
    // sockets (socketcall is handled below)
    "socket", "socketpair",
    // looking into or changing another process
    "ptrace", "process_vm_readv", "process_vm_writev"};

// The socket calls of machines that reach them through one multiplexed call (i386, s390x).
constexpr int kSocketcallSocket = 1, kSocketcallSocketpair = 8;

// valgrind runs the program on a synthetic processor and must keep opening files itself (its
// log, debug information); a filter would apply to it too.
bool under_valgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

template <std::size_t N>
bool refuse_calls(scmp_filter_ctx filter, const char* const (&names)[N]) {
  for (const char* name : names) {
    const int call = seccomp_syscall_resolve_name(name);
    if (call == __NR_SCMP_ERROR) continue;
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) != 0) return false;
  }
  return true;
}

bool refuse(scmp_filter_ctx filter, Confinement confinement) {
  const std::uint32_t action = SCMP_ACT_ERRNO(EPERM);
  if (confinement == Confinement::kAll && !refuse_calls(filter, kFileCalls)) return false;
  if (!refuse_calls(filter, kOtherCalls)) return false;
  const int socketcall = seccomp_syscall_resolve_name("socketcall");
  if (socketcall != __NR_SCMP_ERROR) {
    for (const int which : {kSocketcallSocket, kSocketcallSocketpair}) {
      if (seccomp_rule_add(filter, action, socketcall, 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(which))) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void bound_address_space() {
  if (kSanitized) return;
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;
  const unsigned long long physical =
      static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= physical) return;
  limit.rlim_cur = static_cast<rlim_t>(physical);
  setrlimit(RLIMIT_AS, &limit);
}

bool confine_parsing(Confinement confinement) {
  // A sanitizer's runtime opens files and starts programs to report an error.
  if (kSanitized || under_valgrind()) return false;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
#if defined(__x86_64__)
  // The calls of every other instruction set this machine runs (32-bit calls into a 64-bit
  // kernel) are refused alike; a machine without one has none to add.
  seccomp_arch_add(filter, SCMP_ARCH_X86);
  seccomp_arch_add(filter, SCMP_ARCH_X32);
#elif defined(__aarch64__)
  seccomp_arch_add(filter, SCMP_ARCH_ARM);
#endif
  // Threads already running (the inflating pool of a gzip or bzip2 plane) are confined too.
  const bool loaded = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 && refuse(filter, confinement) &&
                      seccomp_load(filter) == 0;
  seccomp_release(filter);
  return loaded;
}

}  // namespace chromaloom
