// Connections in one step (System, Session, At), the handles that give back what the
// connection holds (OwnName, ExportScoped), a second Auth, and RunUntilSignal; against a
// private dbus-daemon, with GDBus as the independent peer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "dbus1/conn/connect.h"
#include "dbus1/conn/run.h"
#include "dbus1/export/export.h"
#include "dbus1/wire/fd.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/message.h"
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
  std::pair<std::string, Err> Say(const std::string& s) { return {s, Err()}; }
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

// ---- between two peers -----------------------------------------------------------------

// A socketpair: [0] for the server, [1] for the client.
std::pair<UniqueFD, UniqueFD> socketPair() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {UniqueFD(sv[0]), UniqueFD(sv[1])};
}

TEST(Peer, AGDBusClientCallsOurServer) {
  auto [serverEnd, clientEnd] = socketPair();
  std::pair<ConnPtr, Err> server;
  std::thread accept([&, fd = std::move(serverEnd)]() mutable { server = AcceptPeer(std::move(fd)); });
  GError* gerr = nullptr;
  GSocket* sock = g_socket_new_from_fd(clientEnd.release(), &gerr);
  ASSERT_NE(sock, nullptr) << gerr->message;
  GSocketConnection* stream = g_socket_connection_factory_create_connection(sock);
  GDBusConnection* client = g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr,
                                                       G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                                       nullptr, &gerr);
  accept.join();
  ASSERT_NE(client, nullptr) << gerr->message;
  ASSERT_NO_ERR(server.second);
  EXPECT_TRUE(server.first->SupportsUnixFDs());
  Echo echo;
  auto [exported, exportErr] = server.first->ExportScoped(&echo, "/echo", "com.example.Echo");
  ASSERT_NO_ERR(exportErr);
  GVariant* reply = g_dbus_connection_call_sync(client, nullptr, "/echo", "com.example.Echo", "Say",
                                                g_variant_new("(s)", "hi"), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
  ASSERT_NE(reply, nullptr) << gerr->message;
  const char* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  EXPECT_STREQ(text, "hi");
  g_variant_unref(reply);
  g_object_unref(client);
  g_object_unref(stream);
  g_object_unref(sock);
  (void)server.first->Close();
}

TEST(Peer, OurClientCallsOurServerOverASocketPair) {
  auto [serverEnd, clientEnd] = socketPair();
  std::pair<ConnPtr, Err> server;
  std::thread accept([&, fd = std::move(serverEnd)]() mutable { server = AcceptPeer(std::move(fd)); });
  auto [client, err] = OverSocket(std::move(clientEnd), {.hello = false});
  accept.join();
  ASSERT_NO_ERR(err);
  ASSERT_NO_ERR(server.second);
  EXPECT_EQ(client->ServerID(), server.first->ServerID());
  Echo echo;
  auto [exported, exportErr] = server.first->ExportScoped(&echo, "/echo", "com.example.Echo");
  ASSERT_NO_ERR(exportErr);
  std::string out;
  EXPECT_NO_ERR(client->Object("", "/echo").Call("com.example.Echo.Say", 0, Args(std::string("hi")))->Store(out));
  EXPECT_EQ(out, "hi");
  (void)client->Close();
  (void)server.first->Close();
}

std::string hexUid(uid_t uid) { return hexEncode(std::to_string(uid)); }

