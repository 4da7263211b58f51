#pragma once

#include <functional>
#include <vector>

#include "core/file_identity.h"
#include "output/output.h"

namespace chromaloom {

// Runs `run` in a process of its own, so that a crash while reading hostile input (inside CFITSIO
// or a decompressor) ends the run cleanly: this process stays behind as the run's supervisor and
// owns the output (see OutputOwner: made, put in place and removed only here, each step at the
// working process's request and checked against this process's own state and `inputs`, the files
// behind the input names). The run ends as this process's record of the output says: with the
// status the commit carried where the picture was put in place, whatever the working process does
// afterwards. Otherwise: where the working process dies by a signal, the new file is removed,
// "Error: reading the input files crashed" printed, the signal named on standard error and -1
// returned; where it breaks the rules (a request it may not send), it is killed there and then,
// the new file removed and kExitBrokenRules returned, as where it exits with 0 without the
// picture in place; otherwise its exit status is returned. The ending signals (see
// ending_signals.h) are passed on to the working process, which also dies with this one; a run
// ended by one of them before the picture is in place ends this process by the same signal.
//
// Call before any thread is started. Where no process can be started, `run` runs here, with the
// output owned here.
// Whether this process is a working process started by a supervisor (on Windows, where it is the
// same program started again and goes through main() as its supervisor did; never on Linux,
// where it is a copy of the supervisor made in run_supervised).
bool is_working_process();

int run_supervised(const char* output_name, std::vector<FileIdentity> inputs,
                   const std::function<int(Output&)>& run);

}  // namespace chromaloom
