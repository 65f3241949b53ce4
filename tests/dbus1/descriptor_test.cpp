// Who owns a received descriptor: the message holds it, a UniqueFD destination gets one of
// its own, and everything else closes it: calls the library answers itself, errors for
// unknown objects or bad arguments, signals nobody takes, replies nobody waits for.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "dbus1/export/export.h"
#include "dbus1/wire/fd.h"
#include "dbus1/wire/headers.h"
#include "err_checks.h"
#include "fake_peer.h"
#include "proc_counts.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::FakePeer;
using testbus::openFDs;
using testbus::settlesAt;

// The read end of a pipe that holds `text`.
UniqueFD pipeHolding(const std::string& text) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  return UniqueFD(p[0]);
}

std::string readAll(int fd) {
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(Descriptors, EveryMessageNobodyTakesClosesItsOwn) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  std::vector<UniqueFD> kept;
  std::mutex keptMu;
  ASSERT_NO_ERR(p.conn->ExportMethodTable(
      {{"Take", [&](UniqueFD fd) -> Err {
          std::lock_guard lk(keptMu);
          kept.push_back(std::move(fd));
          return {};
        }},
       {"Text", [](std::string) -> Err { return {}; }}},
      "/obj", "x.y"));
  UniqueFD fd = pipeHolding("data");
  const int before = openFDs();

  // Each round: a Ping the library answers, a call to an unknown interface, a call with
  // more arguments than the method takes, a signal nobody subscribed to, a reply nobody waits
  // for, each carrying a descriptor.
  const int rounds = 400;
  for (int i = 0; i < rounds; ++i) {
    p.send(FakePeer::call(":1.42", "org.freedesktop.DBus.Peer", "Ping", Args(UnixFD{fd.get()})));
    p.send(FakePeer::call(":1.42", "no.such.Iface", "M", Args(UnixFD{fd.get()})));
    p.send(FakePeer::call(":1.42", "x.y", "Text", Args(UnixFD{fd.get()}, UnixFD{fd.get()})));
    p.send(FakePeer::signal(":1.9", "a.b", "S", Args(UnixFD{fd.get()})));
    p.send(FakePeer::reply(100000 + i, Args(UnixFD{fd.get()})));
    // Calls that came together may be answered on several threads: any order.
    std::multiset<std::string> answers;
    for (int k = 0; k < 3; ++k) answers.insert(headerText(p.read(), FieldErrorName));
    EXPECT_EQ(answers, (std::multiset<std::string>{"", "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "org.freedesktop.DBus.Error.UnknownInterface"}));
  }
  p.send(FakePeer::call(":1.42", "org.freedesktop.DBus.Peer", "Ping"));
  EXPECT_EQ(p.read().Type, TypeMethodReply);  // everything before it was read and routed
  EXPECT_TRUE(settlesAt(before)) << openFDs() << " open, " << before << " before";

  // A handler that takes a UniqueFD owns a descriptor of its own, open after the message
  // has gone and closed when the handler lets go of it.
  for (int i = 0; i < 3; ++i) p.send(FakePeer::call(":1.42", "x.y", "Take", Args(UnixFD{fd.get()})));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.read().Type, TypeMethodReply);
  EXPECT_TRUE(settlesAt(before + 3));
  {
    std::lock_guard lk(keptMu);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(readAll(kept[0].get()), "data");
    kept.clear();
  }
  EXPECT_EQ(openFDs(), before);
}

TEST(Descriptors, RepliesAndSignalsHoldTheirsWhileHeld) {
  FakePeer p;
  ASSERT_TRUE(p.greet());
  SignalQueue sigs(4);
  EXPECT_NO_ERR(p.conn->Signal(sigs));
  UniqueFD fd = pipeHolding("reply");
  const int before = openFDs();

  auto call = p.conn->Object("x.y", ObjectPath("/o")).Go("x.y.Open", 0, {});
  p.send(FakePeer::reply(p.read().Serial(), Args(UnixFD{fd.get()})));
  ASSERT_EQ(call->Done.recv(), call);
  ASSERT_NO_ERR(call->Err);
  ASSERT_TRUE(call->FDs);
  UnixFD number;
  ASSERT_NO_ERR(call->Store(number));
  EXPECT_TRUE(isOpen(number.fd));  // a number, valid while the call is held
  UniqueFD own;
  ASSERT_NO_ERR(call->Store(own));
  EXPECT_NE(own.get(), number.fd);
  call.reset();
  // Only the UniqueFD's own descriptor is left once the reading thread, which completed the
  // call, has let go of it too.
  EXPECT_TRUE(settlesAt(before + 1)) << openFDs() << " open, " << before << " before";
  EXPECT_EQ(readAll(own.get()), "reply");
  own.reset();
  EXPECT_EQ(openFDs(), before);

  p.send(FakePeer::signal(":1.9", "a.b", "WithFd", Args(UnixFD{fd.get()})));
  Signal s;
  ASSERT_EQ(sigs.recvFor(s, 5s), ChanStatus::Ok);
  ASSERT_EQ(s.Body.size(), 1u);
  EXPECT_TRUE(isOpen(static_cast<int>(s.Body[0].int64())));
  s = Signal();
  EXPECT_TRUE(settlesAt(before));
}

}  // namespace
}  // namespace dbus1
