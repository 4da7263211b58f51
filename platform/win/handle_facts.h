#pragma once

#include <windows.h>

#include <optional>

#include "platform/file_facts.h"

namespace chromaloom {

// What file an open handle is on (see file_facts.h); nothing for a pipe or a console.
std::optional<FileFacts> facts_of_handle(HANDLE handle);

}  // namespace chromaloom
