#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "reader_pool.h"
#include "dbus1/sync/chan_state.h"
#include "dbus1/sync/context.h"
#include "dbus1/sync/oneshot.h"
#include "dbus1/sync/parker.h"
#include "dbus1/sync/timer.h"
#include "err_checks.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;

// Long enough for a blocked thread to have reached its wait on a loaded machine; only
// used to check that something has NOT happened yet.
constexpr auto kSettle = 50ms;
// Upper bound for things that must happen; never reached when the code is right.
constexpr auto kBound = 5s;

TEST(Chan, BufferedQueueKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_EQ(ch.trySend(1), ChanStatus::Ok);
  EXPECT_EQ(ch.trySend(2), ChanStatus::Ok);
  EXPECT_EQ(ch.trySend(3), ChanStatus::WouldBlock);
  EXPECT_EQ(ch.size(), 2u);

  // A blocked sender moves into the queue as soon as a receive makes room.
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.send(3));
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.recv(), 1);
  t.join();
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
  int v = 0;
  EXPECT_EQ(ch.tryRecv(v), ChanStatus::WouldBlock);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.recvFor(v, 30ms), ChanStatus::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Chan, UnbufferedSendWaitsForAReceiver) {
  Chan<std::string> ch(0);
  EXPECT_EQ(ch.trySend("x"), ChanStatus::WouldBlock);  // nobody receiving
  EXPECT_EQ(ch.size(), 0u);

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.send("hello"));
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent);  // nothing to put it in until someone takes it
  EXPECT_EQ(ch.recv(), "hello");
  t.join();
  EXPECT_TRUE(sent);

  // A waiting receiver makes a non-blocking send succeed.
  std::thread r([&] { EXPECT_EQ(ch.recv(), "direct"); });
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (ch.trySend("direct") != ChanStatus::Ok && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  r.join();
}

TEST(Chan, CloseDrainsThenReportsClosedAndWakesEveryone) {
  Chan<int> ch(3);
  ch.send(1);
  ch.send(2);
  EXPECT_TRUE(ch.close());
  EXPECT_FALSE(ch.close());
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send(9));
  EXPECT_EQ(ch.trySend(9), ChanStatus::Closed);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
  int v = 0;
  EXPECT_EQ(ch.tryRecv(v), ChanStatus::Closed);

  // Blocked receivers and senders of unbuffered queues are woken by close.
  Chan<int> rx(0), tx(0);
  std::vector<std::thread> ts;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      EXPECT_EQ(rx.recv(), std::nullopt);
      ++woken;
    });
    ts.emplace_back([&] {
      EXPECT_FALSE(tx.send(1));
      ++woken;
    });
  }
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(woken, 0);
  rx.close();
  tx.close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 6);
}

TEST(Chan, PostNeverWaitsAndParkedValuesMoveInInTurn) {
  Chan<std::string> ch(1);
  EXPECT_TRUE(ch.post("a"));  // room: queued at once
  EXPECT_TRUE(ch.post("b"));  // full: parked, the poster goes on
  std::thread sender([&] { EXPECT_TRUE(ch.send("c")); });  // waits behind the parked value
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(ch.post("d"));
  EXPECT_EQ(ch.size(), 1u);
  for (const char* want : {"a", "b", "c", "d"}) EXPECT_EQ(ch.recv(), want);
  sender.join();

  // Unbuffered: a parked value is handed to the next receiver, a waiting one included.
  Chan<std::string> hand(0);
  EXPECT_TRUE(hand.post("x"));
  EXPECT_EQ(hand.recv(), "x");
  std::thread receiver([&] { EXPECT_EQ(hand.recv(), "y"); });
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(hand.post("y"));
  receiver.join();

  // Closing drops what is parked; a closed queue or no queue takes nothing. Values parked
  // on a queue that goes away unclosed are freed with it (the leak checker sees to that).
  EXPECT_TRUE(ch.post("e"));
  EXPECT_TRUE(ch.post("f"));
  ch.close();
  EXPECT_EQ(ch.recv(), "e");
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_FALSE(ch.post("g"));
  EXPECT_FALSE(Chan<std::string>().post("h"));
  Chan<std::string> dropped(0);
  EXPECT_TRUE(dropped.post(std::string(100, 'z')));
}

TEST(Chan, HandlesCompareByQueueAndNoQueueIsNeverReady) {
  Chan<int> a(1), b(1);
  Chan<int> a2 = a;
  EXPECT_TRUE(a == a2);
  EXPECT_FALSE(a == b);
  a2.send(5);
  EXPECT_EQ(a.recv(), 5);

  Chan<int> none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.trySend(1), ChanStatus::WouldBlock);
  int v;
  EXPECT_EQ(none.recvFor(v, 10ms), ChanStatus::TimedOut);
}

