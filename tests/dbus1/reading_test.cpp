// The reading model's guarantees against a peer the test plays: Close comes back whatever
// the connection's threads are doing, the reading thread never waits for the program (a
// full completion queue, a handler or a signal handler that blocks), and a signal handler
// may call out on its own connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "dbus1/export.h"
#include "dbus1/headers.h"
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
    conn->Close();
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
  EXPECT_FALSE(b->Err) << b->Err.message();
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
  ASSERT_FALSE(p.conn->ExportMethodTable({{"Block", [&]() -> ErrorPtr {
                                             method.enterAndWait();
                                             return nullptr;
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

}  // namespace
}  // namespace dbus1