// The server's side of the exchange, line by line, as a scripted client sees it.
TEST(Peer, TheServerAcceptsOnlyItsOwnUser) {
  const std::string me = hexUid(geteuid()), other = hexUid(geteuid() + 1);
  struct Case {
    const char* name;
    std::vector<std::string> lines;    // sent after the credentials byte, CR LF added
    std::vector<std::string> replies;  // one expected per line sent ("" for none)
    bool accepted;
  } cases[] = {
      {"own user", {"AUTH EXTERNAL " + me, "NEGOTIATE_UNIX_FD", "BEGIN"}, {"OK", "AGREE_UNIX_FD", ""}, true},
      {"user left to the socket", {"AUTH EXTERNAL", "DATA", "BEGIN"}, {"DATA", "OK", ""}, true},
      {"list, then another user, then own", {"AUTH", "AUTH EXTERNAL " + other, "AUTH EXTERNAL " + me, "BEGIN"},
       {"REJECTED EXTERNAL", "REJECTED EXTERNAL", "OK", ""}, true},
      {"another mechanism", {"AUTH DBUS_COOKIE_SHA1 " + me}, {"REJECTED EXTERNAL"}, false},
      {"not hex", {"AUTH EXTERNAL zz"}, {"REJECTED EXTERNAL"}, false},
      {"begin before ok", {"BEGIN"}, {""}, false},
  };
  for (const Case& c : cases) {
    auto [serverEnd, clientEnd] = socketPair();
    std::pair<ConnPtr, Err> server;
    std::thread accept([&, fd = std::move(serverEnd)]() mutable {
      server = AcceptPeer(std::move(fd), {.timeout = std::chrono::seconds(5)});
    });
    ASSERT_EQ(write(clientEnd.get(), "", 1), 1);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      std::string line = c.lines[i] + "\r\n";
      ASSERT_EQ(write(clientEnd.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      if (c.replies[i].empty()) continue;
      char buf[256] = {};
      ssize_t n = read(clientEnd.get(), buf, sizeof buf - 1);
      ASSERT_GT(n, 0) << c.name;
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind(c.replies[i], 0), 0u) << c.name << ": " << buf;
    }
    if (!c.accepted) shutdown(clientEnd.get(), SHUT_RDWR);
    accept.join();
    EXPECT_EQ(!server.second, c.accepted) << c.name << ": " << server.second.message();
    if (server.first) (void)server.first->Close();
  }
}

TEST(Peer, AMessageRightBehindBeginIsNotLost) {
  // BEGIN and the first call in one write, as clients send them: the server's exchange
  // must not read into the call.
  auto [serverEnd, clientEnd] = socketPair();
  std::pair<ConnPtr, Err> server;
  std::thread accept([&, fd = std::move(serverEnd)]() mutable { server = AcceptPeer(std::move(fd)); });
  std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hexUid(geteuid()) + "\r\n";
  ASSERT_EQ(write(clientEnd.get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  char buf[512] = {};
  ASSERT_GT(read(clientEnd.get(), buf, sizeof buf), 0);
  ASSERT_EQ(std::string(buf).rfind("OK ", 0), 0u) << buf;
  Message ping;
  ping.Type = TypeMethodCall;
  ping.SetSerial(7);
  setHeaderPath(ping, ObjectPath("/"));
  setHeaderText(ping, FieldInterface, "org.freedesktop.DBus.Peer");
  setHeaderText(ping, FieldMember, "Ping");
  std::string bytes = "BEGIN\r\n";
  StringSink sink(bytes);
  ASSERT_NO_ERR(ping.EncodeTo(sink, ByteOrder::Little));
  ASSERT_EQ(write(clientEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  accept.join();
  ASSERT_NO_ERR(server.second);
  // The answer: a method return (type 2) to serial 7; a lost call fails here, not hangs.
  timeval bound{10, 0};
  setsockopt(clientEnd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ssize_t n = read(clientEnd.get(), buf, sizeof buf);
  ASSERT_GE(n, 16);
  EXPECT_EQ(buf[1], 2);
  (void)server.first->Close();
}

TEST(Peer, APeerOfAnotherUserIsRejected) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  auto [serverEnd, clientEnd] = socketPair();
  pid_t child = fork();
  if (child == 0) {
    // nobody, naming itself truthfully: its socket says so too.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hexEncode("65534") + "\r\n";
    if (write(clientEnd.get(), hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) _exit(3);
    char buf[64] = {};
    ssize_t n = read(clientEnd.get(), buf, sizeof buf - 1);
    _exit(n > 0 && std::string(buf).rfind("REJECTED", 0) == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  clientEnd = UniqueFD();
  std::pair<ConnPtr, Err> server = AcceptPeer(std::move(serverEnd), {.timeout = std::chrono::seconds(5)});
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(server.second);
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
