#include "process/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/sanitized_build.h"

namespace chromaloom {

namespace {

// Landlock's interface, defined here because the installed headers may be older than the kernel
// (Debian 12's know version 2 at most). The numbers are the same on every machine.
#ifndef __NR_landlock_create_ruleset
constexpr long kCreateRuleset = 444, kAddRule = 445, kRestrictSelf = 446;
#else
constexpr long kCreateRuleset = __NR_landlock_create_ruleset, kAddRule = __NR_landlock_add_rule,
               kRestrictSelf = __NR_landlock_restrict_self;
#endif
constexpr unsigned kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttributes {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // version 4 on
  std::uint64_t scoped;              // version 6 on
};

struct __attribute__((packed)) PathBeneathAttributes {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

// File-system rights, by bit.
constexpr std::uint64_t kReadFile = 1ull << 2, kReadDir = 1ull << 3;
constexpr std::uint64_t kWriteFile = 1ull << 1, kRemoveFile = 1ull << 5, kMakeRegular = 1ull << 8;
constexpr std::uint64_t kTruncate = 1ull << 14;  // version 3 on
// Network rights (version 4 on) and scopes (version 6 on).
constexpr std::uint64_t kBindTcp = 1ull << 0, kConnectTcp = 1ull << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0, kScopeSignal = 1ull << 1;

// Every file-system right a version knows: each version's rights are the bits below its count.
// Version 1 has 13 (execute to making a symbolic link), 2 adds linking across folders (refer),
// 3 truncating, 5 device ioctls; 4 and 6 add none.
std::uint64_t file_rights_of(int version) {
  const int count = version >= 5 ? 16 : version >= 3 ? 15 : version == 2 ? 14 : 13;
  return (1ull << count) - 1;
}

int kernel_version() {
  const long version = syscall(kCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return version > 0 ? static_cast<int>(version) : 0;
}

bool add_folder(int ruleset, const char* folder, std::uint64_t rights) {
  const int fd = open(folder, O_PATH | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return false;
  PathBeneathAttributes rule = {rights, fd};
  const bool added = syscall(kAddRule, ruleset, kRulePathBeneath, &rule, 0) == 0;
  close(fd);
  return added;
}

}  // namespace

int landlock_version() {
  if (kSanitizedBuild) return 0;
  int version = kernel_version();
  if (const char* cap = std::getenv("CHROMALOOM_LANDLOCK_ABI")) {
    char* end = nullptr;
    const long capped = std::strtol(cap, &end, 10);
    if (end != cap && *end == '\0' && capped >= 0 && capped < version) {
      version = static_cast<int>(capped);
    }
  }
  return version;
}

bool restrict_to_reading(const std::vector<std::string>& writable_folders) {
  const int version = landlock_version();
  if (version < 1) return false;
  RulesetAttributes attributes = {file_rights_of(version), 0, 0};
  std::size_t size = sizeof attributes.handled_access_fs;
  if (version >= 4) {
    attributes.handled_access_net = kBindTcp | kConnectTcp;
    size += sizeof attributes.handled_access_net;
  }
  if (version >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size += sizeof attributes.scoped;
  }
  const long ruleset = syscall(kCreateRuleset, &attributes, size, 0);
  if (ruleset < 0) return false;
  const int fd = static_cast<int>(ruleset);
  std::uint64_t writing_rights = kReadFile | kReadDir | kWriteFile | kRemoveFile | kMakeRegular;
  if (version >= 3) writing_rights |= kTruncate;
  bool ready = add_folder(fd, "/", kReadFile | kReadDir);
  // A folder that cannot be opened gets no right: a copy or the output then fails there.
  for (const std::string& folder : writable_folders) add_folder(fd, folder.c_str(), writing_rights);
  // Without this, only a privileged process may restrict itself.
  ready =
      ready && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && syscall(kRestrictSelf, fd, 0) == 0;
  close(fd);
  return ready;
}

}  // namespace chromaloom
