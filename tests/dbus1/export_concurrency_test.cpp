// Concurrency of call dispatch and of signal delivery: calls run in tasks of their own, a
// blocked method stalls nothing else, and a full subscriber queue never stalls the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/conn/conn.h"
#include "dbus1/export/default_signal_handler.h"
#include "dbus1/sync/oneshot.h"
#include "err_checks.h"
#include "gdbus_client.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::connectHello;
using testbus::GdbusClient;
using testbus::PrivateBus;
using testbus::Seen;

const char* kIface = "com.zezovavaro.Gate";

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    client = std::make_unique<GdbusClient>(bus.address());
    ASSERT_TRUE(client->ok());
    conn = connectHello(bus.address());
    ASSERT_TRUE(conn);
    me = conn->Names()[0];
  }
  void TearDown() override {
    if (conn) (void)conn->Close();  // teardown: a failed close does not concern the test
  }

  PrivateBus bus;
  std::unique_ptr<GdbusClient> client;
  ConnPtr conn;
  std::string me;
};

// Fires when the test ends however it ends, so no method task waits forever.
struct FireOnExit {
  std::shared_ptr<OneShot> shot;
  ~FireOnExit() { shot->Fire(); }
};

TEST_F(ConcurrencyTest, ABlockedMethodStallsNothingElse) {
  auto release = std::make_shared<OneShot>();
  FireOnExit guard{release};
  Chan<int> entered(10);
  MethodTable gate{
      {"Block", [release, entered](uint32_t id) -> std::pair<uint32_t, Err> {
         entered.send(int(id));
         release->Wait();
         return {id, Err()};
       }},
      {"Quick", []() -> std::pair<std::string, Err> { return {"quick", Err()}; }},
  };
  ASSERT_NO_ERR(conn->ExportMethodTable(gate, "/gate", kIface));

  uint32_t first = client->send(me, "/gate", kIface, "Block", "(uint32 1,)");
  int id = 0;
  ASSERT_EQ(entered.recvFor(id, 10s), ChanStatus::Ok);
  // The same method again, while the first call still runs.
  uint32_t second = client->send(me, "/gate", kIface, "Block", "(uint32 2,)");
  ASSERT_EQ(entered.recvFor(id, 10s), ChanStatus::Ok);
  // Other calls on the same object, the peer interface and our own outgoing calls (whose
  // replies the reader must read) all go on.
  EXPECT_EQ(client->call(me, "/gate", kIface, "Quick").body, "('quick',)");
  EXPECT_EQ(client->call(me, "/gate", "org.freedesktop.DBus.Peer", "Ping").body, "()");
  bool has = false;
  ASSERT_NO_ERR(conn->BusObject().Call("org.freedesktop.DBus.NameHasOwner", 0, Args(me))->Store(has));
  EXPECT_TRUE(has);
  // Later calls overtook the blocked ones.
  EXPECT_FALSE(client->reply(first, 0ms));
  EXPECT_FALSE(client->reply(second, 0ms));

  release->Fire();
  auto r1 = client->reply(first);
  auto r2 = client->reply(second);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "(1,)");
  EXPECT_EQ(r2->body, "(2,)");
}

// A handler may wait for replies on its own connection: the thread answering the call
// reads nothing while it waits, so reading is taken over from it, every time.
TEST_F(ConcurrencyTest, AHandlerMayCallOutOnItsOwnConnection) {
  std::weak_ptr<Conn> self = conn;  // the table lives in the connection
  MethodTable table{
      {"Owner", [self](std::string name) -> std::pair<std::string, Err> {
         ConnPtr c = self.lock();
         if (!c) return {"closed", Err()};
         std::string owner;
         if (Err e = c->BusObject().Call("org.freedesktop.DBus.GetNameOwner", 0, Args(name))->Store(owner))
           return {e.message(), Err()};
         return {owner, Err()};
       }},
  };
  ASSERT_NO_ERR(conn->ExportMethodTable(table, "/owner", kIface));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(client->call(me, "/owner", kIface, "Owner", "('org.freedesktop.DBus',)").body,
              "('org.freedesktop.DBus',)");
  }
}

