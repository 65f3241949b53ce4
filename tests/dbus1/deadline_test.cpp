// A peer that stalls at each step a client takes to get going: every step given a deadline
// fails with a TimeoutError once it has passed, without the library's timer thread, and the
// connection goes on working where the protocol allows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dbus1/base/deadline.h"
#include "dbus1/conn/conn.h"
#include "err_checks.h"
#include "fake_peer.h"
#include "proc_counts.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::FakePeer;

// The step a TimeoutError names, or what the error was instead.
std::string timedOutStep(const Err& e) {
  if (const auto* t = e.as<TimeoutError>()) return t->step;
  return e ? "not a timeout: " + e.message() : "no error";
}

// A listening socket that never accepts (backlog 0: the kernel queues one connection).
class StalledListener {
 public:
  StalledListener() {
    dir_ = std::filesystem::temp_directory_path() / ("zv-stall-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "bus").string();
    fd_ = UniqueFD(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd_.get(), 0) == 0;
  }
  ~StalledListener() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  UniqueFD fd_;
  bool ok_ = false;
};

// Connecting to a server that accepts nothing: the first connections the kernel queues
// for it are answered by nobody (authentication times out), then connect itself waits
// for room in the backlog and times out.
TEST(Deadline, AServerThatNeverAcceptsTimesOutConnectOrAuthentication) {
  StalledListener server;
  ASSERT_TRUE(server.ok());
  std::vector<std::string> steps;
  std::vector<ConnPtr> held;  // keep the queued ones queued
  for (int i = 0; i < 4 && (steps.empty() || steps.back() != "connect"); ++i) {
    auto [t, err] = getTransport(server.address(), DeadlineIn(200ms));
    if (err) {
      steps.push_back(timedOutStep(err));
      continue;
    }
    ConnPtr c = newConn(std::move(t)).first;
    steps.push_back(timedOutStep(c->Auth(nullptr, DeadlineIn(200ms))));
    held.push_back(c);
  }
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "connect") << ::testing::PrintToString(steps);
  for (size_t i = 0; i + 1 < steps.size(); ++i) EXPECT_EQ(steps[i], "authentication");
  for (auto& c : held) (void)c->CloseAndJoin();  // teardown
  // ConnectUntil reports the same, with nothing left behind.
  EXPECT_EQ(timedOutStep(ConnectUntil(server.address(), DeadlineIn(200ms)).second), "connect");
}

// Each later step against a far end that goes silent there. The timer thread would stay
// for the life of the process: after the connection is closed and joined, only the test's
// own thread is left.
TEST(Deadline, APeerThatStallsAtEachStep) {
  struct Case {
    const char* step;  // what the TimeoutError names
    std::function<Err(FakePeer&)> run;
  };
  const Case cases[] = {
      {"authentication", [](FakePeer& p) { return p.conn->Auth(nullptr, DeadlineIn(200ms)); }},
      {"Hello",
       [](FakePeer& p) {
         if (!p.authenticate()) return Err::plain("authentication failed");
         return p.conn->Hello(DeadlineIn(200ms));
       }},
      {"AddMatch",
       [](FakePeer& p) {
         if (!p.greet()) return Err::plain("Hello failed");
         MatchRule rule{"com.example.Service", "/x", "com.example.Service", "Changed", {}};
         return p.conn->Subscribe(rule, SignalQueue(1), DeadlineIn(200ms)).second;
       }},
      {"Get",
       [](FakePeer& p) {
         if (!p.greet()) return Err::plain("Hello failed");
         return p.conn->Object("com.example.Service", ObjectPath("/x")).GetProperty("com.example.Service.State", DeadlineIn(200ms)).second;
       }},
      {"Claim",
       [](FakePeer& p) {
         if (!p.greet()) return Err::plain("Hello failed");
         auto o = p.conn->Object("com.example.Service", ObjectPath("/x"));
         return o.CallUntil(DeadlineIn(200ms), "com.example.Service.Claim", 0, Args(std::string("alice"), true))->Err;
       }},
  };
  for (const Case& c : cases) {
    {
      FakePeer p;
      EXPECT_EQ(timedOutStep(c.run(p)), c.step);
      (void)p.conn->CloseAndJoin();  // teardown
    }
    EXPECT_EQ(testbus::tasksSettled(1), 1u) << c.step << ": a thread was left behind";
  }
}

// A call given up on is no longer pending: its late reply is dropped, and the next call
// gets its own reply.
TEST(Deadline, ALateReplyIsDroppedAndTheConnectionGoesOn) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  auto o = p.conn->Object("com.example.Service", ObjectPath("/x"));
  auto late = o.CallUntil(DeadlineIn(100ms), "com.example.Service.Slow", 0);
  EXPECT_EQ(timedOutStep(late->Err), "Slow");
  Message slow = p.read();
  p.send(FakePeer::reply(slow.Serial(), Args(std::string("too late"))));
  std::string answer;
  std::thread t([&] {
    Message quick = p.read();
    p.send(FakePeer::reply(quick.Serial(), Args(std::string("in time"))));
  });
  ASSERT_NO_ERR(o.CallUntil(DeadlineIn(5s), "com.example.Service.Quick", 0)->Store(answer));
  t.join();
  EXPECT_EQ(answer, "in time");
  EXPECT_TRUE(late->Body.empty());
}

}  // namespace
}  // namespace dbus1
