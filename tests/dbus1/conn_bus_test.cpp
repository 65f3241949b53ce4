// The connection against a real dbus-daemon, with GDBus (and the gdbus tool) as the
// independent peer.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/conn/conn.h"
#include "dbus1/wire/fd.h"
#include "dbus1/wire/variant.h"
#include "err_checks.h"
#include "fake_peer.h"
#include "gdbus_peer.h"
#include "machine_id.h"
#include "proc_counts.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::connectHello;
using testbus::GdbusPeer;
using testbus::PrivateBus;

TEST(BusAuth, EveryTransportAndMechanism) {
  PrivateBus ext(PrivateBus::Options{{"EXTERNAL"}, false, true, {}, {}});
  PrivateBus cookie(PrivateBus::Options{{"DBUS_COOKIE_SHA1"}, true, false, {}, {}});
  ASSERT_TRUE(ext.ok() && cookie.ok());
  std::string uid = std::to_string(::getuid());
  // The cookie mechanism reads the keyring the daemon keeps under its own home.
  AuthList cookieFirst{AuthCookieSha1(uid, cookie.dir()), AuthExternal(uid)};
  AuthList wrongHome{AuthCookieSha1(uid, "/nonexistent")};
  struct Case {
    std::string address;
    const AuthList* methods;
    bool unixFD;
  } cases[] = {
      {ext.address("unix:path="), nullptr, true},
      {ext.address("unix:abstract="), nullptr, true},
      {cookie.address("unix:path="), &cookieFirst, true},
      {cookie.address("tcp:"), &cookieFirst, false},
      {cookie.address("nonce-tcp:"), &cookieFirst, false},
  };
  for (const auto& c : cases) {
    ConnPtr conn = connectHello(c.address, c.methods);
    ASSERT_TRUE(conn) << c.address;
    EXPECT_EQ(conn->SupportsUnixFDs(), c.unixFD) << c.address;
    EXPECT_EQ(conn->ServerID().size(), 32u) << c.address;
    EXPECT_EQ(conn->Names().at(0).rfind(":1.", 0), 0u) << c.address;
    (void)conn->Close();  // teardown: a failed close does not concern the test
  }
  // Without the keyring the mechanism answers ERROR, the daemon rejects it, and nothing is left.
  auto [c, err] = Dial(cookie.address("tcp:"));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(c->Auth(&wrongHome).message(), "dbus: authentication failed");
  (void)c->Close();  // teardown: a failed close does not concern the test
}

// A process whose effective user differs from its real one (as a setuid program's does)
// authenticates as the effective user, the one the bus reads from the socket: dbus-daemon
// accepts that, and would reject the real user's id.
TEST(BusAuth, ExternalIsTheEffectiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change its effective user";
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_EQ(::chmod(bus.dir().c_str(), 0755), 0);  // the effective user must reach the socket
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresuid(0, 65534, 0) != 0) ::_exit(10);  // real root, effective nobody
    auto [c, err] = ConnectUntil(bus.address(), DeadlineIn(5s));
    if (err) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      ::_exit(1);
    }
    (void)c->CloseAndJoin();
    AuthList realUser{AuthExternal(std::to_string(::getuid()))};
    auto [r, rerr] = ConnectUntil(bus.address(), DeadlineIn(5s), &realUser);
    ::_exit(rerr ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the effective user was refused; 2: the real user's id was accepted";
}

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    peer = std::make_unique<GdbusPeer>(bus.address());
    ASSERT_TRUE(peer->ok());
    conn = connectHello(bus.address());
    ASSERT_TRUE(conn);
  }
  void TearDown() override {
    if (conn) (void)conn->Close();  // teardown: a failed close does not concern the test
  }
  Object obj() { return conn->Object(peer->uniqueName(), ObjectPath("/test")); }

  PrivateBus bus;
  std::unique_ptr<GdbusPeer> peer;
  ConnPtr conn;
};