TEST(Select, PerformsExactlyOneReadyCaseInOrder) {
  Chan<int> a(1), b(1);
  Chan<std::string> c(1);
  b.send(2);
  c.send("s");
  std::optional<int> ra, rb;
  std::optional<std::string> rc;
  // Several ready: the first ready case in the given order wins, the others stay untouched.
  SelectResult r = TrySelect({a.Recv(ra), b.Recv(rb), c.Recv(rc)});
  EXPECT_EQ(r.index, 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(rb, 2);
  EXPECT_EQ(rc, std::nullopt);
  EXPECT_EQ(c.size(), 1u);

  // A send case: the value is moved only when it is performed.
  std::string v = "payload";
  r = TrySelect({c.Send(v)});  // c is full
  EXPECT_EQ(r.index, -1);
  EXPECT_EQ(v, "payload");
  r = TrySelect({a.Recv(ra), c.Recv(rc)});
  EXPECT_EQ(r.index, 1);
  r = TrySelect({a.Recv(ra), c.Send(v)});
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(c.recv(), "payload");

  // Timeout with nothing ready.
  auto start = std::chrono::steady_clock::now();
  r = SelectFor({a.Recv(ra), b.Recv(rb)}, 30ms);
  EXPECT_EQ(r.index, -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // A closed queue is ready, with ok false.
  b.close();
  r = Select({a.Recv(ra), b.Recv(rb)});
  EXPECT_EQ(r.index, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(rb, std::nullopt);
}

TEST(Select, WaitingSelectIsWokenByAnyOfItsQueuesAndTakesOneValue) {
  Chan<int> a(0), b(0);
  std::optional<int> ra, rb;
  SelectResult r;
  std::thread t([&] { r = SelectFor({a.Recv(ra), b.Recv(rb)}, kBound); });
  // The waiting select is a receiver that unbuffered sends can hand over to.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (b.trySend(7) != ChanStatus::Ok && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  t.join();
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(rb, 7);
  EXPECT_EQ(ra, std::nullopt);
  // Having been served, it is no longer registered on the other queue.
  EXPECT_EQ(a.trySend(1), ChanStatus::WouldBlock);
}

TEST(Select, SendOrStopSignal) {
  // The shape used for background delivery: wait for room or for a stop notification.
  Chan<int> full(1);
  full.send(0);
  OneShot stop;
  std::optional<std::monostate> none;
  int v = 1;
  SelectResult r;
  std::thread t([&] { r = Select({full.Send(v), stop.Done().Recv(none)}); });
  std::this_thread::sleep_for(kSettle);
  stop.Fire();
  t.join();
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(full.size(), 1u);
}

// Many producers and consumers through a small queue, an unbuffered one, and selects with
// timeouts: every value arrives exactly once.
TEST(Select, StressEveryValueOnce) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{4}}) {
    Chan<int> a(cap), b(cap);
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p) {
      ts.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          if (i % 3 == 0) {
            // send into whichever has room first
            int va = v, vb = v;
            SelectResult r = Select({a.Send(va), b.Send(vb)});
            ASSERT_TRUE(r.ok);
          } else {
            ASSERT_TRUE((i % 2 ? a : b).send(v));
          }
        }
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      ts.emplace_back([&] {
        for (;;) {
          std::optional<int> ra, rb;
          SelectResult r = SelectFor({a.Recv(ra), b.Recv(rb)}, 2ms);
          if (r.index < 0) {
            if (count.load() == kProducers * kPerProducer) return;
            continue;
          }
          ASSERT_TRUE(r.ok);
          sum += r.index == 0 ? *ra : *rb;
          ++count;
        }
      });
    }
    for (auto& t : ts) t.join();
    long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n) << "capacity " << cap;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2) << "capacity " << cap;
  }
}

TEST(Parker, WakeUpsAreNeverLostWhetherTheyComeEarlyLateOrAfterATimeout) {
  {  // before the wait: no sleep at all
    Parker p;
    p.unpark();
    EXPECT_TRUE(p.parkUntil(std::chrono::steady_clock::now() + kBound));
    p.park();
  }
  {  // a timed wait that ends, then the wake-up: the next wait sees it
    Parker p;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.parkUntil(start + 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_FALSE(p.unparked());
    p.unpark();
    EXPECT_TRUE(p.unparked());
    p.park();
  }
  // Two threads wake each other in turn through a fresh Parker each time, each destroyed
  // by its waiter as soon as it returns.
  constexpr int kRounds = 20000;
  std::atomic<Parker*> toB{nullptr}, toA{nullptr};
  auto await = [](std::atomic<Parker*>& slot, Parker& mine) {
    slot.store(&mine);
    mine.park();
  };
  auto wake = [](std::atomic<Parker*>& slot) {
    Parker* p;
    while ((p = slot.exchange(nullptr)) == nullptr) std::this_thread::yield();
    p->unpark();
  };
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      Parker mine;
      await(toB, mine);
      wake(toA);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    Parker mine;
    wake(toB);
    if (i % 2)
      await(toA, mine);
    else
      ASSERT_TRUE((toA.store(&mine), mine.parkUntil(std::chrono::steady_clock::now() + kBound)));
  }
  b.join();
}

