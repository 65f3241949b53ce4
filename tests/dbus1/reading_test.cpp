// The reading model's guarantees against a peer the test plays: Close comes back whatever
// the connection's threads are doing, the reading thread never waits for the program (a
// full completion queue, a handler or a signal handler that blocks), a signal handler may
// call out on its own connection, and a caller awaiting its calls (reading for itself) is
// never left waiting for something only another thread would bring, nor leaves calls behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "dbus1/export/export.h"
#include "dbus1/wire/headers.h"
#include "err_checks.h"
#include "fake_peer.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::FakePeer;

// Runs `close` on a thread of its own and waits for it. A hang is no failure a test could
// report and go on from (the stuck thread holds the connection): the process ends.
void closesWithoutHanging(const ConnPtr& conn) {
  std::promise<void> done;
  std::thread t([&] {
    (void)conn->Close();  // teardown: a failed close does not concern the test
    done.set_value();
  });
  if (done.get_future().wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "Close did not return\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  t.join();
}

// The peer calls Ping and gets the answer: whoever reads is not stuck.
void stillReads(FakePeer& p) {
  p.send(FakePeer::call(":1.42", "org.freedesktop.DBus.Peer", "Ping"));
  EXPECT_EQ(p.read().Type, TypeMethodReply);
}

// Holds whoever enters until released.
class Gate {
 public:
  void enterAndWait() {
    entered_.set_value();
    released_.wait();
  }
  bool entered() { return entered_future_.wait_for(10s) == std::future_status::ready; }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::shared_future<void> entered_future_ = entered_.get_future().share();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// A signal handler of the program's own that runs `fn` for every signal.
class FnSignalHandler : public SignalHandler {
 public:
  explicit FnSignalHandler(std::function<void(const Signal&)> fn) : fn_(std::move(fn)) {}
  void DeliverSignal(const std::string&, const std::string&, const Signal& s) override { fn_(s); }

 private:
  std::function<void(const Signal&)> fn_;
};

TEST(ReadingModel, FullCompletionQueuesHoldUpNothing) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  CallQueue q(1);  // room for one completed call; two are started and nobody takes them yet
  dbus1::Object obj = p.conn->Object("x.y", ObjectPath("/o"));
  auto a = obj.Go("x.y.M", 0, q);
  auto b = obj.Go("x.y.M", 0, q);
  uint32_t sa = p.read().Serial(), sb = p.read().Serial();
  p.send(FakePeer::reply(sa));
  p.send(FakePeer::reply(sb));
  stillReads(p);  // b waits in the full queue, not in the reading thread
  closesWithoutHanging(p.conn);
  EXPECT_EQ(q.recv(), a);
  EXPECT_EQ(q.recv(), b);
  EXPECT_NO_ERR(b->Err);
}

TEST(ReadingModel, ACallerReadingForItselfIsNotHeldUpByOthersQueues) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  dbus1::Object obj = p.conn->Object("x.y", ObjectPath("/o"));
  // A caller waits for its reply (on this connection, which only makes calls, it reads
  // for itself); replies to two calls of another thread arrive meanwhile, one more than
  // that thread's queue holds.
  std::shared_ptr<Call> own;
  std::thread caller([&] { own = obj.Call("x.y.Slow", 0); });
  uint32_t slow = p.read().Serial();
  CallQueue q(1);
  auto a = obj.Go("x.y.M", 0, q);
  auto b = obj.Go("x.y.M", 0, q);
  uint32_t sa = p.read().Serial(), sb = p.read().Serial();
  p.send(FakePeer::reply(sa));
  p.send(FakePeer::reply(sb));
  stillReads(p);
  closesWithoutHanging(p.conn);
  caller.join();
  EXPECT_TRUE(own->Err);  // never answered: the connection closed under it
  EXPECT_EQ(q.recv(), a);
  EXPECT_EQ(q.recv(), b);
  (void)slow;
}

TEST(ReadingModel, BlockedHandlersHoldUpNeitherReadingNorClose) {
  Gate method, signal;
  auto handler = std::make_shared<FnSignalHandler>([&](const Signal&) { signal.enterAndWait(); });
  FakePeer p({WithSignalHandler(handler)});
  ASSERT_TRUE(p.greet());
  ASSERT_NO_ERR(p.conn->ExportMethodTable({{"Block", [&]() -> Err {
                                             method.enterAndWait();
                                             return {};
                                           }}},
                                         "/obj", "x.y"));
  p.send(FakePeer::call(":1.42", "x.y", "Block"));
  ASSERT_TRUE(method.entered());
  stillReads(p);
  p.send(FakePeer::signal(":1.9", "a.b", "S"));
  ASSERT_TRUE(signal.entered());
  stillReads(p);
  closesWithoutHanging(p.conn);
  method.release();
  signal.release();
  (void)p.conn->CloseAndJoin();  // both handlers' threads end
}

TEST(ReadingModel, ASignalHandlerMayCallOutOnItsOwnConnection) {
  std::weak_ptr<Conn> self;
  std::promise<std::string> answer;
  auto handler = std::make_shared<FnSignalHandler>([&](const Signal&) {
    std::string text;
    Err e = self.lock()->Object("x.y", ObjectPath("/o")).Call("x.y.Ask", 0)->Store(text);
    answer.set_value(e ? e.message() : text);
  });
  FakePeer p({WithSignalHandler(handler)});
  self = p.conn;
  ASSERT_TRUE(p.greet());
  p.send(FakePeer::signal(":1.9", "a.b", "S"));
  Message ask = p.read();
  EXPECT_EQ(headerText(ask, FieldMember), "Ask");
  p.send(FakePeer::reply(ask.Serial(), Args(std::string("yes"))));
  auto got = answer.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the handler's call was never read";
  EXPECT_EQ(got.get(), "yes");
}

