// Connections in one step (System, Session, At), the handles that give back what the
// connection holds (OwnName, ExportScoped), a second Auth, and RunUntilSignal; against a
// private dbus-daemon, with GDBus as the independent peer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "bus_fixture.h"
#include "dbus1/conn/connect.h"
#include "dbus1/conn/run.h"
#include "dbus1/export/export.h"
#include "dbus1/wire/fd.h"
#include "err_checks.h"
#include "gdbus_client.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::GdbusClient;
using testbus::PrivateBus;

// An environment variable set while the guard lives (unset for an empty value).
class EnvSet {
 public:
  EnvSet(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    had_ = getenv(name) != nullptr;
    if (value.empty()) unsetenv(name); else setenv(name, value.c_str(), 1);
  }
  ~EnvSet() {
    if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

bool greeted(const ConnPtr& c) { return c && !c->Names().empty() && c->Names()[0].rfind(':', 0) == 0; }

// Whether the bus says `name` has an owner, asked by GDBus.
bool hasOwner(GdbusClient& peer, const std::string& name) {
  auto r = peer.callSync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", name.c_str()));
  EXPECT_TRUE(r.ok()) << r.errorText;
  gboolean has = false;
  if (r.ok()) g_variant_get(r.value.get(), "(b)", &has);
  return has;
}

// A round trip to the bus: what this connection sent before has been handled.
void sync(const ConnPtr& c) { ASSERT_NO_ERR(c->BusObject().Call("org.freedesktop.DBus.Peer.Ping", 0)->Err); }

class OneStep : public ::testing::Test {
 protected:
  PrivateBus bus;
  void SetUp() override { ASSERT_TRUE(bus.ok()); }
};

TEST_F(OneStep, EachEntryGivesAGreetedConnection) {
  EnvSet session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  EnvSet system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  for (auto [what, result] : {std::pair{"At", At(bus.address())}, std::pair{"Session", Session()},
                              std::pair{"System", System({.timeout = 10s})}}) {
    auto& [conn, err] = result;
    ASSERT_NO_ERR(err) << what;
    EXPECT_TRUE(greeted(conn)) << what;
    EXPECT_EQ(conn->ServerID().size(), 32u) << what;
    (void)conn->Close();  // teardown
  }
}

TEST_F(OneStep, WithoutHelloTheConnectionIsAuthenticatedButHasNoName) {
  auto [conn, err] = At(bus.address(), {.hello = false});
  ASSERT_NO_ERR(err);
  EXPECT_EQ(conn->Names(), std::vector<std::string>{""});
  // The bus answers nothing but Hello before Hello: it drops the connection.
  EXPECT_EQ(conn->ServerID().size(), 32u);
  (void)conn->Close();
}

TEST_F(OneStep, FailuresAreTheFailedStepsErrors) {
  EnvSet noSession("DBUS_SESSION_BUS_ADDRESS", "");
  EXPECT_TRUE(Session().second);
  EXPECT_TRUE(At("unix:path=/nonexistent/socket").second);
  // A mechanism the bus does not offer.
  AuthList cookieOnly{AuthCookieSha1(std::to_string(getuid()), "/nonexistent")};
  auto [c, err] = At(bus.address(), {.auth = cookieOnly});
  EXPECT_TRUE(err);
  EXPECT_EQ(c, nullptr);
}

TEST_F(OneStep, AServerThatNeverAnswersEndsInATimeout) {
  // A socket that takes connections (the kernel's backlog) and never says a word.
  std::string path = bus.dir() + "/silent";
  UniqueFD l(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(l.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(l.get(), 4), 0);
  auto [c, err] = At("unix:path=" + path, {.timeout = 200ms});
  ASSERT_TRUE(err);
  EXPECT_NE(err.as<TimeoutError>(), nullptr) << err.message();
}

TEST_F(OneStep, ASecondAuthIsAnErrorAndTheConnectionGoesOn) {
  auto [conn, err] = At(bus.address());
  ASSERT_NO_ERR(err);
  Err again = conn->Auth();
  ASSERT_TRUE(again);
  EXPECT_NE(again.as<ConnStateError>(), nullptr) << again.message();
  sync(conn);
  // Also after a failed first one: the exchange is not run again on a stream in any state.
  auto [raw, dialErr] = Dial(bus.address());
  ASSERT_NO_ERR(dialErr);
  AuthList none{AuthCookieSha1(std::to_string(getuid()), "/nonexistent")};
  EXPECT_TRUE(raw->Auth(&none));
  Err second = raw->Auth();
  EXPECT_NE(second.as<ConnStateError>(), nullptr) << second.message();
  (void)raw->Close();
  (void)conn->Close();
}

TEST_F(OneStep, AnOwnedNameIsHeldWhileItsHandleLives) {
  GdbusClient peer(bus.address());
  ASSERT_TRUE(peer.ok());
  auto [a, errA] = At(bus.address());
  auto [b, errB] = At(bus.address());
  ASSERT_NO_ERR(errA);
  ASSERT_NO_ERR(errB);
  const BusName name = "com.example.Held";
  {
    auto [held, err] = a->OwnName(name);
    ASSERT_NO_ERR(err);
    EXPECT_EQ(held.Reply(), RequestNameReplyPrimaryOwner);
    EXPECT_EQ(held.Name(), name);
    EXPECT_TRUE(hasOwner(peer, "com.example.Held"));

    // Taken: by another connection, by this one (a second handle would release the first's).
    auto [other, takenErr] = b->OwnName(name);
    ASSERT_TRUE(takenErr);
    ASSERT_NE(takenErr.as<NameTakenError>(), nullptr);
    EXPECT_FALSE(takenErr.as<NameTakenError>()->byUs);
    EXPECT_FALSE(other);
    auto [twice, twiceErr] = a->OwnName(name);
    ASSERT_NE(twiceErr.as<NameTakenError>(), nullptr);
    EXPECT_TRUE(twiceErr.as<NameTakenError>()->byUs);

    // Queued behind the owner: the name passes on when the owner's handle goes.
    auto [queued, queueErr] = b->OwnName(name, 0);
    ASSERT_NO_ERR(queueErr);
    EXPECT_EQ(queued.Reply(), RequestNameReplyInQueue);
    held.Release();
    EXPECT_FALSE(held);
    sync(a);
    auto owner = peer.callSync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", g_variant_new("(s)", "com.example.Held"));
    ASSERT_TRUE(owner.ok()) << owner.errorText;
    const char* unique = nullptr;
    g_variant_get(owner.value.get(), "(&s)", &unique);
    EXPECT_EQ(unique, b->Names()[0]);
  }
  sync(b);
  EXPECT_FALSE(hasOwner(peer, "com.example.Held"));
  // A handle that outlives its connection has nothing to give back.
  auto [late, lateErr] = a->OwnName("com.example.Late");
  ASSERT_NO_ERR(lateErr);
  (void)a->Close();
  a.reset();
  late.Release();
  (void)b->Close();
}

struct Echo {
  std::pair<std::string, ErrorPtr> Say(const std::string& s) { return {s, nullptr}; }
  static Methods<Echo> dbusMethods() { return {{"Say", &Echo::Say}}; }
};

TEST_F(OneStep, AScopedExportIsRemovedWithItsHandle) {
  GdbusClient peer(bus.address());
  ASSERT_TRUE(peer.ok());
  auto [conn, err] = At(bus.address());
  ASSERT_NO_ERR(err);
  Echo echo;
  const std::string dest = conn->Names()[0];
  auto say = [&] {
    return peer.callSync(dest, "/echo", "com.example.Echo", "Say", g_variant_new("(s)", "hi"));
  };
  {
    auto [exported, exportErr] = conn->ExportScoped(&echo, "/echo", "com.example.Echo");
    ASSERT_NO_ERR(exportErr);
    auto r = say();
    EXPECT_TRUE(r.ok()) << r.errorText;
    // Moving the handle moves what it holds.
    ExportHandle moved = std::move(exported);
    EXPECT_TRUE(say().ok());
  }
  auto r = say();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.errorName.rfind("org.freedesktop.DBus.Error.Unknown", 0), 0u) << r.errorName;
  // An invalid path is the export's error, and no handle.
  auto [none, badPath] = conn->ExportScoped(&echo, ObjectPath("echo"), "com.example.Echo");
  EXPECT_TRUE(badPath);
  EXPECT_FALSE(none);
  (void)conn->Close();
}

// ---- running until a signal ------------------------------------------------------------

sigset_t currentMask() {
  sigset_t s;
  pthread_sigmask(SIG_SETMASK, nullptr, &s);
  return s;
}

bool sameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < SIGRTMIN; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

TEST_F(OneStep, RunUntilSignalEndsOnEachStopSignalAndRestoresTheMask) {
  auto [conn, err] = At(bus.address());
  ASSERT_NO_ERR(err);
  const sigset_t before = currentMask();
  for (int sig : {SIGTERM, SIGINT}) {
    pthread_t self = pthread_self();
    // To this thread: the one that waits (a process-wide signal could go to the sender).
    std::thread sender([self, sig] {
      std::this_thread::sleep_for(50ms);
      pthread_kill(self, sig);
    });
    EXPECT_NO_ERR(RunUntilSignal(*conn)) << sig;
    sender.join();
    EXPECT_TRUE(sameMask(before, currentMask()));
  }
  // Another signal does not end the run; the stop does, with its number 0.
  OneShot stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(50ms);
    stop.Fire();
  });
  auto [sig, waitErr] = WaitForSignal(stop);
  stopper.join();
  EXPECT_NO_ERR(waitErr);
  EXPECT_EQ(sig, 0);
  (void)conn->Close();
}

TEST_F(OneStep, RunUntilSignalEndsWhenTheConnectionEnds) {
  {
    auto [conn, err] = At(bus.address());
    ASSERT_NO_ERR(err);
    std::thread closer([c = conn] {
      std::this_thread::sleep_for(50ms);
      (void)c->Close();
    });
    Err end = RunUntilSignal(*conn);
    closer.join();
    EXPECT_NE(end.as<ConnStateError>(), nullptr) << end.message();
  }
  // The bus going away: the read error that ended the connection.
  auto lost = std::make_unique<PrivateBus>();
  ASSERT_TRUE(lost->ok());
  auto [conn, err] = At(lost->address());
  ASSERT_NO_ERR(err);
  std::thread killer([&lost] { lost.reset(); });
  Err end = RunUntilSignal(*conn);
  killer.join();
  EXPECT_TRUE(end);
  EXPECT_EQ(end.as<ConnStateError>(), nullptr) << end.message();
}

}  // namespace
}  // namespace dbus1
