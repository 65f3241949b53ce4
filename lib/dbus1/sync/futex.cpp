/*
 * Puts a thread to sleep on a 32-bit word and wakes one through the Linux futex call, whose result
 * is ignored.
 */
#include "dbus1/sync/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace dbus1 {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");

// The kernel compares the word with `expected` before sleeping, so a change made just before is
// not missed.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, const std::chrono::steady_clock::time_point* deadline) {
  // An absolute CLOCK_MONOTONIC time: the clock of std::chrono::steady_clock.
  timespec until{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // The kernel refuses a negative time; zero has simply passed.
    if (ns < 0) ns = 0;
    // 2500000000 ns becomes 2 s and 500000000 ns.
    until.tv_sec = static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWakeOne(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace dbus1
