#pragma once

#include <fcntl.h>

#include "core/allowed_call.h"

namespace chromaloom {

// What a process making the output itself (where no working process could be started) also needs,
// from its first step to its end: the new file made (opened for writing, which Landlock keeps to
// the output's folder), given the previous output's owner and mode, put in place and removed.
// Never truncated as it is opened: the output does not need it, and Landlock before version 3
// cannot keep truncating to a folder.
inline constexpr AllowedCall kOutputCalls[] = {
    {"openat", "the new file made, or the output opened in place", 1, {none_of(2, O_TRUNC)}},
    {"open", "openat as some machines make it", 1, {none_of(1, O_TRUNC)}},
    {"unlinkat", "the new file removed, and what the swap displaced"},
    {"unlink", "unlinkat as some machines make it"},
    {"readlink", "the output's name followed through symbolic links"},
    {"readlinkat", "readlink as other C libraries make it"},
    {"lstat", "whether the output's name is a link"},
    {"lstat64", "lstat on 32-bit machines"},
    {"stat", "lstat as some C libraries make it"},
    {"stat64", "stat on 32-bit machines"},
    {"faccessat", "whether the user may write the existing output"},
    {"faccessat2", "faccessat as newer C libraries make it"},
    {"fchown", "the new file given the previous output's owner and group"},
    {"fchown32", "fchown on 32-bit machines"},
    {"fchmod", "the new file given the previous output's permission bits"},
    {"renameat2", "the new file put in place: without replacing, or swapped with the output"},
    {"renameat", "renameat2 as older kernels lack it"},
    {"rename", "renameat as some C libraries make it"},
};

}  // namespace chromaloom
