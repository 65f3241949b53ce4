// Subscriptions bound to their sender, on a private dbus-daemon: what reaches a
// subscription's queue, as the bus routes the signals of several peers to it.
#include "dbus1/conn/subscription.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/conn/conn.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/signature.h"
#include "err_checks.h"

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::connectHello;
using testbus::PrivateBus;

constexpr char kService[] = "com.zezovavaro.Watched";
constexpr char kPath[] = "/watched";
constexpr char kIface[] = "com.zezovavaro.Watched";

std::string uniqueName(const ConnPtr& c) { return c->Names().front(); }

// A Status signal with one text, broadcast (no destination) or sent to `dest` alone.
Err sendStatus(const ConnPtr& from, const std::string& text, const std::string& dest = "") {
  Message m;
  m.Type = TypeSignal;
  setHeaderPath(m, ObjectPath(kPath));
  setHeaderText(m, FieldInterface, kIface);
  setHeaderText(m, FieldMember, "Status");
  if (!dest.empty()) setHeaderText(m, FieldDestination, dest);
  setHeaderSignature(m, Signature::Unchecked("s"));
  m.Body = Args(text);
  return from->Send(m)->Err;
}

// The texts of the Status signals in the queue until each of `awaited` has come (5 s at
// most; peers' signals may come in any order between them).
std::vector<std::string> statusesUntil(const SignalQueue& q, std::set<std::string> awaited) {
  std::vector<std::string> seen;
  auto until = std::chrono::steady_clock::now() + 5s;
  Signal s;
  while (!awaited.empty() && q.recvFor(s, until - std::chrono::steady_clock::now()) == ChanStatus::Ok) {
    if (s.Name != std::string(kIface) + ".Status" || s.Body.size() != 1) continue;
    seen.push_back(s.Body[0].str());
    awaited.erase(seen.back());
  }
  return seen;
}

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    subscriber = connectHello(bus.address());
    owner = connectHello(bus.address());
    other = connectHello(bus.address());
    ASSERT_TRUE(subscriber && owner && other);
    ASSERT_EQ(MUST(owner->RequestName(kService, NameFlagDoNotQueue)), RequestNameReplyPrimaryOwner);
    // Every signal the bus delivers to the subscriber's connection also goes to this
    // catch-all, with a rule of its own for the interface: it shows what reached the
    // connection, against what reached the subscription.
    EXPECT_NO_ERR(subscriber->Signal(witness));
    MatchRule all{"", "", kIface, "", {}};
    ASSERT_NO_ERR(subscriber->BusObject().Call("org.freedesktop.DBus.AddMatch", 0, Args(all.String()))->Err);
  }
  void TearDown() override {
    for (auto* c : {&subscriber, &owner, &other})
      if (*c) (void)(*c)->Close();  // teardown: a failed close does not concern the test
  }

  PrivateBus bus;
  ConnPtr subscriber, owner, other;
  SignalQueue witness{64};
  const MatchRule rule{kService, kPath, kIface, "Status", {}};
};

