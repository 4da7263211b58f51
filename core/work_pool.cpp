/*
 * Runs jobs on a set of threads that take them first in, first out from a growable ring under one
 * mutex; each job's group counts its unfinished jobs, so wait() blocks until that count reaches
 * zero. With no threads, submit() runs each job inline.
 */
#include "core/work_pool.h"

#include "platform/thread_signals.h"

#include <algorithm>
#include <system_error>

namespace chromaloom {

namespace {
constexpr std::size_t kInitialRoom = 16;
}

unsigned WorkPool::cores() { return std::max(1u, std::thread::hardware_concurrency()); }

WorkPool::WorkPool(unsigned threads) : ring_(kInitialRoom) {
  const SignalsHeldForNewThreads held;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back(&WorkPool::serve, this);
    } catch (const std::system_error&) {
      break;  // the pool works with the threads it has
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::push(JobGroup& group, Job job) {
  if (count_ == ring_.size()) {
    // Full: the ring grows, its jobs kept in order.
    std::vector<Queued> larger(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) larger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(larger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = {job, &group};
  ++count_;
  // Counted under the mutex before any thread can take the job, so wait() never sees zero while it
  // is still queued.
  ++group.unfinished_;
}

bool WorkPool::offer(JobGroup& group, Job job) {
  if (threads_.empty()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    push(group, job);
  }
  job_ready_.notify_one();
  return true;
}

void WorkPool::submit(JobGroup& group, Job job) {
  if (!offer(group, job)) job.task(job.context);
}

void WorkPool::wait(JobGroup& group) {
  if (threads_.empty()) return;  // every job was done as it was submitted
  std::unique_lock<std::mutex> lock(mutex_);
  job_done_.wait(lock, [&] { return group.unfinished_ == 0; });
}

void WorkPool::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    job_ready_.wait(lock, [this] { return count_ > 0 || stopping_; });
    // A stop is taken only once the ring is empty, so the destructor lets every queued job run
    // first.
    if (count_ == 0) return;  // stopping, every job done
    const Queued next = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    lock.unlock();
    next.job.task(next.job.context);
    lock.lock();
    // notify_all, since waiters on job_done_ may each wait for a different group.
    --next.group->unfinished_;
    job_done_.notify_all();
  }
}

}  // namespace chromaloom
