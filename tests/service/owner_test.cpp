// A claim ends with its owner: the owner watch the device object is given says the owner
// has left, and the claim is released with its capture stopped. The watch over the real bus
// is tested end to end (tests/e2e/test_owner.py); here a fake one tells the departure.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "device.h"
#include "err_checks.h"
#include "owner_watch.h"
#include "service_support.h"

namespace zvtest {
namespace {

// Records what it is asked to watch; leave() says the watched owner has gone, on a thread
// of its own as the bus watch does.
class FakeWatch : public zv::OwnerWatch {
 public:
  dbus1::Err Watch(const std::string& owner, std::function<void()> gone) override {
    std::lock_guard lock(mu_);
    calls_.push_back("watch " + owner);
    watched_ = owner;
    gone_ = std::move(gone);
    return {};
  }
  void Unwatch() override {
    std::lock_guard lock(mu_);
    calls_.push_back("unwatch");
    gone_ = nullptr;
  }
  // The departure of the owner watched now, or (`stale`) of the one given, whose watch has
  // ended already: a departure that raced with the end of its watch.
  void leave(std::function<void()> stale = nullptr) {
    std::function<void()> gone = stale;
    if (!gone) {
      std::lock_guard lock(mu_);
      gone = gone_;
    }
    ASSERT_TRUE(gone) << "nothing watched";
    std::thread(gone).join();
  }
  std::function<void()> current() {
    std::lock_guard lock(mu_);
    return gone_;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string watched_;
  std::function<void()> gone_;
};

class OwnerTest : public DemoTest {
 protected:
  void SetUp() override {
    DemoTest::SetUp();
    auto watch = std::make_unique<FakeWatch>();
    watch_ = watch.get();
    demo_.reset();
    demo_ = std::make_unique<zv::Demo>(&sink_, env_, std::move(watch));
  }
  void claimFor(const std::string& owner, const std::string& id) {
    ASSERT_NO_ERR(demo_->Claim(callFrom(owner), id, true));
    ASSERT_EQ(demo_->State.load(), 3);
  }
  void expectReleased() {
    EXPECT_EQ(demo_->State.load(), 1);
    EXPECT_EQ(demo_->currentID(), "");
    EXPECT_EQ(zr_context.dev.load(), nullptr);
    EXPECT_FALSE(demo_->enrollBusy());
    EXPECT_FALSE(demo_->verifyBusy());
  }
  FakeWatch* watch_ = nullptr;
};

TEST_F(OwnerTest, TheClaimsOwnerIsWatchedWhileItHoldsTheClaim) {
  claimFor(":1.7", "u1");
  EXPECT_NO_ERR(demo_->Claim(callFrom(":1.7"), "", false));
  // A failed open makes no claim and watches nobody.
  simAll({"FAIL_NEXT open 6"});
  EXPECT_NO_ERR(demo_->Claim(callFrom(":1.8"), "u1", true));
  EXPECT_EQ(demo_->State.load(), 1);
  EXPECT_EQ(watch_->calls(), (std::vector<std::string>{"watch :1.7", "unwatch"}));
}

TEST_F(OwnerTest, TheOwnerLeavingReleasesTheClaim) {
  claimFor(":1.7", "u1");
  watch_->leave();
  expectReleased();
  EXPECT_EQ(watch_->calls(), (std::vector<std::string>{"watch :1.7", "unwatch"}));
  EXPECT_TRUE(log_.has("the claim's owner :1.7 has left the bus: releasing the sensor"));
  // The next claimant succeeds.
  claimFor(":1.9", "u2");
  EXPECT_EQ(demo_->currentID(), "u2");
}

TEST_F(OwnerTest, TheOwnerLeavingMidCaptureStopsIt) {
  // Enrollment after two of ten samples (nothing may be left of it), and verification.
  struct Row {
    const char* what;
    std::function<void(zv::Demo&)> start;
    std::vector<std::string> samples;
    Signal last;
  };
  const Row rows[] = {
      {"enroll", [](zv::Demo& d) { ASSERT_NO_ERR(d.Enroll(callFrom(":1.7"), "u1", "thumb")); }, {"SCAN 4", "SCAN 4"},
       {"EnrollStatus", "u1", 1, sub(1)}},
      {"verify", [](zv::Demo& d) { ASSERT_NO_ERR(d.Verify(callFrom(":1.7"), "any")); }, {}, {"VerifyStatus", "u1", 2, sub(1)}},
  };
  write_file(file("u1", "index"), print_bytes(3));
  size_t signals = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    claimFor(":1.7", "u1");
    row.start(*demo_);
    for (const auto& s : row.samples) simAll({s});
    signals += row.samples.size();
    ASSERT_TRUE(sink_.waitFor(signals));
    ASSERT_TRUE(waitBlocked());
    watch_->leave();
    expectReleased();
    ASSERT_TRUE(sink_.waitFor(++signals));
    EXPECT_EQ(sink_.all().back(), row.last);
  }
  EXPECT_FALSE(std::filesystem::exists(file("u1", "thumb")));
}

TEST_F(OwnerTest, ADepartureAfterTheClaimHasPassedOnReleasesNothing) {
  // Root (another connection) releases A's claim, as anyone the policy admits may; B
  // claims. A's departure, racing with the end of its watch, must not end B's claim.
  claimFor(":1.7", "u1");
  auto stale = watch_->current();
  ASSERT_NO_ERR(demo_->Claim(callFrom(":1.2"), "", false));
  claimFor(":1.9", "u2");
  watch_->leave(stale);
  EXPECT_EQ(demo_->State.load(), 3);
  EXPECT_EQ(demo_->currentID(), "u2");
  EXPECT_EQ(watch_->calls(), (std::vector<std::string>{"watch :1.7", "unwatch", "watch :1.9"}));
}

// Which signals say that a connection has left: NameOwnerChanged from the bus itself only.
TEST(SaysOwnerLeft, OnlyTheBussOwnDepartureCounts) {
  using dbus1::toValue;
  const std::string bus = "org.freedesktop.DBus", noc = "org.freedesktop.DBus.NameOwnerChanged";
  const dbus1::ObjectPath path("/org/freedesktop/DBus");
  auto body = [](std::string a, std::string b, std::string c) {
    return dbus1::Value::List{toValue(a), toValue(b), toValue(c)};
  };
  auto signal = [](std::string sender, dbus1::ObjectPath path, std::string name, dbus1::Value::List values) {
    dbus1::Signal s;
    s.Sender = std::move(sender);
    s.Path = std::move(path);
    s.Name = std::move(name);
    s.Body = std::move(values);
    return s;
  };
  struct Row {
    const char* what;
    dbus1::Signal signal;
    bool left;
  };
  const Row rows[] = {
      {"the owner left", signal(bus, path, noc, body(":1.7", ":1.7", "")), true},
      {"forged by a peer", signal(":1.12", path, noc, body(":1.7", ":1.7", "")), false},
      {"forged with no sender", signal("", path, noc, body(":1.7", ":1.7", "")), false},
      {"another connection left", signal(bus, path, noc, body(":1.8", ":1.8", "")), false},
      {"a new owner", signal(bus, path, noc, body(":1.7", "", ":1.7")), false},
      {"another member", signal(bus, path, "org.freedesktop.DBus.NameLost", body(":1.7", ":1.7", "")), false},
      {"another path", signal(bus, dbus1::ObjectPath("/x"), noc, body(":1.7", ":1.7", "")), false},
      {"two values", signal(bus, path, noc, {toValue(std::string(":1.7")), toValue(std::string(":1.7"))}), false},
      {"not texts", signal(bus, path, noc, {toValue(std::string(":1.7")), toValue(std::string(":1.7")), toValue(int32_t(0))}), false},
  };
  for (const Row& row : rows) EXPECT_EQ(zv::saysOwnerLeft(row.signal, ":1.7"), row.left) << row.what;
}

}  // namespace
}  // namespace zvtest