TEST(OneShot, FiresOnceAndWakesEveryWaiter) {
  OneShot n;
  EXPECT_FALSE(n.Fired());
  EXPECT_FALSE(n.WaitFor(10ms));
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] {
      n.Wait();
      ++woken;
    });
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(n.Fire());
  EXPECT_FALSE(n.Fire());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(n.Fired());
  EXPECT_TRUE(n.WaitFor(0ms));  // later waiters return at once
}

TEST(Timer, FiresOnceOrIsStopped) {
  OneShot fired;
  Timer t = AfterFunc(10ms, [&] { fired.Fire(); });
  EXPECT_TRUE(fired.WaitFor(kBound));
  EXPECT_FALSE(t.Stop());

  std::atomic<bool> ran{false};
  Timer u = AfterFunc(30ms, [&] { ran = true; });
  EXPECT_TRUE(u.Stop());
  EXPECT_FALSE(u.Stop());
  // A later timer firing shows the stopped one's time has passed.
  OneShot later;
  AfterFunc(60ms, [&] { later.Fire(); });
  EXPECT_TRUE(later.WaitFor(kBound));
  EXPECT_FALSE(ran);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg);
  EXPECT_NO_ERR(bg.Err());
  EXPECT_FALSE(bg.WaitFor(10ms));
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg == Context::Background());
  EXPECT_FALSE(Context());
}

TEST(Context, CancelEndsItAndItsChildrenButNotItsParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.WaitFor(0ms));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_TRUE(child.Err().as<ContextCanceledError>());
  EXPECT_TRUE(grandchild.WaitFor(kBound));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_NO_ERR(parent.Err());
  EXPECT_NO_ERR(sibling.Err());
  cancelChild();  // harmless again

  // A child made from an ended context has ended too.
  auto [late, cancelLate] = WithCancel(child);
  EXPECT_EQ(late.Err().message(), "context canceled");

  cancelParent();
  EXPECT_TRUE(sibling.WaitFor(kBound));
  EXPECT_TRUE(sibling.Err().as<ContextCanceledError>());
  cancelGrandchild();
  cancelSibling();
  cancelLate();
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndPassesItDown) {
  auto start = Context::Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 40ms);
  auto [child, cancelChild] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_NO_ERR(ctx.Err());
  EXPECT_TRUE(child.WaitFor(kBound));
  EXPECT_GE(Context::Clock::now() - start, 40ms);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(child.Err().as<DeadlineExceededError>());
  cancel();  // does not change the reason
  EXPECT_TRUE(ctx.Err().as<DeadlineExceededError>());

  // A deadline already passed ends the context at once; cancelling before the deadline
  // gives "context canceled".
  auto [past, c1] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Err().as<DeadlineExceededError>());
  auto [early, c2] = WithTimeout(Context::Background(), 1h);
  c2();
  EXPECT_TRUE(early.Err().as<ContextCanceledError>());
  cancelChild();
  c1();
}

TEST(Context, AfterDoneRunsOnceWithTheReasonUnlessRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> seen;
  auto keep = ctx.AfterDone([&](const Err& why) { seen.push_back("a:" + why.message()); });
  auto drop = ctx.AfterDone([&](const Err& why) { seen.push_back("b:" + why.message()); });
  EXPECT_TRUE(drop());
  EXPECT_FALSE(drop());
  cancel();
  cancel();
  EXPECT_EQ(seen, std::vector<std::string>{"a:context canceled"});
  EXPECT_FALSE(keep());  // it ran
  // Registering on an ended context runs the function at once.
  ctx.AfterDone([&](const Err& why) { seen.push_back("c:" + why.message()); });
  EXPECT_EQ(seen.back(), "c:context canceled");
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::vector<Context> children;
    std::thread t([&, c = cancel] { c(); });
    for (int i = 0; i < 20; ++i) children.push_back(WithCancel(parent).first);
    t.join();
    for (auto& c : children) {
      ASSERT_TRUE(c.WaitFor(kBound));
      EXPECT_TRUE(c.Err().as<ContextCanceledError>());
    }
  }
}

TEST(ContextDeathTest, ChildOfNoContextIsFatal) {
  EXPECT_DEATH(WithCancel(Context()), "cannot create context from nil parent");
}

// ---- the reading threads' turns ------------------------------------------------------------

