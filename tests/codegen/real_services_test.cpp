// dbus1-codegen on the interfaces of real services (the bus daemon's own, systemd's and
// logind's managers, polkit's authority, with the standard interfaces they list; dumped
// from a private dbus-daemon and a booted Debian 12 root): both sides compile (the proxies
// are built from their generated sources, the server bindings are instantiated here), and
// each declaration describes its interface as the service's XML does.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "dbus1/iface/introspection.h"
#include "dbus1/iface/server.h"
#include "introspection_form.h"
#include "org_freedesktop_DBus_proxy.h"
#include "org_freedesktop_DBus_server.h"
#include "org_freedesktop_PolicyKit1_Authority_proxy.h"
#include "org_freedesktop_PolicyKit1_Authority_server.h"
#include "org_freedesktop_login1_proxy.h"
#include "org_freedesktop_login1_server.h"
#include "org_freedesktop_systemd1_proxy.h"
#include "org_freedesktop_systemd1_server.h"

namespace {

template <class D>
std::string describe() {
  return dbus1::introspect::NewIntrospectable(dbus1::introspect::Node{"", {dbus1::iface::InterfaceData<D>()}, {}});
}

// Instantiates the server binding of D (its Add), which checks every member at compile time.
template <class D>
constexpr auto serves = &dbus1::iface::Server::Add<D>;

struct Row {
  const char* file;
  const char* iface;
  std::string (*describe)();
};

const Row kRows[] = {
    {"org.freedesktop.DBus.xml", "org.freedesktop.DBus", describe<org_freedesktop_DBus::DBusIface>},
    {"org.freedesktop.DBus.xml", "org.freedesktop.DBus.Properties", describe<org_freedesktop_DBus::PropertiesIface>},
    {"org.freedesktop.DBus.xml", "org.freedesktop.DBus.Introspectable", describe<org_freedesktop_DBus::IntrospectableIface>},
    {"org.freedesktop.DBus.xml", "org.freedesktop.DBus.Monitoring", describe<org_freedesktop_DBus::MonitoringIface>},
    {"org.freedesktop.DBus.xml", "org.freedesktop.DBus.Debug.Stats", describe<org_freedesktop_DBus::StatsIface>},
    {"org.freedesktop.DBus.xml", "org.freedesktop.DBus.Peer", describe<org_freedesktop_DBus::PeerIface>},
    {"org.freedesktop.systemd1.xml", "org.freedesktop.systemd1.Manager", describe<org_freedesktop_systemd1::ManagerIface>},
    {"org.freedesktop.systemd1.xml", "org.freedesktop.DBus.Peer", describe<org_freedesktop_systemd1::PeerIface>},
    {"org.freedesktop.login1.xml", "org.freedesktop.login1.Manager", describe<org_freedesktop_login1::ManagerIface>},
    {"org.freedesktop.login1.xml", "org.freedesktop.DBus.Properties", describe<org_freedesktop_login1::PropertiesIface>},
    {"org.freedesktop.PolicyKit1.Authority.xml", "org.freedesktop.PolicyKit1.Authority",
     describe<org_freedesktop_PolicyKit1_Authority::AuthorityIface>},
};

// Every server binding, instantiated.
[[maybe_unused]] constexpr std::tuple kServers{
    serves<org_freedesktop_DBus::DBusIface>, serves<org_freedesktop_DBus::StatsIface>,
    serves<org_freedesktop_systemd1::ManagerIface>, serves<org_freedesktop_login1::ManagerIface>,
    serves<org_freedesktop_PolicyKit1_Authority::AuthorityIface>};

TEST(RealServices, DeclarationsDescribeTheServicesXml) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.file) + " " + r.iface);
    std::string want = codegen_test::InterfaceForm(codegen_test::ReadText(std::string(CODEGEN_XML_DIR "/") + r.file), r.iface);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(codegen_test::InterfaceForm(r.describe(), r.iface), want);
  }
}

}  // namespace
