// How zvclient reads what the service sends (status signals of the device's path and
// member and of the declared shape, listings, the errors of its calls), and what its calls
// carry, as a raw peer holding the service's name on a private bus receives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/iface/introspection.h"
#include "dbus1/iface/proxy.h"
#include "dbus1/wire/bus_error.h"
#include "zv4471/device_bus.h"
#include "zv4471client/device.h"

namespace zvclient {
namespace {

const std::string kVerify = std::string(zv4471::kInterfaceName) + ".VerifyStatus";

dbus1::Signal signalOf(std::string path, std::string name, dbus1::Value::List body) {
  dbus1::Signal s;
  s.Path = dbus1::ObjectPath(path);
  s.Name = std::move(name);
  s.Body = std::move(body);
  return s;
}

dbus1::Err busError(const std::string& name, const std::string& text) {
  return dbus1::Err::make<dbus1::Error>(name, dbus1::Args(text));
}

TEST(ZvclientStatusSignal, OnlyTheDevicesOwnMemberAtItsPathOfItsShape) {
  const auto status = dbus1::Args(std::string("alice"), int32_t{3}, std::string(R"({"subcode":2})"));
  struct Case {
    const char* what;
    dbus1::Signal sig;
    bool taken;
  };
  const Case cases[] = {
      {"the device's VerifyStatus", signalOf(zv4471::kObjectPath, kVerify, status), true},
      {"another path", signalOf("/com/zezovavaro/fprint", kVerify, status), false},
      {"another member", signalOf(zv4471::kObjectPath, std::string(zv4471::kInterfaceName) + ".EnrollStatus", status),
       false},
      {"another interface", signalOf(zv4471::kObjectPath, "com.example.Fake.VerifyStatus", status), false},
      {"a code of another type", signalOf(zv4471::kObjectPath, kVerify, dbus1::Args(std::string("alice"), std::string("3"), std::string(""))),
       false},
      {"a value missing", signalOf(zv4471::kObjectPath, kVerify, dbus1::Args(std::string("alice"), int32_t{3})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = statusSignal(c.sig, statusMember(Operation::Verify));
    ASSERT_EQ(got.has_value(), c.taken);
    if (got) {
      EXPECT_EQ(got->id, "alice");
      EXPECT_EQ(got->code, 3);
      EXPECT_EQ(got->msg, R"({"subcode":2})");
    }
  }
  EXPECT_STREQ(statusMember(Operation::Enroll), "EnrollStatus");
}

TEST(ZvclientReplies, ListingsAndErrorsAsAClientReadsThem) {
  using Listing = std::pair<std::vector<std::string>, dbus1::Err>;
  const auto mismatch = dbus1::Err::make<dbus1::iface::TypeMismatchError>("dbus.Store: type mismatch: x");
  struct Case {
    const char* what;
    Listing reply;
    std::vector<std::string> fingers;
    std::string error;  // the error's text, empty for none
    bool unreachable;
  };
  const Case cases[] = {
      {"fingers", {{"thumb", "index"}, {}}, {"thumb", "index"}, "", false},
      {"a user without a store directory",
       {{}, busError("com.tarnex.DBus.Error.Unnamed", "open /var/lib/x/templates/bob: no such file or directory")},
       {},
       "",
       false},
      {"another refusal", {{}, busError("com.tarnex.DBus.Error.Unnamed", "invalid arguments")}, {}, "invalid arguments",
       false},
      {"no service", {{}, busError("org.freedesktop.DBus.Error.ServiceUnknown", "gone")}, {}, "gone", true},
      {"a reply of another shape",
       {{}, mismatch},
       {},
       "unexpected reply: com.zezovavaro.fprint.zv4471.ListFingers: dbus.Store: type mismatch: x",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [fingers, err] = fingerList(c.reply);
    EXPECT_EQ(fingers, c.fingers);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(isUnreachable(err), c.unreachable);
  }
  // A property of another type names the property.
  dbus1::Err state = replyError(mismatch, "State");
  ASSERT_TRUE(state.as<UnexpectedReply>());
  EXPECT_EQ(state.message(), "unexpected reply: State: dbus.Store: type mismatch: x");
  EXPECT_FALSE(isUnreachable(state));
}

TEST(ZvclientReplies, RefusalsAreTheServicesOwn) {
  EXPECT_TRUE(isRefusal(busError(kErrPermissionDenied, "no")));
  EXPECT_TRUE(isRefusal(busError(kErrNotClaimOwner, "no")));
  EXPECT_TRUE(isRefusal(busError(kErrAuthorizationUnavailable, "no")));
  EXPECT_FALSE(isRefusal(busError("org.freedesktop.DBus.Error.AccessDenied", "no")));
  EXPECT_FALSE(isRefusal(dbus1::Err::plain(kErrPermissionDenied)));
}

// The generated declaration describes the device's interface exactly as the file does (and
// the daemon answers: tests/e2e/test_device.py).
TEST(ZvclientInterface, TheGeneratedDeclarationIsTheFilesInterface) {
  std::ifstream in(ZV4471_INTERFACE_XML, std::ios::binary);
  ASSERT_TRUE(in) << ZV4471_INTERFACE_XML;
  std::stringstream file;
  file << in.rdbuf();
  auto firstInterface = [](const std::string& xml) {
    size_t from = xml.find("<interface ");
    size_t to = xml.find("</interface>", from);
    return from == std::string::npos || to == std::string::npos ? std::string() : xml.substr(from, to - from);
  };
  dbus1::introspect::Node node;
  node.Interfaces.push_back(dbus1::iface::InterfaceData<DeviceIface>());
  std::string described = firstInterface(dbus1::introspect::NewIntrospectable(node));
  EXPECT_NE(described, "");
  EXPECT_EQ(described, firstInterface(file.str()));
}

}  // namespace
}  // namespace zvclient

namespace zvclient {
namespace {

using namespace std::chrono_literals;

// The service's name on a private bus, held by a raw peer that takes every call it is
// sent: what a client's calls carry, as the bus delivers them.
class AtTheServicesName : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus.ok()) GTEST_SKIP() << "no dbus-daemon";
    service = testbus::connectHello(bus.address());
    ASSERT_TRUE(service);
    auto [reply, err] = service->RequestName(zv4471::kBusName, 0);
    ASSERT_NO_ERR(err);
    service->Eavesdrop(received);
  }
  void TearDown() override {
    if (service) (void)service->Close();  // teardown
  }
  // The flags of the next method call the service was sent.
  int nextCallFlags() {
    for (;;) {
      dbus1::Message m;
      if (received.recvFor(m, 5s) != dbus1::ChanStatus::Ok) {
        ADD_FAILURE() << "no call reached the service";
        return -1;
      }
      if (m.Type == dbus1::TypeMethodCall) return m.Flags & dbus1::FlagAllowInteractiveAuthorization;
    }
  }

  testbus::PrivateBus bus;
  dbus1::ConnPtr service;
  dbus1::MessageQueue received{64};
};

// zv4471ctl on a terminal lets polkit ask the person; the PAM module's device never does.
TEST_F(AtTheServicesName, OnlyAnInteractiveDevicesCallsAllowInteraction) {
  const int interactive = dbus1::FlagAllowInteractiveAuthorization;
  Device ctlOnATerminal(testbus::connectHello(bus.address()), true);
  Device ctlInAScript(testbus::connectHello(bus.address()), false);
  dbus1::AuthList auth{dbus1::AuthExternal(std::to_string(::geteuid()))};
  auto [pam, perr] = Device::connectPrivate(bus.address(), auth, dbus1::DeadlineIn(5s));
  ASSERT_NO_ERR(perr);
  struct Case {
    const char* what;
    const Device& dev;
    int flags;
  };
  const Case cases[] = {{"zv4471ctl on a terminal", ctlOnATerminal, interactive},
                        {"zv4471ctl in a script", ctlInAScript, 0},
                        {"the PAM module", *pam, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)c.dev.bus().ClaimAsync("alice", true);
    EXPECT_EQ(nextCallFlags(), c.flags);
    (void)c.dev.bus().VerifyAsync("any");
    EXPECT_EQ(nextCallFlags(), c.flags);
    (void)c.dev.state(dbus1::DeadlineIn(1ms));  // a property read carries none
    EXPECT_EQ(nextCallFlags(), 0);
  }
}

}  // namespace
}  // namespace zvclient
