#pragma once

namespace chromaloom {

// Holds back, in this thread while it lives, whatever ends a run from outside (Linux: the ending
// signals; Windows: Ctrl-C, Ctrl-Break and the console closed), so that none lands between a step
// and the note of what it left. Nested holds are one hold.
class EndingsHeld {
 public:
  EndingsHeld();
  ~EndingsHeld();
  EndingsHeld(const EndingsHeld&) = delete;
  EndingsHeld& operator=(const EndingsHeld&) = delete;

  // Keeps them held after this object goes, to the end of the process: once the picture is in
  // place, the run has replaced the output whatever comes.
  void keep() { kept_ = true; }

 private:
  bool kept_ = false;
};

}  // namespace chromaloom
