/*
 * Runs one task at a time on a single thread, handing it over through task_, context_ and busy_
 * under one mutex and one condition variable that marks both a new task and a finished one.
 * Without a thread, start() runs the task inline and wait() returns at once.
 */
#include "core/worker.h"

#include <signal.h>

#include <system_error>

namespace chromaloom {

Worker::Worker() {
  sigset_t all, before;
  sigfillset(&all);
  // Blocking every signal before the thread is created makes it inherit a full mask; the caller's
  // own mask is restored after, whether or not the thread started.
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    thread_ = std::thread(&Worker::run, this);
  } catch (const std::system_error&) {
    // No thread: start() does each task itself.
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Worker::~Worker() {
  if (!threaded()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Worker::start(Task task, void* context) {
  if (!threaded()) {
    task(context);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = task;
    context_ = context;
    busy_ = true;
  }
  changed_.notify_all();
}

void Worker::wait() {
  if (!threaded()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void Worker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stopping_; });
    if (!busy_) return;  // stopping, nothing in hand
    const Task task = task_;
    void* const context = context_;
    lock.unlock();
    task(context);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace chromaloom
