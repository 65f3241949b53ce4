// A one-time wake-up for one waiting thread, on a futex.
//
// The waiter parks until another thread unparks it (or a deadline passes). An unpark that
// comes before the waiter sleeps costs no system call, and neither side takes a lock, so
// a wake-up is one FUTEX_WAKE and one FUTEX_WAIT at most. The unparking thread touches the
// Parker only up to the moment the waiter can see the wake-up: the waiter may return and
// destroy it right after (a wake-up that then reaches the freed address is one more
// spurious wake-up for whatever waits there, which every futex user tolerates).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace dbus1 {

class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Waits until unparked (returns at once when it was).
  void park();
  // Waits until unparked or the time has come; true when unparked. After false, a later
  // unpark still counts (park or parkUntil again sees it).
  bool parkUntil(std::chrono::steady_clock::time_point deadline);
  // Wakes the waiter, now or when it parks. Once per Parker.
  void unpark();
  bool unparked() const { return state_.load(std::memory_order_acquire) == kUnparked; }

 private:
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kUnparked = 1;
  static constexpr uint32_t kSleeping = 2;
  bool wait(const std::chrono::steady_clock::time_point* deadline);

  std::atomic<uint32_t> state_{kIdle};
};

}  // namespace dbus1
