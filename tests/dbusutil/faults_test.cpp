// Faults the framework used to let through: what StopExport leaves behind, properties lost
// to one object's null pointer.
#include "fixture.h"
#include "objects.h"

namespace fwtest {
namespace {

// StopExport removes the interface under the name it was exported with: the device object's
// name empties when its sensor goes, and the old interface must not stay answering.
TEST_F(Framework, StopExportAfterTheNameChanged) {
  Device dev;
  ASSERT_FALSE(srv->Export("/d", {&dev}));
  dev.present = false;
  ASSERT_FALSE(srv->StopExport(&dev));
  EXPECT_EQ(call("/d", "com.example.Device", "StopEnroll").errorName, "org.freedesktop.DBus.Error.UnknownInterface");
  EXPECT_EQ(introspect("/d"), "<node>\n</node>");

  // Exported again under its name of now, and stopped again by that name.
  dev.present = true;
  ASSERT_FALSE(srv->Export("/d", {&dev}));
  EXPECT_TRUE(call("/d", "com.example.Device", "StopEnroll").ok());
  dev.present = false;
  ASSERT_FALSE(srv->StopExportByPath("/d"));
  EXPECT_EQ(call("/d", "com.example.Device", "StopEnroll").errorName, "org.freedesktop.DBus.Error.UnknownInterface");
}

// An object whose name changed while exported: the interface it was exported under goes,
// the one it has now (never exported) is not touched.
TEST_F(Framework, StopExportLeavesOtherExportsAlone) {
  Extra a, b;
  ASSERT_FALSE(srv->Export("/x", {&a}));
  // Something else at the same path under the name `a` will have: that is not a's export.
  ASSERT_FALSE(conn->ExportMethodTable(
      {{"Ping", dbus1::MakeMethod([]() -> Err { return {}; })}}, "/x", "com.example.Later"));
  a.iface = "com.example.Later";
  ASSERT_FALSE(srv->StopExport(&a));
  EXPECT_EQ(call("/x", "com.example.Extra", "Hello").errorName, "org.freedesktop.DBus.Error.UnknownInterface");
  EXPECT_TRUE(call("/x", "com.example.Later", "Ping").ok());
}

// A custom property whose pointer is null in the first object of an interface is still a
// property of the later objects that set it.
TEST_F(Framework, NullCustomPropertyInTheFirstObject) {
  Settings first, second;
  first.Count = nullptr;
  second.Count->n = 7;
  ASSERT_FALSE(srv->Export("/first", {&first}));
  ASSERT_FALSE(srv->Export("/second", {&second}));
  const std::string S = "com.example.Settings";

  testbus::CallResult r = get("/second", S, "Count");
  ASSERT_TRUE(r.ok()) << r.errorName;
  EXPECT_EQ(r.value.text(), "(<uint32 7>,)");
  EXPECT_TRUE(set("/second", S, "Count", g_variant_new_uint32(9)).ok());
  EXPECT_EQ(second.Count->n, 9u);
  EXPECT_EQ(get("/first", S, "Count").errorName, "org.freedesktop.DBus.Properties.Error.PropertyNotFound");
  EXPECT_FALSE(srv->EmitPropertyChanged(&second, "Count", dbus1::toValue(uint32_t(9))));

  // Listed where the first object's own type lists it, between Where and Guarded.
  std::string text = introspect("/second");
  EXPECT_NE(text.find("<property name=\"Where\" type=\"(is)\" access=\"readwrite\"></property>"
                      "<property name=\"Count\" type=\"u\" access=\"readwrite\"></property>"
                      "<property name=\"Guarded\""),
            std::string::npos)
      << text;
}

// An implementer that hands out another type's description: the framework would reach its
// methods through a cast to that type.
class Borrower : public dbusutil::Implementer {
 public:
  std::string GetInterfaceName() override { return "com.example.Borrower"; }
  const TypeInfo* GetTypeInfo() const override { return Extra().GetTypeInfo(); }
};

TEST_F(Framework, DescriptionOfAnotherType) {
  Borrower b;
  EXPECT_EQ(srv->Export("/b", {&b}).message(), "v is not of its described type Extra");
  EXPECT_FALSE(srv->IsExported(&b));
  EXPECT_EQ(call("/b", "com.example.Borrower", "Hello").errorName, "org.freedesktop.DBus.Error.UnknownInterface");
}

}  // namespace
}  // namespace fwtest
