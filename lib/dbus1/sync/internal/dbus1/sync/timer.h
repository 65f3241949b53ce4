// One-shot timers. Callbacks run on one shared timer thread, so they must be short and
// must not wait for anything that could itself wait for a timer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace dbus1 {

struct TimerState;

class Timer {
 public:
  Timer() = default;
  // Prevents the call if it has not started yet; true when it did prevent it.
  bool Stop();
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend Timer AfterFuncAt(std::chrono::steady_clock::time_point, std::function<void()>);
  std::shared_ptr<TimerState> s_;
};

// Calls `fn` once at (or soon after) the given time.
Timer AfterFuncAt(std::chrono::steady_clock::time_point at, std::function<void()> fn);
template <class Rep, class Period>
Timer AfterFunc(std::chrono::duration<Rep, Period> d, std::function<void()> fn) {
  return AfterFuncAt(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
                     std::move(fn));
}

}  // namespace dbus1
