#pragma once

#include <functional>

#include "process/output_owner.h"

namespace chromaloom {

// Runs `run` in a process of its own, so that a crash while reading hostile input (inside CFITSIO
// or a decompressor) ends the run cleanly: this process stays behind as the run's supervisor,
// owns the output's new file (made, renamed and removed only here, at the link's request), and
// when the working process dies by a signal removes the new file, prints
// "Error: reading the input files crashed", names the signal on standard error and returns -1.
// The ending signals (see ending_signals.h) are passed on to the working process, which also dies
// with this one; a run ended by one of them, received here or by the working process, ends this
// process by the same signal. Otherwise returns the working process's exit status.
//
// Call before any thread is started. Where no process can be started, `run` runs here.
int run_supervised(const char* output_name, const std::function<int(OutputLink&)>& run);

}  // namespace chromaloom