TEST_F(SubscriptionTest, OnlyTheOwnersSignalsReachTheQueue) {
  auto [sub, err] = subscriber->Subscribe(rule, SignalQueue(16), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(sub.Owner(), uniqueName(owner));
  // Another peer, unicast (the bus delivers it whatever the rules) and broadcast (the
  // witness's rule has the bus deliver it), then the owner.
  ASSERT_NO_ERR(sendStatus(other, "forged unicast", uniqueName(subscriber)));
  ASSERT_NO_ERR(sendStatus(other, "forged broadcast"));
  ASSERT_NO_ERR(sendStatus(owner, "real"));
  EXPECT_EQ(statusesUntil(witness, {"forged unicast", "forged broadcast", "real"}).size(), 3u)
      << "the bus delivered all three to the connection";
  EXPECT_EQ(statusesUntil(sub.Signals(), {"real"}), std::vector<std::string>{"real"});
  EXPECT_FALSE(sub.OwnerLost().Fired());
}

TEST_F(SubscriptionTest, ANewOwnerReplacesTheOld) {
  auto [sub, err] = subscriber->Subscribe(rule, SignalQueue(16), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  ASSERT_EQ(MUST(owner->ReleaseName(kService)), ReleaseNameReplyReleased);
  ASSERT_EQ(MUST(other->RequestName(kService, NameFlagDoNotQueue)), RequestNameReplyPrimaryOwner);
  // The old owner goes on sending, to the subscriber and to all; the new one sends once.
  ASSERT_NO_ERR(sendStatus(owner, "old unicast", uniqueName(subscriber)));
  ASSERT_NO_ERR(sendStatus(owner, "old broadcast"));
  ASSERT_NO_ERR(sendStatus(other, "new"));
  statusesUntil(witness, {"old unicast", "old broadcast", "new"});  // all reached the connection
  EXPECT_EQ(statusesUntil(sub.Signals(), {"new"}), std::vector<std::string>{"new"});
  EXPECT_TRUE(sub.OwnerLost().Fired());
  EXPECT_EQ(sub.Owner(), uniqueName(other));
}

TEST_F(SubscriptionTest, TheOwnersLeavingFiresOwnerLost) {
  auto [sub, err] = subscriber->Subscribe(rule, SignalQueue(16), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  ASSERT_NO_ERR(sendStatus(owner, "last words"));
  (void)owner->Close();  // the bus sees it gone
  std::optional<Signal> s;
  std::optional<std::monostate> gone;
  // The owner's signal comes before its leaving, and the Select takes the queue first.
  auto r = SelectFor({sub.Signals().Recv(s), sub.OwnerLost().Done().Recv(gone)}, 5s);
  ASSERT_EQ(r.index, 0);
  EXPECT_EQ(s->Body[0].str(), "last words");
  r = SelectFor({sub.Signals().Recv(s), sub.OwnerLost().Done().Recv(gone)}, 5s);
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(sub.Owner(), "");
}

TEST_F(SubscriptionTest, ANameWithoutOwnerYetIsFollowedFromItsFirstOwner) {
  ASSERT_EQ(MUST(owner->ReleaseName(kService)), ReleaseNameReplyReleased);
  auto [sub, err] = subscriber->Subscribe(rule, SignalQueue(16), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  EXPECT_EQ(sub.Owner(), "");
  ASSERT_NO_ERR(sendStatus(other, "before"));  // nobody owns the name: nobody counts
  ASSERT_EQ(MUST(other->RequestName(kService, NameFlagDoNotQueue)), RequestNameReplyPrimaryOwner);
  ASSERT_NO_ERR(sendStatus(other, "after"));
  EXPECT_EQ(statusesUntil(sub.Signals(), {"after"}), std::vector<std::string>{"after"});
  EXPECT_FALSE(sub.OwnerLost().Fired());
}

TEST_F(SubscriptionTest, ACancelledSubscriptionGetsNothingMore) {
  SignalQueue q(16);
  auto [sub, err] = subscriber->Subscribe(rule, q, DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  sub.Cancel();
  EXPECT_FALSE(sub);
  ASSERT_NO_ERR(sendStatus(owner, "after cancel", uniqueName(subscriber)));
  statusesUntil(witness, {"after cancel"});
  Signal s;
  EXPECT_EQ(q.tryRecv(s), ChanStatus::WouldBlock);
}

TEST_F(SubscriptionTest, ClosingTheConnectionClosesTheQueue) {
  auto [sub, err] = subscriber->Subscribe(rule, SignalQueue(16), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  (void)subscriber->Close();
  EXPECT_FALSE(sub.Signals().recv());
}

TEST_F(SubscriptionTest, RulesThatCannotBeSubscribed) {
  EXPECT_EQ(subscriber->Subscribe(MatchRule{"bad name", "", "", "", {}}, SignalQueue(1)).second.message(),
            "dbus: invalid sender in match rule: bad name");
  EXPECT_EQ(subscriber->Subscribe(rule, SignalQueue()).second.message(), "dbus: subscribing without a queue");
}

// ---- another local user's forged signals, on a bus with the packaged policy -----------------

constexpr char kDevice[] = "com.zezovavaro.fprint.zv4471";
constexpr char kDevicePath[] = "/com/zezovavaro/fprint/zv4471";

// Whether the test can act as another local user: root, runuser, dbus-send, and "nobody".
bool otherUserAvailable() {
  return ::geteuid() == 0 && std::system("command -v runuser >/dev/null && command -v dbus-send >/dev/null && "
                                         "id nobody >/dev/null 2>&1") == 0;
}

// The last text of a VerifyStatus signal's body (s i s), or "" for any other signal.
std::string statusText(const Signal& s) {
  if (s.Name != std::string(kDevice) + ".VerifyStatus" || s.Body.size() != 3) return {};
  return s.Body[2].str();
}

// The VerifyStatus texts in the queue until each of `awaited` has come (5 s at most).
std::vector<std::string> verifyStatusesUntil(const SignalQueue& q, std::set<std::string> awaited) {
  std::vector<std::string> seen;
  auto until = std::chrono::steady_clock::now() + 5s;
  Signal s;
  while (!awaited.empty() && q.recvFor(s, until - std::chrono::steady_clock::now()) == ChanStatus::Ok) {
    std::string text = statusText(s);
    if (s.Name == "org.freedesktop.DBus.NameOwnerChanged" && s.Sender != kBusName) text = "forged owner change";
    if (text.empty()) continue;
    seen.push_back(text);
    awaited.erase(text);
  }
  return seen;
}

class ForgedSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!otherUserAvailable()) GTEST_SKIP() << "needs root, runuser, dbus-send and the user nobody";
    ASSERT_TRUE(bus.ok());
    subscriber = connectHello(bus.address());
    owner = connectHello(bus.address());
    ASSERT_TRUE(subscriber && owner);
    // The packaged policy lets root own the service's name.
    ASSERT_EQ(MUST(owner->RequestName(kDevice, NameFlagDoNotQueue)), RequestNameReplyPrimaryOwner);
    EXPECT_NO_ERR(subscriber->Signal(witness));  // what reached the connection at all
    ASSERT_NO_ERR(subscriber->BusObject().Call("org.freedesktop.DBus.AddMatch", 0, Args(std::string("type='signal'")))->Err);
  }
  void TearDown() override {
    for (auto* c : {&subscriber, &owner})
      if (*c) (void)(*c)->Close();  // teardown: a failed close does not concern the test
  }

  // dbus-send as nobody (the system bus's default policy lets anyone send a signal).
  void sendAsNobody(const std::string& args) {
    std::string cmd = "runuser -u nobody -- env DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() +
                      "' dbus-send --system --type=signal " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void forgeStatus(const std::string& text, bool unicast) {
    sendAsNobody((unicast ? "--dest=" + uniqueName(subscriber) + " " : std::string()) + kDevicePath + " " + kDevice +
                 ".VerifyStatus string:alice int32:0 string:'" + text + "'");
  }
  Err emitStatus(const ConnPtr& from, const std::string& text) {
    return from->Emit(ObjectPath(kDevicePath), std::string(kDevice) + ".VerifyStatus",
                      Args(std::string("alice"), int32_t(0), text));
  }

  PrivateBus bus{PrivateBus::Options{{"EXTERNAL"}, false, false, {}, ZV_SYSTEM_BUS_CONF}};
  ConnPtr subscriber, owner;
  SignalQueue witness{64};
  const MatchRule rule{kDevice, kDevicePath, kDevice, "VerifyStatus", {}};
};

TEST_F(ForgedSignalTest, AnotherUsersStatusesReachNoQueue) {
  auto [sub, err] = subscriber->Subscribe(rule, SignalQueue(16), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  forgeStatus("forged unicast", true);
  forgeStatus("forged broadcast", false);
  ASSERT_NO_ERR(emitStatus(owner, "real"));
  EXPECT_EQ(verifyStatusesUntil(witness, {"forged unicast", "forged broadcast", "real"}).size(), 3u)
      << "the bus delivered them all to the connection";
  EXPECT_EQ(verifyStatusesUntil(sub.Signals(), {"real"}), std::vector<std::string>{"real"});
}

TEST_F(ForgedSignalTest, AForgedOwnerChangeIsNotBelieved) {
  auto [sub, err] = subscriber->Subscribe(rule, SignalQueue(16), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  const std::string realOwner = sub.Owner();
  ASSERT_EQ(realOwner, uniqueName(owner));
  // "The service's name now belongs to nobody's connection", unicast to the subscriber,
  // then a status from that connection: had the change been believed, it would count.
  sendAsNobody("--dest=" + uniqueName(subscriber) +
               " /org/freedesktop/DBus org.freedesktop.DBus.NameOwnerChanged string:" + kDevice + " string:" +
               realOwner + " string:");
  forgeStatus("after the forged change", true);
  ASSERT_NO_ERR(emitStatus(owner, "real"));
  verifyStatusesUntil(witness, {"forged owner change", "after the forged change", "real"});
  EXPECT_EQ(verifyStatusesUntil(sub.Signals(), {"real"}), std::vector<std::string>{"real"});
  EXPECT_FALSE(sub.OwnerLost().Fired());
  EXPECT_EQ(sub.Owner(), realOwner);
}

TEST_F(ForgedSignalTest, TheOldOwnersStatusesAreDroppedAfterTheChange) {
  auto [sub, err] = subscriber->Subscribe(rule, SignalQueue(16), DeadlineIn(5s));
  ASSERT_NO_ERR(err);
  ConnPtr next = connectHello(bus.address());
  ASSERT_TRUE(next);
  ASSERT_EQ(MUST(owner->ReleaseName(kDevice)), ReleaseNameReplyReleased);
  ASSERT_EQ(MUST(next->RequestName(kDevice, NameFlagDoNotQueue)), RequestNameReplyPrimaryOwner);
  ASSERT_NO_ERR(emitStatus(owner, "stale"));
  ASSERT_NO_ERR(emitStatus(next, "current"));
  verifyStatusesUntil(witness, {"stale", "current"});
  EXPECT_EQ(verifyStatusesUntil(sub.Signals(), {"current"}), std::vector<std::string>{"current"});
  EXPECT_TRUE(sub.OwnerLost().Fired());
  (void)next->Close();  // teardown
}

}  // namespace
}  // namespace dbus1