TEST_F(BusTest, CallsWithRepliesAndErrorReplies) {
  auto c = obj().Call("com.zezovavaro.Test.Concat", 0, Args(std::string("ab"), int32_t(7)));
  std::string s;
  ASSERT_NO_ERR(c->Store(s)) << c->Err.message();
  EXPECT_EQ(s, "ab:7");
  EXPECT_EQ(c->Method, "Concat");
  EXPECT_EQ(c->Destination, peer->uniqueName());
  EXPECT_EQ(c->Path, ObjectPath("/test"));

  c = obj().Call("com.zezovavaro.Test.Echo", 0, Args(MakeVariantOf(std::vector<std::string>{"x", "y"})));
  Variant v;
  ASSERT_NO_ERR(c->Store(v)) << c->Err.message();
  EXPECT_EQ(v.String(), R"(["x", "y"])");

  c = obj().Call("com.zezovavaro.Test.Fail", 0, Args(std::string("com.zezovavaro.Test.Boom"), std::string("it broke")));
  const BusError* e = c->Err.as<BusError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "com.zezovavaro.Test.Boom");
  EXPECT_EQ(c->Err.message(), "it broke");
  s = "untouched";
  EXPECT_EQ(c->Store(s).message(), "it broke");
  EXPECT_EQ(s, "untouched");

  c = obj().Call("com.zezovavaro.Test.Nope", 0);
  ASSERT_TRUE(c->Err.as<BusError>());
  EXPECT_EQ(c->Err.as<BusError>()->Name, "org.freedesktop.DBus.Error.UnknownMethod");

  // Calls to the bus daemon itself.
  bool has = false;
  ASSERT_NO_ERR(conn->BusObject().Call("org.freedesktop.DBus.NameHasOwner", 0, Args(peer->uniqueName()))->Store(has));
  EXPECT_TRUE(has);
}

TEST_F(BusTest, GoSharesAQueueAndNoReplyReturnsAtOnce) {
  CallQueue q(10);
  std::vector<std::shared_ptr<Call>> sent;
  for (int i = 0; i < 3; ++i)
    sent.push_back(obj().Go("com.zezovavaro.Test.Concat", 0, q, Args(std::string("n"), int32_t(i))));
  std::set<std::string> got;
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<Call> done;
    ASSERT_EQ(q.recvFor(done, 5s), ChanStatus::Ok);
    std::string s;
    ASSERT_NO_ERR(done->Store(s));
    got.insert(s);
  }
  EXPECT_EQ(got, (std::set<std::string>{"n:0", "n:1", "n:2"}));
  auto own = obj().Go("com.zezovavaro.Test.Concat", 0, {}, Args(std::string("n"), int32_t(0)));
  EXPECT_EQ(own->Done.capacity(), 10u);
  EXPECT_EQ(own->Done.recv(), own);  // every call started is taken from its queue

  auto c = obj().Call("com.zezovavaro.Test.Sleep", FlagNoReplyExpected, Args(uint32_t(10000)));
  EXPECT_NO_ERR(c->Err);
  EXPECT_TRUE(c->Body.empty());
}

TEST_F(BusTest, ContextsEndPendingCalls) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto c = obj().CallWithContext(ctx, "com.zezovavaro.Test.Sleep", 0, Args(uint32_t(3000)));
  EXPECT_EQ(c->Err.message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  CallQueue q(1);
  auto pending = obj().GoWithContext(ctx2, "com.zezovavaro.Test.Sleep", 0, q, Args(uint32_t(3000)));
  cancel2();
  std::shared_ptr<Call> done;
  ASSERT_EQ(q.recvFor(done, 5s), ChanStatus::Ok);
  EXPECT_EQ(done, pending);
  EXPECT_EQ(done->Err.message(), "context canceled");
  EXPECT_TRUE(done->Context().Err());  // completion ends the call's own context

  // A call whose own context is cancelled through it.
  auto mine = obj().Go("com.zezovavaro.Test.Sleep", 0, q, Args(uint32_t(3000)));
  mine->ContextCancel();
  ASSERT_EQ(q.recvFor(done, 5s), ChanStatus::Ok);
  EXPECT_EQ(done->Err.message(), "context canceled");

  // The connection goes on normally; the late replies are dropped.
  std::string s;
  EXPECT_NO_ERR(obj().Call("com.zezovavaro.Test.Concat", 0, Args(std::string("ok"), int32_t(1)))->Store(s));
  EXPECT_EQ(s, "ok:1");
  cancel();
}