// Whether a thread whose call was taken over (or whose job is done) is to stand by.
bool becomesStandby(readerPool& pool) {
  std::function<void()> job;
  return pool.awaitWork(job) == readerPool::Next::Standby;
}

// A standby thread as the connection starts one: true when it took over reading.
struct Standby {
  readerPool& pool;
  std::atomic<int> result{-1};
  std::thread t;
  explicit Standby(readerPool& p) : pool(p), t([this] { result = pool.standBy() ? 1 : 0; }) {}
  ~Standby() {
    pool.end();
    t.join();
  }
  bool done(std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;)
      if (result >= 0) return true;
      else std::this_thread::sleep_for(1ms);
    return result >= 0;
  }
};

TEST(ReaderPool, ASlowCallIsTakenOverAndItsThreadMayStandByInstead) {
  readerPool pool;
  readerPool::Call first = pool.beginCall();
  ASSERT_TRUE(first.needStandby);  // nobody watches yet
  ASSERT_TRUE(pool.endCall(first.turn));  // a quick call: the reading thread reads on
  auto standby = std::make_unique<Standby>(pool);
  EXPECT_FALSE(pool.beginCall().needStandby);  // already watched

  // The call now running takes long: the standby takes reading over.
  ASSERT_TRUE(standby->done(kBound));
  EXPECT_EQ(standby->result, 1);
  EXPECT_FALSE(pool.endCall(first.turn + 2));
  // The slow call's thread stands by in its place (here: this thread).
  ASSERT_TRUE(becomesStandby(pool));
  // Another one whose call was taken over waits to be the next standby.
  std::atomic<int> next{-1};
  std::thread waiter([&] { next = becomesStandby(pool) ? 1 : 0; });
  for (auto until = std::chrono::steady_clock::now() + kBound;
       pool.waitingThreads() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.waitingThreads(), 1u);
  EXPECT_EQ(next, -1);
  // This thread takes over a slow call in turn; the next call is watched by the waiting
  // thread, not by a new one.
  uint64_t slow = pool.beginCall().turn;
  ASSERT_TRUE(pool.standBy());
  EXPECT_FALSE(pool.endCall(slow));
  EXPECT_FALSE(pool.beginCall().needStandby);
  waiter.join();
  EXPECT_EQ(next, 1);
  standby.reset();
}

TEST(ReaderPool, TakeOverNowRelievesAWaitingHandlerAndEndStopsTheStandby) {
  readerPool pool;
  readerPool::Call call = pool.beginCall();
  ASSERT_TRUE(call.needStandby);
  Standby standby(pool);
  pool.takeOverNow(call.turn);
  ASSERT_TRUE(standby.done(kBound));
  EXPECT_EQ(standby.result, 1);
  EXPECT_FALSE(pool.endCall(call.turn));

  // A turn that is over is not taken over again; after end nobody stands by.
  pool.takeOverNow(call.turn);
  ASSERT_TRUE(becomesStandby(pool));
  std::atomic<int> second{-1};
  std::thread t([&] { second = pool.standBy() ? 1 : 0; });
  pool.end();
  t.join();
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(becomesStandby(pool));
  EXPECT_FALSE(pool.beginCall().needStandby);
}

TEST(ReaderPool, JobsGoToWaitingThreadsWhichThenWaitAgainOrStandBy) {
  readerPool pool;
  std::function<void()> job = [] {};
  EXPECT_FALSE(pool.handOff(job));  // nobody waits: the job stays with the caller
  EXPECT_TRUE(job);
  ASSERT_TRUE(becomesStandby(pool));  // the first thread to ask stands by

  // Two threads wait for work; each runs the job handed to it and waits again.
  std::atomic<int> ran{0};
  std::vector<std::thread> workers;
  std::atomic<int> standbys{0};
  for (int i = 0; i < 2; ++i)
    workers.emplace_back([&] {
      for (;;) {
        std::function<void()> j;
        readerPool::Next next = pool.awaitWork(j);
        if (next == readerPool::Next::Job) {
          j();
          continue;
        }
        if (next == readerPool::Next::Standby) ++standbys;
        return;
      }
    });
  auto waitFor = [&](auto cond) {
    for (auto until = std::chrono::steady_clock::now() + kBound; !cond() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    return cond();
  };
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(waitFor([&] { return pool.waitingThreads() > 0; }));
    std::function<void()> j = [&] { ++ran; };
    ASSERT_TRUE(pool.handOff(j));
    EXPECT_FALSE(j);
  }
  ASSERT_TRUE(waitFor([&] { return ran == 6 && pool.waitingThreads() == 2; }));
  pool.end();  // reading ended: waiting threads end
  for (auto& t : workers) t.join();
  EXPECT_EQ(ran, 6);
  EXPECT_EQ(standbys, 0);
}

}  // namespace
}  // namespace dbus1
