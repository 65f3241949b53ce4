#include "interrupt_window.h"

#include <atomic>

namespace zvpam {

namespace {

// Set by the handler; lock-free, so safe in a signal handler.
std::atomic<bool> gotInterrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<bool> windowOpen{false};

extern "C" void onInterrupt(int) { gotInterrupt.store(true, std::memory_order_relaxed); }

}  // namespace

InterruptWindow::InterruptWindow() {
  if (windowOpen.exchange(true)) return;
  gotInterrupt.store(false);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the host's other threads go on with their system calls
  installed_ = sigaction(SIGINT, &sa, &saved_) == 0;
  if (!installed_) windowOpen.store(false);
}

InterruptWindow::~InterruptWindow() {
  if (!installed_) return;
  sigaction(SIGINT, &saved_, nullptr);
  windowOpen.store(false);
}

bool InterruptWindow::interrupted() const { return installed_ && gotInterrupt.load(std::memory_order_relaxed); }

}  // namespace zvpam