// Large byte lists go out as pieces of their own and come back (messages over the read
// buffer's size) as slices of the message they arrive in; GDBus echoes what it got.
TEST_F(BusTest, LargeByteListsThroughGDBus) {
  auto bytes = [](size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31);
    return out;
  };
  struct Case {
    const char* name;
    Variant v;
  };
  const Case cases[] = {
      {"just under the piece size", MakeVariantOf(bytes(kSharedBytesMin - 1, 1))},
      {"64 KiB and more", MakeVariantOf(bytes(64 * 1024 + 3, 2))},
      {"1 MiB", MakeVariantOf(bytes(1024 * 1024, 3))},
      {"list of byte lists", MakeVariantOf(std::vector<std::vector<uint8_t>>{bytes(2000, 6), {}, bytes(90000, 7)})},
  };
  for (const Case& c : cases) {
    auto call = obj().Call("com.zezovavaro.Test.Echo", 0, Args(c.v));
    Variant back;
    ASSERT_NO_ERR(call->Store(back)) << c.name << ": " << call->Err.message();
    EXPECT_EQ(back, c.v) << c.name;
  }

  // A structure with byte lists around a text comes back as a structure of its fields.
  const std::vector<uint8_t> first = bytes(70000, 4), last = bytes(5000, 5);
  const Type* bytesType = typeOf<std::vector<uint8_t>>();
  const Value record(Type::structOf({bytesType, types::string(), bytesType}),
                     Value::List{toValue(first), toValue(std::string("mid")), toValue(last)});
  auto call = obj().Call("com.zezovavaro.Test.Echo", 0, Args(MUST(MakeVariant(record))));
  Variant back;
  ASSERT_NO_ERR(call->Store(back)) << call->Err.message();
  ASSERT_EQ(back.signature().String(), "(aysay)");
  const Value::List& fields = back.value().list();
  ASSERT_EQ(fields.size(), 3u);
  std::vector<uint8_t> a, c;
  std::string mid;
  fromValue(fields[0], a);
  fromValue(fields[1], mid);
  fromValue(fields[2], c);
  EXPECT_EQ(a, first);
  EXPECT_EQ(mid, "mid");
  EXPECT_EQ(c, last);
}

TEST_F(BusTest, PropertiesThroughGetProperty) {
  auto [v, err] = obj().GetProperty("com.zezovavaro.Test.Name");
  ASSERT_NO_ERR(err);
  EXPECT_EQ(v.String(), "\"gdbus-peer\"");
  auto [v2, err2] = obj().GetProperty("com.zezovavaro.Test.Missing");
  EXPECT_TRUE(err2.as<BusError>());
  for (const char* bad : {"Name", "com.zezovavaro.Test."}) {
    auto [v3, err3] = obj().GetProperty(bad);
    EXPECT_EQ(err3.message(), std::string("dbus: invalid property ") + bad);
  }
}

TEST_F(BusTest, DescriptorsBothWays) {
  ASSERT_TRUE(conn->SupportsUnixFDs());
  // Received: GDBus hands us the read end of a pipe.
  auto c = obj().Call("com.zezovavaro.Test.MakePipe", 0, Args(std::string("from gdbus")));
  UniqueFD fd;
  ASSERT_NO_ERR(c->Store(fd)) << c->Err.message();
  ASSERT_GE(fd.get(), 0);
  c.reset();  // the reply's own descriptor closes; ours stays
  char buf[64] = {};
  EXPECT_EQ(::read(fd.get(), buf, sizeof(buf)), 10);
  EXPECT_STREQ(buf, "from gdbus");

  // Sent: GDBus reads through the descriptor we pass.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "from us", 7), 7);
  ::close(p[1]);
  c = obj().Call("com.zezovavaro.Test.ReadFd", 0, Args(UnixFD{p[0]}));
  std::string s;
  ASSERT_NO_ERR(c->Store(s)) << c->Err.message();
  EXPECT_EQ(s, "from us");
  ::close(p[0]);
}