TEST_F(ConcurrencyTest, AThousandCallsAtOnceAllGetTheirReplies) {
  // Each call waits until `together` calls run at the same time, so the calls cannot be
  // served one after another, nor by a fixed number of workers smaller than that.
  constexpr int kCalls = 1000, together = 100;
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  MethodTable table{
      {"Meet", [meeting](uint32_t i) -> std::pair<uint32_t, Err> {
         std::unique_lock<std::mutex> lk(meeting->mu);
         ++meeting->running;
         meeting->cv.notify_all();
         if (!meeting->cv.wait_for(lk, 30s, [&] { return meeting->running >= together; }))
           return {0, NewError("com.zezovavaro.Alone", {toValue(std::string("never met"))})};
         return {i * 2, Err()};
       }},
  };
  ASSERT_NO_ERR(conn->ExportMethodTable(table, "/meet", kIface));
  // Several clients: the bus lets one connection wait for only so many replies at once.
  std::vector<std::unique_ptr<GdbusClient>> clients;
  for (int c = 0; c < kCalls / together; ++c) {
    clients.push_back(std::make_unique<GdbusClient>(bus.address()));
    ASSERT_TRUE(clients.back()->ok());
  }
  std::vector<uint32_t> serials;
  for (int i = 0; i < kCalls; ++i)
    serials.push_back(clients[i % clients.size()]->send(me, "/meet", kIface, "Meet",
                                                        ("(uint32 " + std::to_string(i) + ",)").c_str()));
  for (int i = 0; i < kCalls; ++i) {
    auto r = clients[i % clients.size()]->reply(serials[i], 60s);
    ASSERT_TRUE(r) << "call " << i;
    ASSERT_EQ(r->errorName, "") << "call " << i << ": " << r->text;
    ASSERT_EQ(r->body, "(" + std::to_string(i * 2) + ",)");
  }
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads that answered calls wait for another turn only for a while, and a handler
// may close its own connection: Close then waits for the reading thread, not for itself.
TEST_F(ConcurrencyTest, AnsweringThreadsEndAndAHandlerMayClose) {
  constexpr int kCalls = 12;
  auto meeting = std::make_shared<std::atomic<int>>(0);
  auto closed = std::make_shared<OneShot>();
  // Weak: the table lives in the connection, so a strong capture would keep it for ever.
  std::weak_ptr<Conn> self = conn;
  MethodTable table{
      // Each call waits until all have started: kCalls threads answer at the same time.
      {"Meet", [meeting](uint32_t i) -> std::pair<uint32_t, Err> {
         ++*meeting;
         for (int w = 0; w < 3000 && meeting->load() < kCalls; ++w) std::this_thread::sleep_for(10ms);
         return {i, Err()};
       }},
      {"Close", [self, closed]() -> Err {
         if (ConnPtr c = self.lock()) (void)c->Close();  // teardown: a failed close does not concern the test
         closed->Fire();
         return {};
       }},
  };
  ASSERT_NO_ERR(conn->ExportMethodTable(table, "/meet", kIface));
  const size_t before = threadCount();
  std::vector<uint32_t> serials;
  for (int i = 0; i < kCalls; ++i)
    serials.push_back(client->send(me, "/meet", kIface, "Meet", ("(uint32 " + std::to_string(i) + ",)").c_str()));
  for (int i = 0; i < kCalls; ++i) {
    auto r = client->reply(serials[i], 60s);
    ASSERT_TRUE(r) << "call " << i;
    EXPECT_EQ(r->body, "(" + std::to_string(i) + ",)");
  }
  // Back to the threads there were before the calls once the waiting ones give up.
  size_t now = threadCount();
  for (int w = 0; w < 200 && now > before; ++w) {
    std::this_thread::sleep_for(50ms);
    now = threadCount();
  }
  EXPECT_EQ(now, before);

  client->send(me, "/meet", kIface, "Close");
  EXPECT_TRUE(closed->WaitFor(20s));
  EXPECT_EQ(conn->BusObject().Call("org.freedesktop.DBus.GetId", 0)->Err.message(), "dbus: connection closed by user");
}

// ---- signal delivery -----------------------------------------------------------------------

Signal sig(const std::string& name) { return Signal{":1.1", ObjectPath("/s"), name, {}, {}}; }

TEST(SignalHandler, AFullQueueGetsTheSignalLaterOthersAtOnce) {
  defaultSignalHandler h;
  SignalQueue full(1), roomy(10);
  h.addSignal(full);
  h.addSignal(roomy);
  ASSERT_EQ(full.trySend(sig("a.b.Before")), ChanStatus::Ok);

  h.DeliverSignal("a.b", "One", sig("a.b.One"));  // returns at once though `full` is full
  h.DeliverSignal("a.b", "Two", sig("a.b.Two"));
  Signal s;
  ASSERT_EQ(roomy.tryRecv(s), ChanStatus::Ok);
  EXPECT_EQ(s.Name, "a.b.One");
  ASSERT_EQ(roomy.tryRecv(s), ChanStatus::Ok);
  EXPECT_EQ(s.Name, "a.b.Two");

  // The full queue gets both later, each from a delivery task of its own (their order
  // between each other is not fixed).
  std::set<std::string> later;
  ASSERT_EQ(full.recvFor(s, 5s), ChanStatus::Ok);
  EXPECT_EQ(s.Name, "a.b.Before");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(full.recvFor(s, 5s), ChanStatus::Ok);
    later.insert(s.Name);
  }
  EXPECT_EQ(later, (std::set<std::string>{"a.b.One", "a.b.Two"}));
  h.Terminate();
}

