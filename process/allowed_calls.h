#pragma once

namespace chromaloom {

// The system calls the working process makes once its planes are open, and nothing else: every
// other call fails with EPERM. Found by tracing every kind of run (plain, tiled, quantised, gzip,
// bzip2 and compress planes, sections, standard input, a failed read, a cut stream, a full disk,
// an ending signal, standard output as the output) on amd64 and i386. A name a machine does not
// have is left out there. Calls whose arguments must also be checked (clone, kill, tgkill,
// socketcall) are added with their checks in confinement.cpp; clone3 fails with ENOSYS, so that
// the C library makes threads with clone, whose flags a filter can read.
struct AllowedCall {
  const char* name;
  const char* why;
};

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
    // Threads (the band readers and the background writer start after the opens).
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
};

// What the working process may also make from its first step until its planes are open (the
// file look-up, standard input held in memory, the header check and CFITSIO's opens), besides
// kAllowedCalls. Opening files is allowed for reading only (checked on the flags in
// confinement.cpp; for writing too where a name asks for a copy, which Landlock keeps to the
// copy's folder); openat2, whose flags lie in memory a filter cannot read, is refused.
inline constexpr AllowedCall kOpeningCalls[] = {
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

// What a process making the output itself (where no working process could be started) also needs,
// from its first step to its end: the new file made (opened for writing, which Landlock keeps to
// the output's folder), given the previous output's owner and mode, put in place and removed.
inline constexpr AllowedCall kOutputCalls[] = {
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
