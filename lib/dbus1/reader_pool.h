// The threads that take turns reading a connection.
//
// One thread reads at a time. When it reads a method call, it hands reading on (to a thread
// waiting here, or else the connection starts a new one) and answers the call itself: a
// call runs on the thread that read it, with no hand-over between reading the call and
// sending its reply, and no call waits for another. Afterwards the thread waits here for
// its next turn; a few wait (kMaxIdle), for a while (kIdleTime), the others end.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "dbus1/sync/parker.h"

namespace dbus1 {

class readerPool {
 public:
  static constexpr size_t kMaxIdle = 4;
  static constexpr std::chrono::seconds kIdleTime{2};

  // Called by the reading thread before it stops reading: true when a waiting thread takes
  // over; false when none waits (the caller starts a new reading thread).
  bool handOn();
  // Called by a thread that stopped reading, once it is done: true when it reads again now;
  // false when it should end (enough threads wait, none was needed for kIdleTime, or
  // reading has ended).
  bool awaitTurn();
  // Reading has ended for good: waiting threads end, and later ones do not wait.
  void end();

 private:
  // A thread waiting for its turn; `reads` is set before it is woken.
  struct Waiting {
    Parker wake;
    bool reads = false;
  };

  std::mutex m_;
  // Threads waiting for a turn, the one that waited least last (it is the one woken: its
  // stack is still warm, and the others reach kIdleTime and end when fewer are needed).
  std::vector<Waiting*> idle_;
  bool ended_ = false;
};

}  // namespace dbus1
