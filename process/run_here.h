#pragma once

#include <functional>
#include <vector>

#include "core/file_identity.h"
#include "output/output.h"

namespace chromaloom {

// The run in this process alone, which owns the output itself: where no working process could be
// started. The ending signals (console events on Windows) remove the new file from the start.
int run_here(const char* output_name, std::vector<FileIdentity> inputs,
             const std::function<int(Output&)>& run);

}  // namespace chromaloom
