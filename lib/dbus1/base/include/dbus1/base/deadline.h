// Deadlines for the steps a client takes to get going (connect, authenticate, Hello,
// subscribe, read a property, call a method), and the error a step gives when its
// deadline passes.
//
// A deadline is a point on the steady clock. The waits it bounds are poll()s on the socket
// and SelectUntil on a call's Done queue: none of them starts the process's timer thread
// (sync/timer.h), so a deadline may be used where no thread may be left behind (a PAM
// module). kNoDeadline waits as long as it takes.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "dbus1/base/err.h"

namespace dbus1 {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A deadline `d` from now.
template <class Rep, class Period>
Deadline DeadlineIn(std::chrono::duration<Rep, Period> d) {
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// A step did not finish by its deadline: "dbus: <step> timed out". Tested with
// err.as<TimeoutError>(); `step` names what was waited for ("connect", "authentication",
// "Hello", "AddMatch", a method's name).
class TimeoutError : public ErrorInfo {
 public:
  explicit TimeoutError(std::string step) : step(std::move(step)) {}
  std::string message() const override { return "dbus: " + step + " timed out"; }
  std::string step;
};

inline Err errTimeout(std::string step) { return Err::make<TimeoutError>(std::move(step)); }

}  // namespace dbus1