// Over a real bus: replies that carry a descriptor and are never stored, and calls from
// GDBus that carry one and that the library answers itself (Ping) or refuses (an unknown
// method): the process's open descriptors stay where they were.
TEST_F(BusTest, DescriptorsLeaveNoneBehind) {
  auto warm = obj().Call("com.zezovavaro.Test.MakePipe", 0, Args(std::string("x")));
  ASSERT_NO_ERR(warm->Err);
  warm.reset();
  UniqueFD null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int before = testbus::openFDs();
  for (int i = 0; i < 1000; ++i) {
    auto c = obj().Call("com.zezovavaro.Test.MakePipe", 0, Args(std::string("x")));
    ASSERT_NO_ERR(c->Err);
  }
  const std::string me = conn->Names()[0];
  for (int i = 0; i < 1000; ++i) {
    GUnixFDList* fds = g_unix_fd_list_new();
    ASSERT_EQ(g_unix_fd_list_append(fds, null.get(), nullptr), 0);
    GError* gerr = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        peer->connection(), me.c_str(), "/x", "org.freedesktop.DBus.Peer", i % 2 ? "Ping" : "NoSuchMethod",
        g_variant_new("(h)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, fds, nullptr, nullptr, &gerr);
    g_object_unref(fds);
    if (i % 2) {
      ASSERT_TRUE(r) << gerr->message;
      g_variant_unref(r);
    } else {
      ASSERT_FALSE(r);
      g_error_free(gerr);
    }
  }
  EXPECT_TRUE(testbus::settlesAtMost(before)) << testbus::openFDs() << " open, " << before << " before";
}

TEST_F(BusTest, NamesAreTrackedFromTheBusSignals) {
  SignalQueue sigs(10);
  EXPECT_NO_ERR(conn->Signal(sigs));
  auto [reply, err] = conn->RequestName("com.zezovavaro.TestName", NameFlagDoNotQueue);
  ASSERT_NO_ERR(err);
  EXPECT_EQ(reply, RequestNameReplyPrimaryOwner);
  // NameAcquired comes before the reply, and the reader handles both in order.
  std::vector<std::string> names = conn->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "com.zezovavaro.TestName"), names.end());

  // A call to the new name now reaches us (the default handler answers it).
  GError* gerr = nullptr;
  GVariant* r = g_dbus_connection_call_sync(peer->connection(), "com.zezovavaro.TestName", "/any",
                                            "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
  ASSERT_TRUE(r) << gerr->message;
  g_variant_unref(r);

  auto [rel, err2] = conn->ReleaseName("com.zezovavaro.TestName");
  ASSERT_NO_ERR(err2);
  EXPECT_EQ(rel, ReleaseNameReplyReleased);
  names = conn->Names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "com.zezovavaro.TestName"), names.end());

  // Both bus signals reached the subscriber too.
  std::vector<std::string> seen;
  Signal s;
  while (sigs.tryRecv(s) == ChanStatus::Ok)
    if (s.Sender == "org.freedesktop.DBus" && !s.Body.empty() && s.Body[0].str() == "com.zezovavaro.TestName")
      seen.push_back(s.Name);
  EXPECT_EQ(seen, (std::vector<std::string>{"org.freedesktop.DBus.NameAcquired", "org.freedesktop.DBus.NameLost"}));

  // A name someone else holds is not ours to take without queueing.
  GVariant* own = g_dbus_connection_call_sync(peer->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "com.zezovavaro.Taken", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_TRUE(own);
  g_variant_unref(own);
  auto [taken, err3] = conn->RequestName("com.zezovavaro.Taken", NameFlagDoNotQueue);
  ASSERT_NO_ERR(err3);
  EXPECT_EQ(taken, RequestNameReplyExists);
}

