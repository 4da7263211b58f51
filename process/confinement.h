#pragma once

#include <cstddef>

namespace chromaloom {

// Bounds the address space of this process by memory_bound(), so that a decoder growing a buffer
// without end gets an allocation failure, which CFITSIO reports as a status, long before the
// machine runs out. Sanitizer builds are left unbounded: AddressSanitizer reserves terabytes of
// address space.
void bound_address_space();

enum class Confinement {
  kAll,
  // A process that must still make and rename the output itself (where no working process of its
  // own could be started): it keeps the calls making the output needs, and loses the rest.
  kAllButFiles,
};

// From now until confine_parsing, this process (on machines where the allow-list is proven) may
// make only the calls opening the planes needs: files opened for reading only (for writing too
// where `copies`, a name asking CFITSIO for a copy), no socket, no program, no signal at another
// process, no change to any file's mode, owner, times or attributes. Where `makes_output` (no
// working process could be started), also what making the output needs: files opened for writing,
// given an owner and mode, renamed and removed. False where not applied.
bool confine_opening(bool copies, bool makes_output);

// From now on this process, and every thread it has or starts, may make only the calls reading
// and writing on open descriptors needs (kAllowedCalls, on machines where the allow-list is
// proven; with kAllButFiles also kOutputCalls and opening and removing files, which Landlock keeps
// to the output's folder); elsewhere it can no longer open, create, link, rename or remove a file
// (kAll only), run a program, make a socket or trace a process. Refused calls fail with EPERM, so
// that code that would make them fails cleanly instead. False where the kernel or the environment
// cannot confine a process (seccomp missing, as under qemu-user or valgrind, or a sanitizer build,
// whose runtime needs those calls to report); the run then goes on unconfined.
bool confine_parsing(Confinement confinement = Confinement::kAll);

}  // namespace chromaloom
