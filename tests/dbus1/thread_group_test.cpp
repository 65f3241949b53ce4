// The connection's thread group: after joinAll no thread of the group is left in the
// process (counted in /proc/self/task), also with threads started while it waits; a group
// destroyed by its own last thread; joinAll from a member.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dbus1/sync/oneshot.h"
#include "dbus1/sync/thread_group.h"
#include "proc_counts.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;

using testbus::tasks;
using testbus::tasksSettled;

TEST(ThreadGroup, JoinAllLeavesNoThreadBehind) {
  // A runtime may start a helper thread of its own with the first thread a program starts
  // (ThreadSanitizer does): start one first, and count what it leaves running as before.
  const size_t start = tasks();
  {
    threadGroup warmUp;
    ASSERT_TRUE(warmUp.start([] {}));
    ASSERT_TRUE(warmUp.joinAll());
  }
  const size_t before = tasksSettled(start);
  for (int round = 0; round < 50; ++round) {
    threadGroup g;
    OneShot go;
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(g.start([&] {
        go.Wait();
        // One thread starts another on its way out, as a reading thread starts a standby.
        if (ran.fetch_add(1) == 0) g.start([&] { ran.fetch_add(1); });
      }));
    EXPECT_EQ(tasks(), before + 4);
    go.Fire();
    ASSERT_TRUE(g.joinAll());
    EXPECT_EQ(ran.load(), 5);
    // Gone from the process, not only done with their function.
    ASSERT_EQ(tasksSettled(before), before) << "round " << round;
  }
}

TEST(ThreadGroup, DestroyedByItsOwnLastThread) {
  struct Owner {
    threadGroup g;
    std::atomic<int> ran{0};
  };
  for (int round = 0; round < 50; ++round) {
    OneShot go;
    auto owner = std::make_shared<Owner>();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(owner->g.start([o = owner, &go] {
        go.Wait();
        o->ran.fetch_add(1);
      }));
    std::weak_ptr<Owner> weak = owner;
    owner.reset();
    go.Fire();
    // The last thread to let go destroys the group; nothing waits or crashes.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(weak.expired());
  }
}

TEST(ThreadGroup, JoinAllFromAMemberWaitsForNothing) {
  threadGroup g;
  std::atomic<int> fromMember{-1};
  std::atomic<bool> member{false};
  ASSERT_TRUE(g.start([&] {
    member = g.isMember();
    fromMember = g.joinAll() ? 1 : 0;
  }));
  EXPECT_TRUE(g.joinAll());
  EXPECT_TRUE(member.load());
  EXPECT_EQ(fromMember.load(), 0);
  EXPECT_FALSE(g.isMember());
}

// A group's threads take no signal: each starts with all of them blocked, whatever the
// mask of the thread that starts it, which keeps its own.
TEST(ThreadGroup, ThreadsStartWithEverySignalBlocked) {
  sigset_t none, mine;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);
  std::atomic<int> unblocked{-1};
  threadGroup g;
  ASSERT_TRUE(g.start([&] {
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    int open = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGCHLD, SIGRTMIN})
      if (!sigismember(&cur, sig)) ++open;
    unblocked = open;
  }));
  ASSERT_TRUE(g.joinAll());
  EXPECT_EQ(unblocked.load(), 0);
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGINT)) << "the caller's mask is its own again";
}

}  // namespace
}  // namespace dbus1
