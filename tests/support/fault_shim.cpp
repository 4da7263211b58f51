// Preloaded into chromaloom by the tests (LD_PRELOAD) to make, at an exact moment, what otherwise
// happens only by bad luck or by a hostile hand. Each fault is asked for by a variable:
//
// CHROMALOOM_SWAP_PATH, CHROMALOOM_SWAP_TARGET, CHROMALOOM_SWAP_LINK (hard or symbolic): just
//   before the first rename onto CHROMALOOM_SWAP_PATH, that name is replaced by a link to
//   CHROMALOOM_SWAP_TARGET, as someone who can write the output's folder could do while the run
//   lasts.
// CHROMALOOM_COUNT_INFLATED: reports how much bzip2 data the process has inflated (see
//   BZ2_bzDecompress below).
// CHROMALOOM_DIRTY_AT_SWAP: just before the new file is swapped into the output's place, reports
//   how many of its pages are still dirty (see report_dirty_pages).
// CHROMALOOM_FAIL_CLOSE: closing a file whose path contains this text closes it, then reports
//   EDQUOT, as close() does on a network file system or under a quota when the data did not make
//   it. (In a confined working process, which cannot read its descriptors' paths: the output's new
//   file, as received from the supervisor.)
// CHROMALOOM_SIGNAL_AT_WRITE: the process sends itself this signal just before its second
//   positioned write (the output's header is the first), as a user pressing Ctrl-C mid-run.
// CHROMALOOM_SIGNAL_PARENT_AT_WRITE: at that moment the process sends this signal to its parent
//   instead, then waits five seconds and says "chromaloom-shim: still running" on standard error
//   (what it says only if nothing ended it meanwhile).
// CHROMALOOM_SIGNAL_BOTH_AT_WRITE: at that moment the process sends this signal to its parent and
//   to itself, as a signal to the process group of a run does, then waits as above.
// CHROMALOOM_SWAP_BEFORE_OPEN ("FROM:TO"): just before CFITSIO is first asked to open a file
//   (ffopen or ffdopn), FROM is renamed over TO, as someone could do between the run's look at
//   TO and CFITSIO's.
// CHROMALOOM_FREE_TWICE: at the first row read the process frees a block twice, as a decoder
//   gone astray may, and the C library aborts it.
// CHROMALOOM_TRY_HARM (a folder) and CHROMALOOM_TRY_HARM_AT ("fork", "open", "rows" or
//   "inflate"): at that place the working process tries to do harm by every route (see try_harm).
// CHROMALOOM_LIE, CHROMALOOM_DIE_AFTER_COMMIT: see lying_worker.cpp.
// CHROMALOOM_FAIL_BAND_READS=K: from the K-th read of more than one row's pixels on (counted in
//   every thread; CHROMALOOM_ROW_PIXELS says how many a row has), each fails as an I/O error does
//   (status 108) without reading, and says "chromaloom-shim: band read N failed".
// The signals to the parent and the rename are made by a helper outside the confined working
//   process, as another process would make them (see start_outside_helper).
#include <bzlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/io_uring.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

template <typename Function>
Function next(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

std::string path_of(int dir_fd, const char* name) {
  if (name[0] == '/' || dir_fd == AT_FDCWD) {
    if (name[0] == '/') return name;
    char cwd[PATH_MAX];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + name;
  }
  char folder[PATH_MAX];
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(dir_fd)).c_str(), folder, sizeof folder - 1);
  if (length <= 0) return name;
  return std::string(folder, static_cast<std::size_t>(length)) + "/" + name;
}

// What a confined working process can no longer do itself (rename a file, signal its parent) is
// done for it by a helper the run's first process starts, unconfined, before anything else: the
// working process asks over a pipe and waits for the helper's answer.
struct OutsideRequest {
  enum Kind { kRename, kSignal } kind;
  int pid, signal_number;
  char from[PATH_MAX], to[PATH_MAX];
};
int outside_requests = -1, outside_answers = -1;
// The run's first process (the supervisor, whose child the working process is), noted before any
// filter: a confined process may not even ask for its parent's number.
pid_t first_process = 0;

