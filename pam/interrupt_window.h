// Ctrl-C while the module waits for a finger: the person wants the password instead.
//
// While an InterruptWindow lives, SIGINT is the module's: a handler of its own records it
// (and nothing else), and the waits of the attempt look at interrupted() between short
// slices. The host's disposition (handler, ignore or default, with its flags and mask) is
// saved when the window opens and put back when it closes. A SIGINT that comes in the
// window is the module's (the host never sees it: the person pressed it to skip the
// finger); one that comes outside it, also one that was pending while the host's mask held
// it off, reaches the host's own handler. Open the window only where the host's signals
// are deliverable and the module waits for the person, never across the setting up.
//
// Only one window at a time in a process (PAM stacks run one module at a time); a second
// one opened while another lives does not take SIGINT and never reports it.
#pragma once

#include <signal.h>

namespace zvpam {

class InterruptWindow {
 public:
  InterruptWindow();
  ~InterruptWindow();
  InterruptWindow(const InterruptWindow&) = delete;
  InterruptWindow& operator=(const InterruptWindow&) = delete;

  // Whether SIGINT came since the window opened.
  bool interrupted() const;

 private:
  struct sigaction saved_ {};
  bool installed_ = false;
};

}  // namespace zvpam