TEST_F(BusTest, IncomingCallsAreAnswered) {
  std::string me = conn->Names()[0];
  GError* gerr = nullptr;
  GVariant* r = g_dbus_connection_call_sync(peer->connection(), me.c_str(), "/x", "org.freedesktop.DBus.Peer",
                                            "GetMachineId", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &gerr);
  ASSERT_TRUE(r) << gerr->message;
  const gchar* id = nullptr;
  g_variant_get(r, "(&s)", &id);
  // The machine's id, as the bus itself answers it (not the bus address's GUID).
  EXPECT_EQ(id, MachineID());
  g_variant_unref(r);
  r = g_dbus_connection_call_sync(peer->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.Peer", "GetMachineId", nullptr, G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
  ASSERT_TRUE(r) << gerr->message;
  g_variant_get(r, "(&s)", &id);
  EXPECT_EQ(id, MachineID());
  g_variant_unref(r);

  r = g_dbus_connection_call_sync(peer->connection(), me.c_str(), "/x", "com.zezovavaro.Nothing", "Here", nullptr,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
  ASSERT_FALSE(r);
  gchar* remote = g_dbus_error_get_remote_error(gerr);
  EXPECT_STREQ(remote, "org.freedesktop.DBus.Error.UnknownInterface");
  g_free(remote);
  g_error_free(gerr);
}

TEST_F(BusTest, SignalsFromOtherPeersThroughMatchRules) {
  SignalQueue sigs(10);
  EXPECT_NO_ERR(conn->Signal(sigs));
  auto added = conn->BusObject().AddMatchSignal("com.zezovavaro.Test", "Pinged");
  ASSERT_NO_ERR(added->Err);

  auto pinged = [&](const std::string& text) {
    Signal s;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sigs.recvFor(s, deadline - std::chrono::steady_clock::now()) == ChanStatus::Ok)
      if (s.Name == "com.zezovavaro.Test.Pinged" && s.Body.size() == 1 && s.Body[0].str() == text) return s;
    return Signal{};
  };
  // From the in-process GDBus peer...
  ASSERT_NO_ERR(obj().Call("com.zezovavaro.Test.Emit", 0, Args(std::string("one")))->Err);
  Signal s = pinged("one");
  EXPECT_EQ(s.Sender, peer->uniqueName());
  EXPECT_EQ(s.Path, ObjectPath("/test"));
  // ...and from another process.
  // (gdbus's --address makes a peer connection without Hello; --system greets the bus.)
  std::string cmd = "DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() +
                    "' gdbus emit --system --object-path /cli --signal com.zezovavaro.Test.Pinged \"'two'\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  s = pinged("two");
  EXPECT_EQ(s.Path, ObjectPath("/cli"));

  // Without the rule the bus no longer routes them to us.
  ASSERT_NO_ERR(conn->BusObject().RemoveMatchSignal("com.zezovavaro.Test", "Pinged")->Err);
  ASSERT_NO_ERR(obj().Call("com.zezovavaro.Test.Emit", 0, Args(std::string("three")))->Err);
  // A call after it: its reply comes after any signal the bus would still have sent.
  std::string ignore;
  // Only that its reply has come counts.
  (void)obj().Call("com.zezovavaro.Test.Concat", 0, Args(std::string("x"), int32_t(0)))->Store(ignore);
  Signal none;
  while (sigs.tryRecv(none) == ChanStatus::Ok) EXPECT_NE(none.Name, "com.zezovavaro.Test.Pinged");
}

TEST_F(BusTest, CloseFailsPendingCallsWithTheReadError) {
  CallQueue q(1);
  auto pending = obj().Go("com.zezovavaro.Test.Sleep", 0, q, Args(uint32_t(5000)));
  EXPECT_NO_ERR(conn->Close());
  std::shared_ptr<Call> done;
  ASSERT_EQ(q.recvFor(done, 5s), ChanStatus::Ok);
  EXPECT_TRUE(done->Err);
  EXPECT_NE(done->Err.message(), "dbus: connection closed by user");
  auto after = obj().Call("com.zezovavaro.Test.Concat", 0, Args(std::string("x"), int32_t(0)));
  EXPECT_EQ(after->Err.message(), "dbus: connection closed by user");
  EXPECT_EQ(conn->RequestName("a.b", 4).second.message(), "dbus: connection closed by user");
  conn = nullptr;
}

// On a connection that only makes calls the waiting callers read for one another: the one
// reading completes the others' calls and leaves the socket to them when its own reply
// comes; calls to the connection are still answered, and Close ends a caller's read.
TEST_F(BusTest, CallersReadForOneAnotherAndCloseEndsTheirRead) {
  constexpr int kThreads = 6, kCalls = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string s;
        int32_t n = t * 1000 + i;
        // One thread's calls are slow, so others' replies come while it reads.
        if (t == 0 && i % 30 == 0) obj().Call("com.zezovavaro.Test.Sleep", 0, Args(uint32_t(20)));
        if (obj().Call("com.zezovavaro.Test.Concat", 0, Args(std::string("t"), n))->Store(s) ||
            s != "t:" + std::to_string(n))
          ++wrong;
      }
    });
  }
  std::string me = conn->Names()[0];
  for (int i = 0; i < 5; ++i) {
    GError* gerr = nullptr;
    GVariant* r = g_dbus_connection_call_sync(peer->connection(), me.c_str(), "/x", "org.freedesktop.DBus.Peer",
                                              "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
    ASSERT_TRUE(r) << gerr->message;
    g_variant_unref(r);
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);

  std::shared_ptr<Call> slow;
  std::thread caller([&] { slow = obj().Call("com.zezovavaro.Test.Sleep", 0, Args(uint32_t(5000))); });
  std::this_thread::sleep_for(100ms);  // the caller reads by now
  EXPECT_NO_ERR(conn->Close());
  caller.join();
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->Err);
  conn = nullptr;
}