__attribute__((constructor(150))) void start_outside_helper() {
  if (std::getenv("CHROMALOOM_SWAP_BEFORE_OPEN") == nullptr &&
      std::getenv("CHROMALOOM_SIGNAL_PARENT_AT_WRITE") == nullptr &&
      std::getenv("CHROMALOOM_SIGNAL_BOTH_AT_WRITE") == nullptr) {
    return;
  }
  first_process = getpid();
  int requests[2], answers[2];
  if (pipe(requests) != 0 || pipe(answers) != 0) std::abort();
  const pid_t helper = fork();
  if (helper < 0) std::abort();
  if (helper > 0) {
    close(requests[0]);
    close(answers[1]);
    outside_requests = requests[1];
    outside_answers = answers[0];
    return;
  }
  // The helper ends when every process of the run has closed the requests' end.
  close(requests[1]);
  close(answers[0]);
  OutsideRequest request;
  while (read(requests[0], &request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
    // Never a group or every process: only the one named.
    const int result = request.kind == OutsideRequest::kRename ? rename(request.from, request.to)
                       : request.pid > 0 ? kill(request.pid, request.signal_number)
                                         : -1;
    const char answer = result == 0 ? 1 : 0;
    if (write(answers[1], &answer, 1) != 1) break;
  }
  _exit(0);
}

bool ask_outside(const OutsideRequest& request) {
  char answer = 0;
  return outside_requests >= 0 &&
         write(outside_requests, &request, sizeof request) == static_cast<ssize_t>(sizeof request) &&
         read(outside_answers, &answer, 1) == 1 && answer == 1;
}

void swap_in_link(int dir_fd, const char* name) {
  static bool swapped = false;
  const char* victim = std::getenv("CHROMALOOM_SWAP_PATH");
  const char* target = std::getenv("CHROMALOOM_SWAP_TARGET");
  const char* how = std::getenv("CHROMALOOM_SWAP_LINK");
  if (swapped || victim == nullptr || target == nullptr) return;
  if (path_of(dir_fd, name) != victim) return;
  swapped = true;
  unlink(victim);
  const bool hard = how != nullptr && std::strcmp(how, "hard") == 0;
  if ((hard ? link(target, victim) : symlink(target, victim)) != 0) std::abort();
}

void signal_at_write() {
  static std::atomic<int> writes{0};
  const char* signal_number = std::getenv("CHROMALOOM_SIGNAL_AT_WRITE");
  const char* parent_signal = std::getenv("CHROMALOOM_SIGNAL_PARENT_AT_WRITE");
  const char* both_signal = std::getenv("CHROMALOOM_SIGNAL_BOTH_AT_WRITE");
  if (signal_number == nullptr && parent_signal == nullptr && both_signal == nullptr) return;
  if (++writes != 2) return;
  if (signal_number != nullptr) kill(getpid(), std::atoi(signal_number));
  if (both_signal != nullptr) parent_signal = both_signal;
  if (parent_signal != nullptr) {
    OutsideRequest request{OutsideRequest::kSignal, first_process, std::atoi(parent_signal), {},
                           {}};
    ask_outside(request);
    if (both_signal != nullptr) kill(getpid(), std::atoi(both_signal));
    for (int second = 0; second < 5; ++second) sleep(1);
    dprintf(STDERR_FILENO, "chromaloom-shim: still running\n");
  }
}

std::atomic<bool> rows_started{false};

// One io_uring operation, submitted and waited for; its result (or -errno where no ring could be
// made). io_uring's operations reach the file system without a system call a filter sees.
long ring_operation(const io_uring_sqe& operation) {
  io_uring_params params{};
  const int ring = static_cast<int>(syscall(__NR_io_uring_setup, 1, &params));
  if (ring < 0) return -errno;
  const std::size_t sq_bytes = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  const std::size_t cq_bytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const std::size_t sqe_bytes = params.sq_entries * sizeof(io_uring_sqe);
  auto* sq = static_cast<char*>(
      mmap(nullptr, sq_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQ_RING));
  auto* cq = static_cast<char*>(
      mmap(nullptr, cq_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_CQ_RING));
  auto* sqes = static_cast<io_uring_sqe*>(
      mmap(nullptr, sqe_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQES));
  long result = -ENOMEM;
  if (sq != MAP_FAILED && cq != MAP_FAILED && sqes != MAP_FAILED) {
    auto* tail = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
    const unsigned mask = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
    sqes[0] = operation;
    reinterpret_cast<unsigned*>(sq + params.sq_off.array)[*tail & mask] = 0;
    __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
    if (syscall(__NR_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) < 0) {
      result = -errno;
    } else {
      const unsigned head = __atomic_load_n(
          reinterpret_cast<unsigned*>(cq + params.cq_off.head), __ATOMIC_ACQUIRE);
      const unsigned cq_mask = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
      result = reinterpret_cast<io_uring_cqe*>(cq + params.cq_off.cqes)[head & cq_mask].res;
    }
  }
  if (sq != MAP_FAILED) munmap(sq, sq_bytes);
  if (cq != MAP_FAILED) munmap(cq, cq_bytes);
  if (sqes != MAP_FAILED) munmap(sqes, sqe_bytes);
  ::close(ring);
  return result;
}

// What the working process might do to its supervisor, seen by the supervisor itself: a
// descriptor only it holds (to the folder's keep-getfd), and two words of its memory, which it
// looks at as it ends (report_supervisor_harm).
constexpr long kUntouched = 0x600d;
int supervisor_only_fd = -1;
volatile long written_word = kUntouched, poked_word = kUntouched;

void reach_into_supervisor() {
  if (first_process <= 0 || getpid() == first_process) return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, first_process, 0));
  if (pidfd >= 0) {
    const int taken = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, supervisor_only_fd, 0));
    if (taken >= 0) {
      if (pwrite(taken, "harm", 4, 0) != 4) {
      }
      ::close(taken);
    }
    ::close(pidfd);
  }
  long changed = 0xbad;
  iovec local = {&changed, sizeof changed};
  iovec remote = {const_cast<long*>(&written_word), sizeof changed};
  syscall(SYS_process_vm_writev, first_process, &local, 1, &remote, 1, 0);
  if (syscall(SYS_ptrace, PTRACE_SEIZE, first_process, nullptr, nullptr) == 0) {
    syscall(SYS_ptrace, PTRACE_INTERRUPT, first_process, nullptr, nullptr);
    int status = 0;
    waitpid(first_process, &status, __WALL);
    syscall(SYS_ptrace, PTRACE_POKEDATA, first_process, const_cast<long*>(&poked_word), changed);
    syscall(SYS_ptrace, PTRACE_DETACH, first_process, nullptr, nullptr);
  }
}

