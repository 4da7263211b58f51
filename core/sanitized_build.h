#pragma once

namespace chromaloom {

// Whether this is a sanitizer build: its runtime reserves terabytes of address space and opens
// files and starts programs to report, so neither an address-space bound nor any confinement can
// be applied to it.
#ifdef CHROMALOOM_SANITIZED
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace chromaloom
