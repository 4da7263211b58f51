#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>

#include "core/allowed_call.h"

namespace chromaloom {

// The system calls the working process may make, stage by stage, and nothing else: every other
// call fails with EPERM. Found by tracing every kind of run (plain, tiled, quantised, gzip, bzip2
// and compress planes, sections, standard input, a failed read, a cut stream, a full disk, an
// ending signal, standard output as the output) on amd64 and i386. A name a machine does not have
// is left out there. A call whose arguments are checked carries its rule on its own line: it is
// allowed only where every rule holds (a call named on several lines, where any line's rules
// hold); a call whose arguments cannot be checked fails with its own error instead. What making
// the output adds, where the run's only process makes it, is the output's own: output_calls.h.

// Calls made through socketcall on i386, and the flags that make an open one for writing
// (O_TMPFILE without the O_DIRECTORY it includes, which reading a folder needs).
inline constexpr std::uint64_t kSocketcallSendmsg = 16, kSocketcallRecvmsg = 17;
inline constexpr std::uint64_t kOpenForWriting =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | (O_TMPFILE & ~O_DIRECTORY);

// Once the planes are open, and at every stage before.
inline constexpr AllowedCall kAllowedCalls[] = {
    // Reading the planes and writing the TIFF, on descriptors already open.
    {"read", "rows of plain planes, CFITSIO's reads"},
    {"pread64", "the gzip and bzip2 streams"},
    {"write", "progress lines, reports, the output when it is written in place"},
    {"writev", "the C library's last words on standard error (a heap found corrupt)"},
    {"pwrite64", "the TIFF's buffers, written where they go"},
    {"lseek", "CFITSIO's reads of tiles and sections"},
    {"_llseek", "lseek on 32-bit machines"},
    {"ftruncate", "the output, emptied before the TIFF is written"},
    {"ftruncate64", "ftruncate on 32-bit machines"},
    {"sync_file_range", "the TIFF's pages set off for the disk as they are written"},
    {"close", "the planes, the TIFF and the link's descriptors"},
    {"fstat", "the output's descriptor, compared with the inputs"},
    {"newfstatat", "fstat as the C library makes it (on a descriptor)"},
    {"fstat64", "fstat on 32-bit machines"},
    {"fstatat64", "newfstatat on 32-bit machines"},
    {"statx", "fstat as newer C libraries make it"},
    // Asking the supervisor for the output's new file and its swap, over the link made before.
    {"sendmsg", "a request to the supervisor"},
    {"recvmsg", "the supervisor's answer, and the new file's descriptor"},
    // Memory.
    {"brk", "malloc"},
    {"mmap", "malloc's large blocks, thread stacks"},
    {"mmap2", "mmap on 32-bit machines"},
    {"munmap", "free"},
    {"mremap", "realloc of large blocks"},
    {"mprotect", "thread stacks' guard pages"},
    {"madvise", "the C library giving freed memory back"},
    // Threads (the run's pool starts before the opens, once the process is bound to reading).
    {"futex", "locks and condition variables"},
    {"futex_time64", "futex on 32-bit machines"},
    {"set_robust_list", "every new thread"},
    {"rseq", "every new thread"},
    {"set_thread_area", "every new thread on i386"},
    {"sched_yield", "lock contention"},
    {"exit", "a thread's end"},
    {"exit_group", "the run's end"},
    // Signals: the ending signals' handling, and raising one at oneself (abort).
    {"rt_sigaction", "handlers of the ending signals"},
    {"rt_sigprocmask", "threads start with every signal blocked"},
    {"rt_sigreturn", "the end of a signal handler"},
    {"sigreturn", "the end of a signal handler on 32-bit machines"},
    {"restart_syscall", "a call interrupted by a signal and restarted"},
    {"getpid", "raising a signal at oneself"},
    {"gettid", "raising a signal at oneself"},
    // Time and machine facts the C library asks for.
    {"clock_gettime", "timing, where the vDSO does not answer"},
    {"clock_gettime64", "clock_gettime on 32-bit machines"},
    {"clock_nanosleep", "sleeping"},
    {"clock_nanosleep_time64", "sleeping on 32-bit machines"},
    {"sysinfo", "the machine's memory, asked by the C library"},
    {"getrandom", "malloc's random values"},
    {"sched_getaffinity", "the number of cores"},
    // Threads, never a new process; clone3's flags lie in memory a filter cannot read, so the C
    // library is made to fall back on clone.
    {"clone",
     "threads (the run's pool: band reads, inflating, the writes)",
     1,
     {all_of(0, CLONE_THREAD)}},
    {"clone3", "refused with ENOSYS: threads come from clone", 0, {}, ENOSYS},
    // Signals at this process only (abort, raise), never at another.
    {"kill", "raising a signal at oneself", 1, {this_process(0)}},
    {"tgkill", "raising a signal at one of one's threads", 1, {this_process(0)}},
    // The link's messages where sockets are reached through one multiplexed call (i386).
    {"socketcall", "sendmsg on i386", 1, {equals(0, kSocketcallSendmsg)}},
    {"socketcall", "recvmsg on i386", 1, {equals(0, kSocketcallRecvmsg)}},
};

// What the working process may also make from its first step until its planes are open (the
// file look-up, standard input held in memory, the header check and CFITSIO's opens), besides
// kAllowedCalls. Files are opened for reading only (for writing too where a name asks for a copy:
// kCopyCalls); openat2, whose flags lie in memory a filter cannot read, is refused.
inline constexpr AllowedCall kOpeningCalls[] = {
    {"openat", "the inputs, opened for reading only", 1, {none_of(2, kOpenForWriting)}},
    {"open", "openat as some machines make it", 1, {none_of(1, kOpenForWriting)}},
    {"prlimit64", "this process's own limits, read only", 2, {equals(0, 0), equals(2, 0)}},
    {"prctl",
     "no new privileges, which the narrower filter is loaded with",
     1,
     {equals(0, PR_SET_NO_NEW_PRIVS)}},
    {"access", "whether /proc/self/fd/N can stand for an input"},
    {"faccessat", "access as other C libraries make it"},
    {"faccessat2", "access as newer C libraries make it"},
    {"stat", "an input's or the output's identity, by name"},
    {"lstat", "stat without following a link"},
    {"stat64", "stat on 32-bit machines"},
    {"lstat64", "lstat on 32-bit machines"},
    {"getdents64", "the descriptors already open, listed in /proc/self/fd"},
    {"fcntl", "a stream's own duplicate of its input's descriptor"},
    {"fcntl64", "fcntl on 32-bit machines"},
    {"dup2", "standard input, held in memory, put in its place"},
    {"dup3", "dup2 as some C libraries make it"},
    {"memfd_create", "standard input held in memory"},
    {"ugetrlimit", "the address-space limit bounding standard input (32-bit machines)"},
    {"seccomp", "the narrower filter loaded once the planes are open"},
};

// What the opening stage also needs where a name asks CFITSIO to write a copy of its input while
// opening it (Landlock keeps it to the copy's folder).
inline constexpr AllowedCall kCopyCalls[] = {
    {"openat", "the copy, created or replaced"},
    {"open", "openat as some machines make it"},
    {"unlinkat", "a copy CFITSIO gives up on"},
    {"unlink", "unlinkat as some machines make it"},
};

}  // namespace chromaloom