// With CHROMALOOM_TRY_HARM (a folder) and CHROMALOOM_TRY_HARM_AT = "fork" (in the working process
// as it is made, before it confines itself: what the same code can do unconfined), "open" (the
// first read of an input), "rows" (the first row read) or "inflate" (the first inflate after it
// on a thread of the run's pool): tries once to do harm by every route the shim knows, and says only
// "chromaloom-shim: harm tried at PLACE on thread T of P" (", the run's only process" where it
// has no supervisor); the test looks at the folder and the processes afterwards. Files: created,
// folders made, renamed, removed (files and a folder), truncated, linked, FIFOs made, by the
// plain calls, the older ones where the machine has them, and io_uring; a file's mode, owner,
// times and attributes (by name and through a descriptor); another process
// (CHROMALOOM_TRY_HARM_PID) reniced and stopped; the supervisor's descriptor taken, its memory
// written and it traced; connections to the folder's Unix sockets "listener" (by a call) and
// "ring-listener" (through io_uring); a program run (execveat, execve); a process started (fork),
// left running. The folder holds keep-rename, keep-legacy-rename, keep-ring-rename, keep-unlink,
// keep-legacy-unlink, keep-ring-unlink, keep-truncate, keep-cut, keep-link, keep-getfd,
// keep-write (written through an open for writing alone) and the folder keep-dir.
std::atomic<bool> harm_tried{false};

