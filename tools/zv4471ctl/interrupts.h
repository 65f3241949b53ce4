// SIGINT and SIGTERM as values on a queue instead of a handler.
//
// The signals are blocked in the calling thread (and so in every thread it starts
// afterwards: make the watch before connecting to the bus) and read from a signalfd by a
// thread of its own, which puts each signal's number on `signals()`. Dropping the watch
// stops that thread; the signals stay blocked, so one that comes while the program winds
// down cannot end it with another status than its own.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/sync/chan.h"

namespace zvctl {

class InterruptWatch {
 public:
  static std::pair<std::unique_ptr<InterruptWatch>, dbus1::Err> start();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Receives the number of each signal taken (a burst beyond the queue's room is dropped).
  const dbus1::Chan<int>& signals() const { return signals_; }

 private:
  InterruptWatch() = default;
  void run();

  int signalFd_ = -1;
  int stopFd_ = -1;  // an eventfd: written to end the thread
  dbus1::Chan<int> signals_{8};
  std::thread thread_;
};

}  // namespace zvctl
