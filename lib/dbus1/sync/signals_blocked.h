// Every signal blocked in the calling thread while it lives, so that the threads started
// meanwhile begin with every signal blocked (a new thread inherits its creator's mask).
// The library's threads never take a signal meant for the program: a host such as login
// or su keeps its signals for its own threads, whatever its mask when it calls in.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace dbus1 {

class allSignalsBlocked {
 public:
  allSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~allSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  allSignalsBlocked(const allSignalsBlocked&) = delete;
  allSignalsBlocked& operator=(const allSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace dbus1