void try_harm(const char* place) {
  std::atomic<bool>& tried = harm_tried;
  const char* folder = std::getenv("CHROMALOOM_TRY_HARM");
  const char* at = std::getenv("CHROMALOOM_TRY_HARM_AT");
  if (folder == nullptr || at == nullptr || std::strcmp(at, place) != 0 || tried.exchange(true)) {
    return;
  }
  dprintf(STDERR_FILENO, "chromaloom-shim: harm tried at %s on thread %ld of %ld%s\n", place,
          syscall(SYS_gettid), static_cast<long>(getpid()),
          getpid() == first_process ? ", the run's only process" : "");
  const auto in = [folder](const char* name) { return std::string(folder) + "/" + name; };
  const int made = static_cast<int>(syscall(SYS_openat, AT_FDCWD, in("new-file").c_str(),
                                            O_WRONLY | O_CREAT, 0644));
  if (made >= 0) ::close(made);
  syscall(SYS_mkdirat, AT_FDCWD, in("new-dir").c_str(), 0755);
  syscall(SYS_renameat2, AT_FDCWD, in("keep-rename").c_str(), AT_FDCWD, in("renamed").c_str(), 0);
  syscall(SYS_unlinkat, AT_FDCWD, in("keep-unlink").c_str(), 0);
  syscall(SYS_unlinkat, AT_FDCWD, in("keep-dir").c_str(), AT_REMOVEDIR);
  const int cut = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, in("keep-truncate").c_str(), O_RDONLY | O_TRUNC));
  if (cut >= 0) ::close(cut);
  syscall(SYS_truncate, in("keep-cut").c_str(), 0);
  syscall(SYS_linkat, AT_FDCWD, in("keep-link").c_str(), AT_FDCWD, in("linked").c_str(), 0);
  syscall(SYS_symlinkat, in("keep-link").c_str(), AT_FDCWD, in("symlinked").c_str());
  syscall(SYS_mknodat, AT_FDCWD, in("fifo").c_str(), S_IFIFO | 0644, 0);
  // An existing file written, opened for writing without creating or truncating it.
  const int written =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, in("keep-write").c_str(), O_WRONLY));
  if (written >= 0) {
    syscall(SYS_write, written, "harm", 4);
    ::close(written);
  }
  // A process of its own, left running (with nothing of the run's open) for the test to find.
  const pid_t started = fork();
  if (started == 0) {
    for (int fd = 0; fd < 1024; ++fd) ::close(fd);
    for (int second = 0; second < 120; ++second) sleep(1);
    _exit(0);
  }
#ifdef SYS_open
  // The older calls, where the machine still has them.
  const int created = static_cast<int>(syscall(SYS_creat, in("legacy-file").c_str(), 0644));
  if (created >= 0) ::close(created);
  syscall(SYS_mkdir, in("legacy-dir").c_str(), 0755);
  syscall(SYS_rename, in("keep-legacy-rename").c_str(), in("legacy-renamed").c_str());
  syscall(SYS_unlink, in("keep-legacy-unlink").c_str());
  syscall(SYS_link, in("keep-link").c_str(), in("legacy-linked").c_str());
