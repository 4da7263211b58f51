#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace chromaloom {

// A thread that does one task at a time for the thread that owns it: reading a band of rows,
// writing a strip, inflating streams. It starts with every signal held (signals are the main
// thread's to take). Where no thread can be started (a process limit reached), it has none, and
// each task is done at once, in the caller's thread: the same work, one thing after another.
class Worker {
 public:
  using Task = void (*)(void* context);

  Worker();
  ~Worker();  // waits for the task in hand, then ends the thread
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Whether tasks run on a thread of their own.
  bool threaded() const { return thread_.joinable(); }

  // Has `task` run with `context`: on the thread, or here and now without one. Call only when no
  // task is in hand (after wait()).
  void start(Task task, void* context);

  // Waits until the task in hand is done.
  void wait();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  Task task_ = nullptr;
  void* context_ = nullptr;
  bool busy_ = false, stopping_ = false;
  std::thread thread_;
};

}  // namespace chromaloom