// CloseAndJoin returns only once every thread the connection started is gone from the
// process: the reading thread, the standby that incoming calls start, and a thread still
// answering a slow call when it is closed.
TEST_F(BusTest, CloseAndJoinLeavesNoThreadBehind) {
  using testbus::tasks;
  using testbus::tasksSettled;
  const size_t before = tasks();
  for (int round = 0; round < 2; ++round) {
    ConnPtr c = connectHello(bus.address());
    ASSERT_TRUE(c);
    std::atomic<bool> answering{false};
    ASSERT_NO_ERR(c->ExportMethodTable({{"Slow", [&answering]() -> Err {
                                         answering = true;
                                         std::this_thread::sleep_for(1s);
                                         return {};
                                       }}},
                                      ObjectPath("/slow"), "com.zezovavaro.Slow"));
    std::string me = c->Names()[0];
    std::thread caller([&] {
      GVariant* r = g_dbus_connection_call_sync(peer->connection(), me.c_str(), "/slow", "com.zezovavaro.Slow",
                                                "Slow", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                nullptr);
      if (r) g_variant_unref(r);
    });
    while (!answering) std::this_thread::sleep_for(1ms);
    EXPECT_GT(tasks(), before + 1);  // the caller, the answering thread, the standby
    EXPECT_NO_ERR(c->CloseAndJoin());
    caller.join();
    EXPECT_EQ(tasksSettled(before), before) << "round " << round;
  }
}

TEST_F(BusTest, EavesdroppingTakesEverything) {
  MessageQueue eaves(10);
  conn->Eavesdrop(eaves);
  CallQueue q(1);
  auto c = obj().Go("com.zezovavaro.Test.Concat", 0, q, Args(std::string("e"), int32_t(1)));
  Message m;
  do {  // the bus's NameAcquired for our unique name may come first
    ASSERT_EQ(eaves.recvFor(m, 5s), ChanStatus::Ok);
  } while (m.Type == TypeSignal);
  EXPECT_EQ(m.Type, TypeMethodReply);
  std::shared_ptr<Call> done;
  EXPECT_EQ(q.recvFor(done, 100ms), ChanStatus::TimedOut);  // the reply never reached the call
  conn->Eavesdrop(MessageQueue());
  std::string s;
  EXPECT_NO_ERR(obj().Call("com.zezovavaro.Test.Concat", 0, Args(std::string("f"), int32_t(2)))->Store(s));
  EXPECT_EQ(s, "f:2");
  c->ContextCancel();
  EXPECT_EQ(q.recv(), c);
  // Closing closes a queue still set.
  conn->Eavesdrop(eaves);
  (void)conn->Close();  // teardown: a failed close does not concern the test
  while (eaves.tryRecv(m) == ChanStatus::Ok) {
  }
  EXPECT_TRUE(eaves.closed());
  conn = nullptr;
}

TEST(SystemBus, SharedOnceGreetedAndOnlyThen) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  // First a server that authenticates but refuses Hello: nothing is stored.
  char tmpl[] = "/tmp/zv-sysbus-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/s";
  UniqueFD listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::thread refuser([&] {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (!testbus::serveAuth(fd)) return;
    transportPtr t = newUnixTransportFromFD(fd);
    auto [hello, err] = t->ReadMessage();
    Message refusal = testbus::FakePeer::error(hello.Serial(), "org.freedesktop.DBus.Error.AccessDenied",
                                               Args(std::string("go away")));
    refusal.SetSerial(1);
    (void)t->SendMessage(refusal);  // the client judges what arrived
    (void)t->ReadMessage();  // until the client hangs up
  });
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  auto [none, err] = SystemBus();
  EXPECT_FALSE(none);
  EXPECT_EQ(err.message(), "go away");
  refuser.join();

  // Then a real bus: concurrent callers share the one connection made.
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  ConnPtr got[4];
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&g] { g = SystemBus().first; });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(got[0]);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->Names()[0].rfind(":1.", 0), 0u);
  (void)got[0]->CloseAndJoin();  // nothing of it left running when the process ends
  EXPECT_EQ(SystemBus().first, got[0]);  // kept, even closed

  std::filesystem::remove_all(dir);
  if (saved)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", keep.c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace dbus1
