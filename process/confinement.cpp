#include "process/confinement.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/memory_bound.h"
#include "core/sanitized_build.h"
#include "output/output_calls.h"
#include "process/allowed_calls.h"

namespace chromaloom {

namespace {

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

// Where a native run in CI proves the allow-list (qemu-user cannot load a guest's filter): there
// the reading process may make only the calls it needs; elsewhere the list of refused calls holds.
#if defined(__x86_64__) || defined(__i386__)
constexpr bool kAllowListProven = true;
#else
constexpr bool kAllowListProven = false;
#endif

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

// One line of an allow-list, with its rules.
bool allow(scmp_filter_ctx filter, const AllowedCall& call) {
  const int number = seccomp_syscall_resolve_name(call.name);
  if (number == __NR_SCMP_ERROR) return true;  // not a call of this machine
  const std::uint32_t action = call.error != 0 ? SCMP_ACT_ERRNO(call.error) : SCMP_ACT_ALLOW;
  scmp_arg_cmp checks[2] = {};
  for (unsigned i = 0; i < call.rule_count; ++i) {
    const ArgumentRule& rule = call.rules[i];
    checks[i] = rule.comparison == ArgumentRule::kThisProcess
                    ? SCMP_CMP(rule.argument, SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))
                    : SCMP_CMP(rule.argument, SCMP_CMP_MASKED_EQ, rule.mask, rule.value);
  }
  return seccomp_rule_add_array(filter, action, number, call.rule_count, checks) == 0;
}

template <std::size_t N>
bool allow_all(scmp_filter_ctx filter, const AllowedCall (&calls)[N]) {
  for (const AllowedCall& call : calls) {
    if (!allow(filter, call)) return false;
  }
  return true;
}

enum class Stage { kOpening, kReading };

// What a stage of the run may call: the reading's calls; at the opening stage what opening needs
// besides (with writing where `copies`); and where `makes_output` what making the output needs.
bool allow_the_stage(scmp_filter_ctx filter, Stage stage, bool copies, bool makes_output) {
  const bool opening = stage == Stage::kOpening;
  return allow_all(filter, kAllowedCalls) && (!opening || allow_all(filter, kOpeningCalls)) &&
         (!opening || !copies || allow_all(filter, kCopyCalls)) &&
         (!makes_output || allow_all(filter, kOutputCalls));
}

// Loads the stage's allow-list for every thread of this process. Every other call, and every call
// of another instruction set (32-bit calls into a 64-bit kernel), fails with EPERM.
bool load_allow_list(Stage stage, bool copies, bool makes_output) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  const bool loaded =
      seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) == 0 &&
      seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 &&
      allow_the_stage(filter, stage, copies, makes_output) && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return loaded;
}

}  // namespace

bool confine_opening(bool copies, bool makes_output) {
  if (!kAllowListProven || kSanitizedBuild || under_valgrind()) return false;
  return load_allow_list(Stage::kOpening, copies, makes_output);
}

void bound_address_space() {
  if (kSanitizedBuild) return;
  const unsigned long long bound = memory_bound();
  struct rlimit limit;
  if (bound == ~0ull || getrlimit(RLIMIT_AS, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= bound) return;
  limit.rlim_cur = static_cast<rlim_t>(bound);
  setrlimit(RLIMIT_AS, &limit);
}

bool confine_parsing(Confinement confinement) {
  // A sanitizer's runtime opens files and starts programs to report an error.
  if (kSanitizedBuild || under_valgrind()) return false;
  if (kAllowListProven) {
    return load_allow_list(Stage::kReading, false, confinement == Confinement::kAllButFiles);
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return false;
#if defined(__aarch64__)
  // The calls of the other instruction set this machine runs (32-bit calls into a 64-bit kernel)
  // are refused alike; a machine without one has none to add.
  seccomp_arch_add(filter, SCMP_ARCH_ARM);
#endif
  // Threads already running (the inflating pool of a gzip or bzip2 plane) are confined too.
  const bool loaded = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 &&
                      refuse(filter, confinement) && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return loaded;
}

}  // namespace chromaloom
