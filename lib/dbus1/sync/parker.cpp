#include "dbus1/sync/parker.h"

#include "dbus1/sync/futex.h"

namespace dbus1 {

void Parker::park() { wait(nullptr); }

bool Parker::parkUntil(std::chrono::steady_clock::time_point deadline) { return wait(&deadline); }

bool Parker::wait(const std::chrono::steady_clock::time_point* deadline) {
  uint32_t s = kIdle;
  // Announce the sleep; fails only when the wake-up has come (or an earlier timed-out wait
  // left the state sleeping, which is the same state to wait in).
  if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acquire) && s == kUnparked) return true;
  for (;;) {
    if (state_.load(std::memory_order_acquire) == kUnparked) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // Leave the state sleeping: an unpark still wakes (and is seen by) a later wait.
      return state_.load(std::memory_order_acquire) == kUnparked;
    }
    futexWait(&state_, kSleeping, deadline);
  }
}

void Parker::unpark() {
  std::atomic<uint32_t>* word = &state_;
  if (state_.exchange(kUnparked, std::memory_order_release) == kSleeping) futexWakeOne(word);
}

}  // namespace dbus1
