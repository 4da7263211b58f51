#pragma once

namespace chromaloom {

// While it lives, threads this thread starts begin with every signal held, so that the signals
// that end a run are the main thread's to take (on Windows, where console events come on a thread
// of their own, it holds nothing).
class SignalsHeldForNewThreads {
 public:
  SignalsHeldForNewThreads();
  ~SignalsHeldForNewThreads();
  SignalsHeldForNewThreads(const SignalsHeldForNewThreads&) = delete;
  SignalsHeldForNewThreads& operator=(const SignalsHeldForNewThreads&) = delete;

 private:
  unsigned char before_[128];  // the thread's mask before, where the system has one
};

}  // namespace chromaloom
