// A private bus, our connection with a Service on it, and a GDBus client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/conn/conn.h"
#include "dbusutil/service.h"
#include "gdbus_client.h"

namespace fwtest {

class Framework : public ::testing::Test {
 protected:
  // The assertions stop at the first part that did not come up; gtest then skips the test body but
  // still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    conn = testbus::connectHello(bus.address());
    ASSERT_TRUE(conn);
    srv = dbusutil::NewService(conn);
    client = std::make_unique<testbus::GdbusClient>(bus.address());
    ASSERT_TRUE(client->ok());
    dest = conn->Names().at(0);
  }
  // Runs even after SetUp failed, when srv may still be null.
  void TearDown() override {
    if (srv) srv->Quit();
  }

  testbus::CallResult call(const std::string& path, const std::string& iface, const std::string& method,
                           GVariant* args = nullptr) {
    return client->callSync(dest, path, iface, method, args);
  }
  testbus::CallResult get(const std::string& path, const std::string& iface, const std::string& prop) {
    return call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface.c_str(), prop.c_str()));
  }
  testbus::CallResult set(const std::string& path, const std::string& iface, const std::string& prop, GVariant* v) {
    return call(path, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", iface.c_str(), prop.c_str(), v));
  }
  std::string introspect(const std::string& path) {
    testbus::CallResult r = call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
    // Failure comes back as text, so a comparison with the expected document fails and shows the
    // error name.
    if (!r.ok()) return "error: " + r.errorName;
    // The &s format lends a pointer into r.value; returning it as std::string copies the text
    // before r is destroyed.
    const gchar* s = nullptr;
    g_variant_get(r.value.get(), "(&s)", &s);
    return s;
  }

  // Declared first so that it is destroyed last, after the client and the connection that use it.
  testbus::PrivateBus bus;
  dbus1::ConnPtr conn;
  std::shared_ptr<dbusutil::Service> srv;
  std::unique_ptr<testbus::GdbusClient> client;
  std::string dest;
};

}  // namespace fwtest
