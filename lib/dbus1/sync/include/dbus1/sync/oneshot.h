// A notification that fires once and wakes every waiter, now and later.
#pragma once

#include <chrono>
#include <variant>

#include "dbus1/sync/chan.h"

namespace dbus1 {

class OneShot {
 public:
  OneShot() : ch_(0) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // The first call fires; later calls do nothing. Returns whether this call fired.
  bool Fire() { return ch_.close(); }
  bool Fired() const { return ch_.closed(); }
  void Wait() const { ch_.recv(); }
  // Whether it fired within `d`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::monostate m;
    return ch_.recvFor(m, d) == ChanStatus::Closed;
  }
  // A queue that is closed when the notification fires, for use in a Select:
  //   std::optional<std::monostate> none; Select({q.Recv(x), quit.Done().Recv(none)});
  const Chan<std::monostate>& Done() const { return ch_; }

 private:
  Chan<std::monostate> ch_;  // never carries a value; closing it is the notification
};

}  // namespace dbus1
