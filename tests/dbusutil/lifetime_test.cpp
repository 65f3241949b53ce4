// Waiting, quitting by itself after a quiet period, and the debug lines that the ticks write.
#include <cstdio>
#include <future>
#include <thread>

#include "err_checks.h"
#include "fixture.h"
#include "objects.h"

namespace fwtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long Wait blocks.
std::chrono::milliseconds timeWait(dbusutil::Service& srv) {
  auto start = Clock::now();
  (void)srv.Wait();  // only how long it takes counts here
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST_F(Framework, AutoQuitAfterQuietPeriod) {
  srv->SetAutoQuitHandler(80ms, nullptr);
  auto waited = timeWait(*srv);
  EXPECT_GE(waited, 80ms);
  EXPECT_LT(waited, 160ms + 100ms);
  // The connection is closed by then.
  EXPECT_EQ(conn->Emit("/d", "a.b.C", {}).message(), "dbus: connection closed by user");
}

TEST_F(Framework, CanQuitDecidesAtEachTick) {
  int asked = 0;
  srv->SetAutoQuitHandler(40ms, [&] { return ++asked == 3; });
  auto waited = timeWait(*srv);
  EXPECT_EQ(asked, 3);
  EXPECT_GE(waited, 120ms);
  EXPECT_LT(waited, 120ms + 150ms);
}

// Property reads during every period keep the service alive; it quits within two periods
// of the last one.
TEST_F(Framework, ActivityKeepsServiceAlive) {
  Settings s;
  ASSERT_NO_ERR(srv->Export("/s", {&s}));
  // Calls every 30 ms for a second keep a service with a 300 ms quiet period alive; the
  // client is connected before the wait starts, so a slow start cannot count as quiet.
  srv->SetAutoQuitHandler(300ms, nullptr);
  std::atomic<bool> stop{false};
  std::promise<void> connected;
  std::thread reader([&] {
    testbus::GdbusClient c(bus.address());
    connected.set_value();
    auto end = Clock::now() + 1s;
    while (Clock::now() < end && !stop) {
      c.callSync(dest, "/s", "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "com.example.Settings", "Level"));
      std::this_thread::sleep_for(30ms);
    }
  });
  connected.get_future().wait();
  auto waited = timeWait(*srv);
  stop = true;
  reader.join();
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 1s + 2 * 300ms + 1s);  // the last call, a quiet period and a tick, with room for a busy machine
}

TEST_F(Framework, QuitEndsWaitOnce) {
  // Without an interval only Quit ends the wait.
  std::thread quitter([&] {
    std::this_thread::sleep_for(100ms);
    srv->Quit();
    srv->Quit();
  });
  auto waited = timeWait(*srv);
  quitter.join();
  EXPECT_GE(waited, 100ms);
  // Quit has fired: a later Wait returns at once.
  EXPECT_LT(timeWait(*srv), 50ms);
}

// The debug line of each tick, on standard error only when DEBUG_DBUSUTIL is exactly "1";
// the program runs over the system bus address.
TEST_F(Framework, DebugLines) {
  auto run = [&](const std::string& env) {
    std::string cmd = "env -u DEBUG_DBUSUTIL " + env + " DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() + "' " +
                      WAIT_PROBE + " 2>&1 >/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(p ? ::pclose(p) : -1, 0) << env;
    return out;
  };
  std::string on = run("DEBUG_DBUSUTIL=1");

  // Three lines "[dbusutil]service.cpp:<line>: Service.Wait tick hasCall: false".
  const std::string prefix = "[dbusutil]service.cpp:", suffix = ": Service.Wait tick hasCall: false";
  int lines = 0;
  for (size_t at = 0; at < on.size(); ++lines) {
    size_t end = on.find('\n', at);
    ASSERT_NE(end, std::string::npos) << on;
    std::string l = on.substr(at, end - at);
    at = end + 1;
    ASSERT_EQ(l.rfind(prefix, 0), 0u) << l;
    size_t digits = l.find_first_not_of("0123456789", prefix.size());
    EXPECT_GT(digits, prefix.size()) << l;
    EXPECT_EQ(l.substr(digits), suffix) << l;
  }
  EXPECT_EQ(lines, 3) << on;
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("DEBUG_DBUSUTIL=true"), "");
  EXPECT_EQ(run("DEBUG_DBUSUTIL=1x"), "");
}

}  // namespace
}  // namespace fwtest
