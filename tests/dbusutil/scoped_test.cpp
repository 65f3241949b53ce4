// Delays and exports held by guards: what ends them when the program forgets to.
#include <future>
#include <thread>

#include "fixture.h"
#include "objects.h"

namespace fwtest {
namespace {

using namespace std::chrono_literals;
using dbus1::toValue;

// A delay that goes out of scope sends its queue, and the next delay on the object begins
// (a dropped stop function used to block it for ever).
TEST_F(Framework, DelayEndsWithItsGuard) {
  Settings s;
  ASSERT_FALSE(srv->Export("/s", {&s}));
  client->subscribe(dest);
  {
    auto delay = srv->DelayEmitPropertyChanged(&s);
    ASSERT_TRUE(delay);
    EXPECT_FALSE(srv->EmitPropertyChanged(&s, "Level", toValue(int32_t(4))));
  }
  ASSERT_TRUE(client->waitSignals(1));
  EXPECT_EQ(client->signals[0].body.text(), "('com.example.Settings', {'Level': <4>}, @as [])");

  // Waiting on a thread, so that a delay still held shows as a failure, not a hang.
  auto next = std::async(std::launch::async, [&] {
    auto delay = srv->DelayEmitPropertyChanged(&s);
    EXPECT_FALSE(srv->EmitPropertyChanged(&s, "Level", toValue(int32_t(5))));
    return delay.End();
  });
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the delay left by the first guard is still held";
  EXPECT_FALSE(next.get());
  ASSERT_TRUE(client->waitSignals(2));
  EXPECT_EQ(client->signals[1].body.text(), "('com.example.Settings', {'Level': <5>}, @as [])");
}

// Moving a delay moves the duty to end it; assigning over a held delay ends that one first.
TEST_F(Framework, DelayMovesAndEndsOnce) {
  Settings s, t;
  ASSERT_FALSE(srv->Export("/s", {&s}));
  ASSERT_FALSE(srv->Export("/t", {&t}));
  client->subscribe(dest);
  dbusutil::PropertyDelay outer;
  EXPECT_FALSE(outer);
  {
    auto inner = srv->DelayEmitPropertyChanged(&s);
    EXPECT_FALSE(srv->EmitPropertyChanged(&s, "Level", toValue(int32_t(6))));
    outer = std::move(inner);
    EXPECT_FALSE(inner);  // NOLINT(bugprone-use-after-move): moved-from is empty
  }
  client->pump(100ms);
  EXPECT_TRUE(client->signals.empty());  // still held, by `outer`
  EXPECT_TRUE(outer);
  outer = srv->DelayEmitPropertyChanged(&t);  // ends the delay on s
  ASSERT_TRUE(client->waitSignals(1));
  EXPECT_EQ(client->signals[0].path, "/s");
  EXPECT_FALSE(srv->EmitPropertyChanged(&t, "Mode", toValue(std::string("x"))));
  EXPECT_FALSE(outer.End());
  EXPECT_FALSE(outer);
  EXPECT_FALSE(outer.End());  // nothing the second time
  ASSERT_TRUE(client->waitSignals(2));
  EXPECT_EQ(client->signals[1].body.text(), "('com.example.Settings', @a{sv} {}, ['Mode'])");
  client->pump(100ms);
  EXPECT_EQ(client->signals.size(), 2u);
}

// An export held by a guard lasts as long as the guard.
TEST_F(Framework, ExportEndsWithItsGuard) {
  Device dev;
  {
    auto [held, err] = srv->ExportScoped("/d", {&dev});
    ASSERT_FALSE(err);
    ASSERT_TRUE(held);
    EXPECT_EQ(held.Object(), srv->GetServerObject(&dev));
    EXPECT_TRUE(call("/d", "com.example.Device", "StopEnroll").ok());
  }
  EXPECT_FALSE(srv->IsExported(&dev));
  EXPECT_EQ(call("/d", "com.example.Device", "StopEnroll").errorName, "org.freedesktop.DBus.Error.UnknownInterface");

  // Refused exports give an empty guard.
  auto [twice, err] = srv->ExportScoped("/d", {&dev});
  ASSERT_FALSE(err);
  auto [again, againErr] = srv->ExportScoped("/d2", {&dev});
  EXPECT_EQ(againErr.message(), "implementer is exported");
  EXPECT_FALSE(again);

  // Stopped explicitly, then by other means and exported anew: the guard leaves that alone.
  EXPECT_FALSE(twice.Stop());
  EXPECT_FALSE(twice);
  auto [third, thirdErr] = srv->ExportScoped("/d", {&dev});
  ASSERT_FALSE(thirdErr);
  ASSERT_FALSE(srv->StopExport(&dev));
  ASSERT_FALSE(srv->Export("/d", {&dev}));
  third = dbusutil::ExportGuard();  // ends the old guard: the new export is not its own
  EXPECT_TRUE(srv->IsExported(&dev));
  EXPECT_TRUE(call("/d", "com.example.Device", "StopEnroll").ok());

  // Released, the export stays.
  ASSERT_FALSE(srv->StopExport(&dev));
  {
    auto [kept, keptErr] = srv->ExportScoped("/d", {&dev});
    ASSERT_FALSE(keptErr);
    EXPECT_TRUE(kept.Release());
  }
  EXPECT_TRUE(srv->IsExported(&dev));
}

// Guards that outlive their service have nothing left to do.
TEST_F(Framework, GuardsOutliveTheirService) {
  Device dev;
  Settings s;
  auto [held, err] = srv->ExportScoped("/d", {&dev});
  ASSERT_FALSE(err);
  ASSERT_FALSE(srv->Export("/s", {&s}));
  auto delay = srv->DelayEmitPropertyChanged(&s);
  EXPECT_FALSE(srv->EmitPropertyChanged(&s, "Level", toValue(int32_t(4))));
  std::weak_ptr<dbusutil::Service> weak = srv;
  srv->Quit();
  srv.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_EQ(held.Stop().message(), "service is gone");
  EXPECT_EQ(delay.End().message(), "service is gone");
}

}  // namespace
}  // namespace fwtest
