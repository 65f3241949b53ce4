#include "dbus1/sync/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace dbus1 {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");

// Sleeps while *word == expected, until woken or the absolute CLOCK_MONOTONIC time (the
// clock of std::chrono::steady_clock) when given.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* until) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected, until, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void futexWakeOne(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void Parker::park() { wait(nullptr); }

bool Parker::parkUntil(std::chrono::steady_clock::time_point deadline) { return wait(&deadline); }

bool Parker::wait(const std::chrono::steady_clock::time_point* deadline) {
  uint32_t s = kIdle;
  // Announce the sleep; fails only when the wake-up has come (or an earlier timed-out wait
  // left the state sleeping, which is the same state to wait in).
  if (!state_.compare_exchange_strong(s, kSleeping, std::memory_order_acquire) && s == kUnparked) return true;
  timespec until{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns < 0) ns = 0;
    until.tv_sec = static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  for (;;) {
    if (state_.load(std::memory_order_acquire) == kUnparked) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      // Leave the state sleeping: an unpark still wakes (and is seen by) a later wait.
      return state_.load(std::memory_order_acquire) == kUnparked;
    }
    futexWait(&state_, kSleeping, deadline ? &until : nullptr);
  }
}

void Parker::unpark() {
  std::atomic<uint32_t>* word = &state_;
  if (state_.exchange(kUnparked, std::memory_order_release) == kSleeping) futexWakeOne(word);
}

}  // namespace dbus1
