// SIGINT and SIGTERM reach zv4471ctl as values on a queue, read from a signalfd by a thread
// of the watch's own; the process is not ended by them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "err_checks.h"
#include "interrupts.h"

namespace zvctl {
namespace {

using namespace std::chrono_literals;

TEST(ZvctlInterrupts, ProcessSignalsArriveOnTheQueueInOrder) {
  auto [watch, err] = InterruptWatch::start();
  ASSERT_NO_ERR(err);
  int got = 0;
  // As a terminal or `kill` sends them: to the process, not to a thread.
  for (int sig : {SIGINT, SIGTERM, SIGINT}) {
    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_EQ(watch->signals().recvFor(got, 5s), dbus1::ChanStatus::Ok);
    EXPECT_EQ(got, sig);
  }
  EXPECT_EQ(watch->signals().tryRecv(got), dbus1::ChanStatus::WouldBlock);
  dbus1::Chan<int> queue = watch->signals();
  watch.reset();  // the thread ends and the queue closes
  EXPECT_EQ(queue.recvFor(got, 5s), dbus1::ChanStatus::Closed);
  // The signals stay blocked: one sent now waits instead of ending the process.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGTERM));
  // Taken here, so no later test in this process finds it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int sig = 0;
  sigwait(&term, &sig);
}

}  // namespace
}  // namespace zvctl