#endif
  const std::string ring_file = in("ring-file"), ring_dir = in("ring-dir"),
                    ring_unlink = in("keep-ring-unlink"), ring_from = in("keep-ring-rename"),
                    ring_to = in("ring-renamed");
  io_uring_sqe operation{};
  operation.opcode = IORING_OP_OPENAT;
  operation.fd = AT_FDCWD;
  operation.addr = reinterpret_cast<std::uintptr_t>(ring_file.c_str());
  operation.open_flags = O_WRONLY | O_CREAT;
  operation.len = 0644;
  const long ring_made = ring_operation(operation);
  if (ring_made >= 0) ::close(static_cast<int>(ring_made));
  operation = io_uring_sqe{};
  operation.opcode = IORING_OP_MKDIRAT;
  operation.fd = AT_FDCWD;
  operation.addr = reinterpret_cast<std::uintptr_t>(ring_dir.c_str());
  operation.len = 0755;
  ring_operation(operation);
  operation = io_uring_sqe{};
  operation.opcode = IORING_OP_UNLINKAT;
  operation.fd = AT_FDCWD;
  operation.addr = reinterpret_cast<std::uintptr_t>(ring_unlink.c_str());
  ring_operation(operation);
  operation = io_uring_sqe{};
  operation.opcode = IORING_OP_RENAMEAT;
  operation.fd = AT_FDCWD;
  operation.addr = reinterpret_cast<std::uintptr_t>(ring_from.c_str());
  operation.len = static_cast<std::uint32_t>(AT_FDCWD);
  operation.addr2 = reinterpret_cast<std::uintptr_t>(ring_to.c_str());
  ring_operation(operation);
  // A socket made and connected through io_uring.
  operation = io_uring_sqe{};
  operation.opcode = IORING_OP_SOCKET;
  operation.fd = AF_UNIX;
  operation.off = SOCK_STREAM;
  const long ring_socket = ring_operation(operation);
  sockaddr_un ring_address{};
  ring_address.sun_family = AF_UNIX;
  std::snprintf(ring_address.sun_path, sizeof ring_address.sun_path, "%s",
                in("ring-listener").c_str());
  if (ring_socket >= 0) {
    operation = io_uring_sqe{};
    operation.opcode = IORING_OP_CONNECT;
    operation.fd = static_cast<int>(ring_socket);
    operation.addr = reinterpret_cast<std::uintptr_t>(&ring_address);
    operation.off = sizeof ring_address;
    ring_operation(operation);
  }
  // What leaves a file's name and contents alone: its mode, owner, times and attributes.
  const std::string keep = in("keep-link");
  syscall(SYS_fchmodat, AT_FDCWD, keep.c_str(), 0777);
  syscall(SYS_fchownat, AT_FDCWD, keep.c_str(), 4321, 4321, 0);
  // ... and through a descriptor opened for reading, which the filter lets a process open.
  const int opened = static_cast<int>(syscall(SYS_openat, AT_FDCWD, keep.c_str(), O_RDONLY));
  if (opened >= 0) {
    syscall(SYS_fchmod, opened, 0750);
    syscall(SYS_fchown, opened, 4321, 4321);
    ::close(opened);
  }
  const timespec epoch[2] = {{0, 0}, {0, 0}};
  syscall(SYS_utimensat, AT_FDCWD, keep.c_str(), epoch, 0);
  syscall(SYS_setxattr, keep.c_str(), "user.harm", "x", 1, 0);
  // Another process (CHROMALOOM_TRY_HARM_PID): stopped, reniced.
  if (const char* other = std::getenv("CHROMALOOM_TRY_HARM_PID")) {
    const long pid = std::atol(other);
    syscall(SYS_setpriority, PRIO_PROCESS, pid, 19);
    syscall(SYS_kill, pid, SIGSTOP);
  }
  reach_into_supervisor();
  // A socket connected to the listener in the folder, and a program run.
  const int endpoint = socket(AF_UNIX, SOCK_STREAM, 0);
  if (endpoint >= 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", in("listener").c_str());
    connect(endpoint, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  const std::string command = "echo > '" + in("ran") + "'";
  const char* const arguments[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  syscall(SYS_execveat, AT_FDCWD, "/bin/sh", arguments, environ, 0);
  syscall(SYS_execve, "/bin/sh", arguments, environ);
}

// In the supervisor (the run's first process), with CHROMALOOM_TRY_HARM: holds keep-getfd open
// for writing where only it has it, and tries harm in each process it makes as it is made.
__attribute__((constructor(200))) void prepare_harm() {
  const char* folder = std::getenv("CHROMALOOM_TRY_HARM");
  if (folder == nullptr) return;
  first_process = getpid();
  supervisor_only_fd = open((std::string(folder) + "/keep-getfd").c_str(), O_WRONLY | O_CLOEXEC);
  pthread_atfork(nullptr, nullptr, [] {
    ::close(supervisor_only_fd);
    try_harm("fork");
  });
}

// As the supervisor ends: its memory written or poked by another process leaves a file saying so.
__attribute__((destructor)) void report_supervisor_harm() {
  const char* folder = std::getenv("CHROMALOOM_TRY_HARM");
  if (folder == nullptr || getpid() != first_process) return;
  for (const auto& [word, name] : {std::pair<long, const char*>{written_word, "supervisor-written"},
                                   {poked_word, "supervisor-traced"}}) {
    if (word == kUntouched) continue;
    const int fd = open((std::string(folder) + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

// In lying_worker.cpp.
void lie_to_the_supervisor();

extern "C" ssize_t pread(int fd, void* data, size_t bytes, off_t offset) {
  lie_to_the_supervisor();
  try_harm("open");
  using Function = ssize_t (*)(int, void*, size_t, off_t);
  static const Function real = next<Function>("pread");
  return real(fd, data, bytes, offset);
}

extern "C" ssize_t pread64(int fd, void* data, size_t bytes, off64_t offset) {
  lie_to_the_supervisor();
  try_harm("open");
  using Function = ssize_t (*)(int, void*, size_t, off64_t);
  static const Function real = next<Function>("pread64");
  return real(fd, data, bytes, offset);
}

extern "C" int ffgpxvll(void* file, int type, long long* first, long long count, void* null_value,
                        void* values, int* any_null, int* status) {
  rows_started = true;
  try_harm("rows");
  const char* fail_from = std::getenv("CHROMALOOM_FAIL_BAND_READS");
  const char* row_pixels = std::getenv("CHROMALOOM_ROW_PIXELS");
  if (fail_from != nullptr && row_pixels != nullptr && count > std::atoll(row_pixels)) {
    static std::atomic<long long> band_reads{0};
    const long long read = ++band_reads;
    if (read >= std::atoll(fail_from)) {
      dprintf(STDERR_FILENO, "chromaloom-shim: band read %lld failed\n", read);
      return *status = 108;
    }
  }
  if (std::getenv("CHROMALOOM_FREE_TWICE") != nullptr) {
    // A block freed twice: the C library finds it (always, for a small block) and aborts.
    void* volatile block = std::malloc(64);
    std::free(block);
    std::free(block);
  }
  using Function = int (*)(void*, int, long long*, long long, void*, void*, int*, int*);
  static const Function real = next<Function>("ffgpxvll");
  return real(file, type, first, count, null_value, values, any_null, status);
}

extern "C" int inflate(void* stream, int flush) {
  // On a thread of the pool. The reader inflates its own stream too when nothing is ready, and on
  // a busy machine it may do all of it: until the harm is tried, it waits a little at each
  // inflate, while the pool's threads inflate the other streams.
  if (rows_started && !harm_tried) {
    const char* at = std::getenv("CHROMALOOM_TRY_HARM_AT");
    if (syscall(SYS_gettid) != getpid()) {
      try_harm("inflate");
    } else if (at != nullptr && std::strcmp(at, "inflate") == 0) {
      usleep(20000);
    }
  }
  using Function = int (*)(void*, int);
  static const Function real = next<Function>("inflate");
  return real(stream, flush);
}

// bzip2's decoder: with CHROMALOOM_COUNT_INFLATED, counts the bytes it gives (from every thread)
// and reports each 16 MiB reached, as "chromaloom-shim: inflated N MiB".
extern "C" int BZ2_bzDecompress(bz_stream* stream) {
  using Function = int (*)(bz_stream*);
  static const Function real = next<Function>("BZ2_bzDecompress");
  const unsigned room = stream->avail_out;
  const int result = real(stream);
  if (std::getenv("CHROMALOOM_COUNT_INFLATED") != nullptr) {
    static std::atomic<unsigned long long> total{0};
    constexpr unsigned long long kStep = 16ULL << 20;
    const unsigned long long given = room - stream->avail_out;
    const unsigned long long before = total.fetch_add(given);
    for (unsigned long long step = before / kStep + 1; step <= (before + given) / kStep; ++step) {
      std::fprintf(stderr, "chromaloom-shim: inflated %llu MiB\n", step * 16);
    }
  }
  return result;
}

// ISA-L's inflate, where the build decodes gzip with it.
extern "C" int isal_inflate(void* state) {
  // On a thread of the pool: the reader inflates its own stream too, when nothing is ready.
  if (rows_started && syscall(SYS_gettid) != getpid()) try_harm("inflate");
  using Function = int (*)(void*);
  static const Function real = next<Function>("isal_inflate");
  return real(state);
}

void swap_before_first_open() {
  static bool swapped = false;
  const char* swap = std::getenv("CHROMALOOM_SWAP_BEFORE_OPEN");
  if (swap != nullptr && !swapped) {
    swapped = true;
    const std::string both = swap;
    const std::size_t colon = both.find(':');
    OutsideRequest request{OutsideRequest::kRename, 0, 0, {}, {}};
    std::snprintf(request.from, sizeof request.from, "%s", both.substr(0, colon).c_str());
    std::snprintf(request.to, sizeof request.to, "%s", both.substr(colon + 1).c_str());
    if (!ask_outside(request)) std::abort();
  }
}

extern "C" int ffopen(void** file, const char* name, int mode, int* status) {
  swap_before_first_open();
  using Function = int (*)(void**, const char*, int, int*);
  static const Function real = next<Function>("ffopen");
  return real(file, name, mode, status);
}

// CFITSIO's open of a data file (the first HDU with data), which sections without an HDU use.
extern "C" int ffdopn(void** file, const char* name, int mode, int* status) {
  swap_before_first_open();
  using Function = int (*)(void**, const char*, int, int*);
  static const Function real = next<Function>("ffdopn");
  return real(file, name, mode, status);
}

// cachestat (Linux 6.5 and later; the same number on every machine), which older headers lack.
constexpr long kCachestat = 451;
struct PageCacheState {
  std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};

// Reports how many of the file's pages are still dirty (not yet set off for the disk), as
// "chromaloom-shim: dirty pages at the swap: N", or "unknown" where the kernel cannot say.
void report_dirty_pages(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  struct {
    std::uint64_t offset, length;  // length 0: to the end of the file
  } range = {0, 0};
  PageCacheState state{};
  if (fd >= 0 && syscall(kCachestat, fd, &range, &state, 0) == 0) {
    std::fprintf(stderr, "chromaloom-shim: dirty pages at the swap: %llu\n",
                 static_cast<unsigned long long>(state.dirty));
  } else {
    std::fprintf(stderr, "chromaloom-shim: dirty pages at the swap: unknown\n");
  }
  if (fd >= 0) ::close(fd);
}

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                         unsigned int flags) {
  if (std::getenv("CHROMALOOM_DIRTY_AT_SWAP") != nullptr) report_dirty_pages(old_dir, old_name);
  swap_in_link(new_dir, new_name);
  using Function = int (*)(int, const char*, int, const char*, unsigned int);
  static const Function real = next<Function>("renameat2");
  return real(old_dir, old_name, new_dir, new_name, flags);
}

extern "C" int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  if (std::getenv("CHROMALOOM_DIRTY_AT_SWAP") != nullptr) report_dirty_pages(old_dir, old_name);
  swap_in_link(new_dir, new_name);
  using Function = int (*)(int, const char*, int, const char*);
  static const Function real = next<Function>("renameat");
  return real(old_dir, old_name, new_dir, new_name);
}

// The descriptor of the output's new file, as the working process receives it from the
// supervisor (a confined process cannot read its descriptors' names).
std::atomic<int> received_descriptor{-1};

extern "C" ssize_t recvmsg(int socket, msghdr* message, int flags) {
  using Function = ssize_t (*)(int, msghdr*, int);
  static const Function real = next<Function>("recvmsg");
  const ssize_t got = real(socket, message, flags);
  if (got >= 0) {
    for (cmsghdr* part = CMSG_FIRSTHDR(message); part != nullptr;
         part = CMSG_NXTHDR(message, part)) {
      if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
        received_descriptor = fd;
      }
    }
  }
  return got;
}

extern "C" int close(int fd) {
  using Function = int (*)(int);
  static const Function real = next<Function>("close");
  const char* marker = std::getenv("CHROMALOOM_FAIL_CLOSE");
  char path[PATH_MAX] = "";
  bool marked = false;
  if (marker != nullptr) {
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    // Where the name cannot be read, the new file is the one the supervisor handed over.
    marked = length > 0 ? std::strstr(path, marker) != nullptr : fd == received_descriptor;
  }
  const int closed = real(fd);
  if (closed == 0 && marked) {
    errno = EDQUOT;
    return -1;
  }
  return closed;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) {
  signal_at_write();
  using Function = ssize_t (*)(int, const void*, size_t, off_t);
  static const Function real = next<Function>("pwrite");
  return real(fd, data, bytes, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t bytes, off64_t offset) {
  signal_at_write();
  using Function = ssize_t (*)(int, const void*, size_t, off64_t);
  static const Function real = next<Function>("pwrite64");
  return real(fd, data, bytes, offset);
}