// Runs `fn` on a thread of its own and waits for it; a hang ends the process (as above).
template <class Fn>
void returnsWithoutHanging(const char* what, Fn fn) {
  std::promise<void> done;
  std::thread t([&] {
    fn();
    done.set_value();
  });
  if (done.get_future().wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  t.join();
}

// Each way a call can end reaches the thread awaiting it: a reply it reads itself, an
// error reply, a cancelled context with nothing more arriving, and the connection closing.
TEST(ReadingModel, AwaitSeesEveryWayACallEnds) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  dbus1::Object obj = p.conn->Object("x.y", ObjectPath("/o"));
  CallQueue q(4);
  auto a = obj.Go("x.y.M", 0, q);
  auto b = obj.Go("x.y.M", 0, q);
  uint32_t sa = p.read().Serial(), sb = p.read().Serial();
  p.send(FakePeer::error(sb, "x.y.Error.No"));
  p.send(FakePeer::reply(sa));
  std::shared_ptr<Call> first, second;
  returnsWithoutHanging("Await (replies)", [&] {
    first = p.conn->Await(q);
    second = p.conn->Await(q);
  });
  EXPECT_EQ(first, b);
  EXPECT_EQ(second, a);
  EXPECT_TRUE(b->Err);
  EXPECT_NO_ERR(a->Err);

  // Cancelled while nothing arrives, sent by a thread the socket is lent to (it has just
  // awaited a call): that thread must not read for itself, or it would wait for a message.
  std::shared_ptr<Call> c, cancelled;
  std::thread canceller;
  returnsWithoutHanging("Await (cancelled)", [&] {
    auto e = obj.Go("x.y.M", 0, q);
    p.send(FakePeer::reply(p.read().Serial()));
    EXPECT_EQ(p.conn->Await(q), e);
    auto [ctx, cancel] = WithCancel(Context::Background());
    c = obj.GoWithContext(ctx, "x.y.M", 0, q);
    canceller = std::thread([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    cancelled = p.conn->Await(q);
  });
  canceller.join();
  (void)p.read();
  EXPECT_EQ(cancelled, c);
  EXPECT_TRUE(c->Err);

  // Closed while awaiting; then the queue is closed and empty.
  auto d = obj.Go("x.y.M", 0, q);
  (void)p.read();
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)p.conn->Close();  // teardown: a failed close does not concern the test
  });
  std::shared_ptr<Call> closed;
  returnsWithoutHanging("Await (closed)", [&] { closed = p.conn->Await(q); });
  closer.join();
  EXPECT_EQ(closed, d);
  EXPECT_TRUE(d->Err);
  q.close();
  EXPECT_EQ(p.conn->Await(q), nullptr);
}

// A pipelining caller keeps the socket between its Awaits; calls sent meanwhile by other
// threads, and its own calls once it stops awaiting, are still read.
TEST(ReadingModel, AnAwaitingCallerLeavesNoCallBehind) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  dbus1::Object obj = p.conn->Object("x.y", ObjectPath("/o"));
  CallQueue mine(4), theirs(4);
  auto a1 = obj.Go("x.y.M", 0, mine);
  auto a2 = obj.Go("x.y.M", 0, mine);
  uint32_t s1 = p.read().Serial(), s2 = p.read().Serial();
  std::shared_ptr<Call> got;
  std::thread awaiter([&] { got = p.conn->Await(mine); });
  std::this_thread::sleep_for(20ms);  // most likely reading for itself by now
  auto b = obj.Go("x.y.M", 0, theirs);
  uint32_t sb = p.read().Serial();
  p.send(FakePeer::reply(s1));
  awaiter.join();
  EXPECT_EQ(got, a1);
  // The awaiting thread has left; it no longer reads, and both replies still arrive.
  p.send(FakePeer::reply(sb));
  p.send(FakePeer::reply(s2));
  std::shared_ptr<Call> c;
  ASSERT_EQ(theirs.recvFor(c, 5s), ChanStatus::Ok);
  EXPECT_EQ(c, b);
  ASSERT_EQ(mine.recvFor(c, 5s), ChanStatus::Ok);
  EXPECT_EQ(c, a2);
}

// Callers that await and callers that call, side by side, with a peer answering at once:
// whichever thread reads, every call ends (the socket changes hands between every call).
TEST(ReadingModel, AwaitingAndCallingThreadsTakeTurns) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  std::thread peer([&] {
    for (;;) {
      auto [m, err] = p.server->ReadMessage();
      if (err) return;
      if (m.Type == TypeMethodCall) p.send(FakePeer::reply(m.Serial()));
    }
  });
  dbus1::Object obj = p.conn->Object("x.y", ObjectPath("/o"));
  constexpr int kCalls = 300;
  std::atomic<int> failed{0};
  returnsWithoutHanging("the callers", [&] {
    std::thread pipelining([&] {
      CallQueue q(8);
      for (int i = 0; i < 4; ++i) obj.Go("x.y.M", 0, q);
      for (int i = 0; i < kCalls; ++i) {
        if (p.conn->Await(q)->Err) ++failed;
        if (i + 4 < kCalls) obj.Go("x.y.M", 0, q);
      }
    });
    std::thread calling([&] {
      for (int i = 0; i < kCalls; ++i)
        if (obj.Call("x.y.M", 0)->Err) ++failed;
    });
    for (int i = 0; i < kCalls; ++i) {
      CallQueue q(1);
      obj.Go("x.y.M", 0, q);
      if ((*q.recv())->Err) ++failed;
    }
    pipelining.join();
    calling.join();
  });
  EXPECT_EQ(failed.load(), 0);
  (void)p.conn->Close();  // teardown: a failed close does not concern the test
  peer.join();
}

}  // namespace
}  // namespace dbus1
