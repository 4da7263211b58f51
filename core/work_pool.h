#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace chromaloom {

// One job: a function and what it works on. A job is finite and never waits for another job that
// may still be queued (only for one already running): with fewer threads than jobs, or none, every
// job still ends.
struct Job {
  using Task = void (*)(void* context);
  Task task = nullptr;
  void* context = nullptr;
};

// The jobs of one user of the pool (a plane's band reads, the output's writes, the inflating of
// the streams), so that it can wait for its own.
class JobGroup {
 public:
  JobGroup() = default;
  JobGroup(const JobGroup&) = delete;
  JobGroup& operator=(const JobGroup&) = delete;

 private:
  friend class WorkPool;
  int unfinished_ = 0;  // under the pool's mutex
};

// The run's threads, one a core, serving every kind of work: band reads, inflating, writing.
// Threads start with every signal held (signals are the main thread's to take). Where fewer
// threads can be started than asked for (a process limit reached), the pool works with those it
// has; where none can, every job is done at once in the thread that submits it, through the same
// code, one thing after another.
//
// Start it only once the process has confined itself: a thread is bound by the confinement in
// force when it starts.
class WorkPool {
 public:
  // Starts up to `threads` threads.
  explicit WorkPool(unsigned threads);
  // Finishes every queued job, then ends the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // One thread a core.
  static unsigned cores();

  // How many threads the pool has (0: every job is done where it is submitted).
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Has `job` done for `group`: on a thread, or here and now without one.
  void submit(JobGroup& group, Job job);

  // Queues `job` for a thread, if the pool has one; false (nothing queued) where it has none, so
  // that a caller holding a lock of its own never runs the job under it.
  bool offer(JobGroup& group, Job job);

  // Waits until every job `group` has submitted is done.
  void wait(JobGroup& group);

 private:
  struct Queued {
    Job job;
    JobGroup* group;
  };
  void serve();
  void push(JobGroup& group, Job job);  // under mutex_

  std::mutex mutex_;
  std::condition_variable job_ready_;  // a job is queued, or the threads are to end
  std::condition_variable job_done_;
  // Room enough for every job the run has queued at once (two band reads, a write, an inflating
  // job a thread); it grows only if a user queues more, never in the run's steady state.
  std::vector<Queued> ring_;
  std::size_t head_ = 0, count_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace chromaloom
