// The two futex operations the waiting primitives are built on (private to the process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace dbus1 {

// Sleeps while *word == expected, until woken or `deadline` (when given) has passed;
// may also return early (spuriously), so callers check their condition again.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline = nullptr);
// Wakes one thread sleeping on `word`.
void futexWakeOne(std::atomic<uint32_t>* word);

}  // namespace dbus1
