#pragma once

namespace chromaloom {

// Makes the standard streams fit for the run, before anything is opened:
// - one that was closed when the program started is opened on the null device: the next file
//   opened would otherwise take its place, and what goes to that stream (CFITSIO's report, the
//   progress lines) would land in it, in the output if that came first;
// - standard output sends each line as it is printed, also into a file or a pipe: a log shows it
//   before CFITSIO's report (standard error is unbuffered), and keeps it when the run dies;
// - a reader gone and a file size limit are write errors, not the end of the program (Linux);
// - bytes pass as they are, in both directions (Windows: binary mode, so the lines end in "\n"
//   alone, as on Linux, and a plane read from standard input keeps its bytes).
// False where a closed one could not be opened: nothing safe can be done without them.
bool prepare_standard_streams();

}  // namespace chromaloom
