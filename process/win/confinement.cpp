// Confinement on Windows: the job the supervisor puts the working process in (no child process,
// memory bounded, see supervisor.cpp), and, once the planes are open, a token that has lost every
// privilege and runs at low integrity (no file or key of the user's can be written), and the
// process mitigation policies that apply to a program reading files.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process/confinement.h"
#include "process/landlock.h"
#include "process/win/confinement_report.h"

namespace chromaloom {

namespace {

// Low integrity: S-1-16-4096.
bool lower_to_low_integrity(HANDLE token) {
  SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID low = nullptr;
  if (!AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0, &low)) {
    return false;
  }
  TOKEN_MANDATORY_LABEL level = {};
  level.Label.Attributes = SE_GROUP_INTEGRITY;
  level.Label.Sid = low;
  const bool lowered = SetTokenInformation(token, TokenIntegrityLevel, &level,
                                           sizeof level + GetLengthSid(low));
  FreeSid(low);
  return lowered;
}

// Every privilege the token holds, removed (not merely disabled: it cannot be enabled again).
bool remove_privileges(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  if (size == 0) return false;
  auto* privileges = static_cast<TOKEN_PRIVILEGES*>(std::malloc(size));
  if (privileges == nullptr) return false;
  bool removed = GetTokenInformation(token, TokenPrivileges, privileges, size, &size);
  if (removed) {
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      privileges->Privileges[i].Attributes = SE_PRIVILEGE_REMOVED;
    }
    removed = AdjustTokenPrivileges(token, FALSE, privileges, size, nullptr, nullptr) &&
              GetLastError() == ERROR_SUCCESS;
  }
  std::free(privileges);
  return removed;
}

template <typename Policy>
bool set_policy(PROCESS_MITIGATION_POLICY which, Policy policy) {
  return SetProcessMitigationPolicy(which, &policy, sizeof policy);
}

void apply_mitigations() {
  PROCESS_MITIGATION_DYNAMIC_CODE_POLICY dynamic_code = {};
  dynamic_code.ProhibitDynamicCode = 1;
  report_confinement("no code made at run time",
                     set_policy(ProcessDynamicCodePolicy, dynamic_code));
  PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extension_points = {};
  extension_points.DisableExtensionPoints = 1;
  report_confinement("no legacy extension points (AppInit DLLs, hooks)",
                     set_policy(ProcessExtensionPointDisablePolicy, extension_points));
  PROCESS_MITIGATION_IMAGE_LOAD_POLICY image_load = {};
  image_load.NoRemoteImages = 1;
  image_load.NoLowMandatoryLabelImages = 1;
  image_load.PreferSystem32Images = 1;
  report_confinement("no library from a network share or of low integrity",
                     set_policy(ProcessImageLoadPolicy, image_load));
  PROCESS_MITIGATION_FONT_DISABLE_POLICY fonts = {};
  fonts.DisableNonSystemFonts = 1;
  report_confinement("no font but the system's", set_policy(ProcessFontDisablePolicy, fonts));
  // No process of its own (the job's limit says the same).
  PROCESS_MITIGATION_CHILD_PROCESS_POLICY children = {};
  children.NoChildProcessCreation = 1;
  report_confinement("no child process",
                     set_policy(ProcessChildProcessPolicy, children));
}

}  // namespace

void report_confinement(const char* step, bool applied) {
  const DWORD error = applied ? 0 : GetLastError();
  const char* report = std::getenv("CHROMALOOM_REPORT_CONFINEMENT");
  if (report == nullptr || std::strcmp(report, "1") != 0) return;
  if (applied) {
    std::fprintf(stderr, "chromaloom: confinement: %s: applied\n", step);
  } else {
    std::fprintf(stderr, "chromaloom: confinement: %s: failed (error %lu)\n", step,
                 static_cast<unsigned long>(error));
  }
}

// The job's memory limit bounds the working process (set by the supervisor).
void bound_address_space() {}

int landlock_version() { return 0; }

bool restrict_to_reading(const std::vector<std::string>&) { return false; }

// Opening the planes may write a copy a name asks for: nothing is taken away before that.
bool confine_opening(bool, bool) { return false; }

bool confine_parsing(Confinement confinement) {
  apply_mitigations();
  // A process that makes the output itself keeps the right to write it.
  if (confinement != Confinement::kAll) return false;
  HANDLE token = nullptr;
  const bool opened =
      OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_PRIVILEGES |
                                                TOKEN_QUERY, &token);
  report_confinement("own token opened", opened);
  if (!opened) return false;
  const bool removed = remove_privileges(token);
  report_confinement("every privilege removed", removed);
  const bool lowered = lower_to_low_integrity(token);
  report_confinement("low integrity (no file of the user's can be written)", lowered);
  CloseHandle(token);
  return removed && lowered;
}

}  // namespace chromaloom
