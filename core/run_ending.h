#pragma once

#include <cstdio>

namespace chromaloom {

// The exit statuses of chromaloom's own failures (CFITSIO's failures end with CFITSIO's status).
inline constexpr int kExitFailure = -1;  // the shell shows 255
inline constexpr int kExitNoMemory = 1;  // a buffer could not be allocated
// The reading process broke the rules the supervisor holds it to: a request it may not send, or
// an end without the picture it was to make. No CFITSIO status is 3 modulo 256.
inline constexpr int kExitBrokenRules = 3;

// The output is held open by another program (a viewer) that does not let it be replaced: the
// previous picture stays, and trying again once it is closed will do.
inline constexpr int kExitOutputInUse = 4;

// The lines a failure prints on standard output, where more than one place can end with it.
inline constexpr char kCannotCreateLine[] = "Error: cannot create the TIFF file\n";
inline constexpr char kOutputIsAnInputLine[] =
    "Error: output file must not be one of the input files\n";
inline constexpr char kOutputInUseLine[] =
    "Error: the output file is open in another program\n";
inline constexpr char kBrokenRulesLine[] =
    "Error: the reading process broke the rules of the run\n";

// How a run ends: its exit status, and the line it prints last (none where `line` is null).
struct RunEnding {
  int status = 0;
  const char* line = nullptr;
};

// Prints the ending's line, if it has one, and gives its status.
inline int end_run(const RunEnding& ending) {
  if (ending.line != nullptr) std::fputs(ending.line, stdout);
  return ending.status;
}

}  // namespace chromaloom