TEST(SignalHandler, SubscribeTwiceUnsubscribeAllAndTerminate) {
  defaultSignalHandler h;
  SignalQueue twice(10), once(10), full(1);
  h.addSignal(twice);
  h.addSignal(once);
  h.addSignal(twice);
  h.DeliverSignal("a.b", "C", sig("a.b.C"));
  EXPECT_EQ(twice.size(), 2u);
  EXPECT_EQ(once.size(), 1u);
  h.removeSignal(twice);
  h.DeliverSignal("a.b", "C", sig("a.b.C"));
  EXPECT_EQ(twice.size(), 2u);
  EXPECT_EQ(once.size(), 2u);

  // A delivery still waiting for room when the handler terminates is abandoned.
  h.addSignal(full);
  ASSERT_EQ(full.trySend(sig("a.b.Before")), ChanStatus::Ok);
  h.DeliverSignal("a.b", "Late", sig("a.b.Late"));
  h.Terminate();
  Signal s;
  ASSERT_EQ(full.recvFor(s, 5s), ChanStatus::Ok);
  EXPECT_EQ(s.Name, "a.b.Before");
  EXPECT_EQ(full.recvFor(s, 1s), ChanStatus::Closed);
  // Every subscriber queue is closed, after what it already held.
  for (const char* name : {"a.b.C", "a.b.C", "a.b.Late"}) {
    EXPECT_EQ(once.tryRecv(s), ChanStatus::Ok);
    EXPECT_EQ(s.Name, name);
  }
  EXPECT_EQ(once.tryRecv(s), ChanStatus::Closed);

  // Nothing more happens once terminated.
  SignalQueue after(10);
  h.addSignal(after);
  h.DeliverSignal("a.b", "C", sig("a.b.C"));
  EXPECT_EQ(after.size(), 0u);
  h.removeSignal(after);
  h.Terminate();
}

TEST_F(ConcurrencyTest, SignalsFromTheBusIntoAFullAndARoomyQueue) {
  // The round trip also lets the bus's NameAcquired pass before anyone subscribes.
  ASSERT_NO_ERR(conn->BusObject().AddMatchSignal("com.zezovavaro.Gate", "Tick")->Err);
  SignalQueue full(1), roomy(10);
  EXPECT_NO_ERR(conn->Signal(full));
  EXPECT_NO_ERR(conn->Signal(roomy));
  ASSERT_EQ(full.trySend(sig("a.b.Before")), ChanStatus::Ok);

  auto emit = [&](const char* text) {
    GError* err = nullptr;
    ASSERT_TRUE(g_dbus_connection_emit_signal(client->connection(), nullptr, "/ticker", "com.zezovavaro.Gate", "Tick",
                                              g_variant_new("(s)", text), &err));
    ASSERT_TRUE(g_dbus_connection_flush_sync(client->connection(), nullptr, &err));
  };
  auto next = [](SignalQueue& q, Signal& s) {
    // Skip what the bus itself sends us (NameAcquired).
    while (q.recvFor(s, 10s) == ChanStatus::Ok)
      if (s.Name == "com.zezovavaro.Gate.Tick" || s.Name == "a.b.Before") return true;
    return false;
  };
  emit("one");
  emit("two");
  Signal s;
  ASSERT_TRUE(next(roomy, s));
  EXPECT_EQ(s.Sender, client->uniqueName());
  EXPECT_EQ(s.Path, ObjectPath("/ticker"));
  ASSERT_EQ(s.Body.size(), 1u);
  EXPECT_EQ(s.Body[0].str(), "one");
  ASSERT_TRUE(next(roomy, s));
  EXPECT_EQ(s.Body[0].str(), "two");
  // The reader went on with a full queue: our own calls still get their replies.
  bool has = false;
  ASSERT_NO_ERR(conn->BusObject().Call("org.freedesktop.DBus.NameHasOwner", 0, Args(me))->Store(has));

  std::set<std::string> later;
  ASSERT_TRUE(next(full, s));
  EXPECT_EQ(s.Name, "a.b.Before");
  while (later.size() < 2 && next(full, s)) later.insert(s.Body.at(0).str());
  EXPECT_EQ(later, (std::set<std::string>{"one", "two"}));

  // After the connection closes nothing is delivered, and the queues are closed.
  (void)conn->Close();  // teardown: a failed close does not concern the test
  emit("three");
  EXPECT_EQ(roomy.recvFor(s, 500ms), ChanStatus::Closed);
  EXPECT_EQ(full.recvFor(s, 500ms), ChanStatus::Closed);
}

}  // namespace
}  // namespace dbus1
