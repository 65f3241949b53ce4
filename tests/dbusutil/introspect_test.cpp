// The introspection document: its exact text, and what an independent parser (GDBus) reads
// back from it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "dbus1/introspect/introspect.h"
#include "dbus1/prop/prop.h"

namespace dbus1::introspect {
namespace {

const std::string kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

// Holds a method, a signal, a property, annotations and a child, plus two cases where an attribute
// is left out: an argument without a name and a signal argument without a direction.
Node smallNode() {
  Node n;
  n.Interfaces.push_back(Interface{
      "a.B",
      {Method{"M", {Arg{"x", "s", "in"}, Arg{"", "as", "out"}}, {Annotation{"k", "v"}}}},
      {Signal{"S", {Arg{"id", "i", ""}}, {}}},
      {Property{"P", "(ii)", "readwrite", {}}},
      {Annotation{"org.freedesktop.DBus.Deprecated", "true"}},
  });
  n.Children.push_back(Node{"child", {}, {}});
  return n;
}

TEST(Introspect, ExactText) {
  // The text has no blanks or line breaks between elements and closes each one with its own end
  // tag. Introspectable is not in smallNode: NewIntrospectable adds it after the given interfaces
  // and ahead of the child nodes.
  std::string want = kDoctype +
                     "<node><interface name=\"a.B\">"
                     "<method name=\"M\"><arg name=\"x\" type=\"s\" direction=\"in\"></arg>"
                     "<arg type=\"as\" direction=\"out\"></arg><annotation name=\"k\" value=\"v\"></annotation></method>"
                     "<signal name=\"S\"><arg name=\"id\" type=\"i\"></arg></signal>"
                     "<property name=\"P\" type=\"(ii)\" access=\"readwrite\"></property>"
                     "<annotation name=\"org.freedesktop.DBus.Deprecated\" value=\"true\"></annotation>"
                     "</interface>"
                     "<interface name=\"org.freedesktop.DBus.Introspectable\">"
                     "<method name=\"Introspect\"><arg name=\"out\" type=\"s\" direction=\"out\"></arg></method>"
                     "</interface>"
                     "<node name=\"child\"></node></node>";
  EXPECT_EQ(NewIntrospectable(smallNode()), want);
}

TEST(Introspect, EmptyNodeAndNoDuplicateIntrospectable) {
  std::string introspectable =
      "<interface name=\"org.freedesktop.DBus.Introspectable\">"
      "<method name=\"Introspect\"><arg name=\"out\" type=\"s\" direction=\"out\"></arg></method></interface>";
  EXPECT_EQ(NewIntrospectable(Node{}), kDoctype + "<node>" + introspectable + "</node>");
  // Given already (here first), it is not added again.
  Node n;
  // Introspectable stands first here, so a second copy at the end, or a move to the end, would
  // show in the text.
  n.Interfaces = {IntrospectData(), Interface{"x.Y", {}, {}, {}, {}}};
  EXPECT_EQ(NewIntrospectable(n),
            kDoctype + "<node>" + introspectable + "<interface name=\"x.Y\"></interface></node>");
}

// Attribute values that need escaping read back unchanged through GDBus's parser.
TEST(Introspect, EscapedValuesReadBackByGDBus) {
  // Besides the markup characters and both quotes it has a tab and a newline, which an XML parser
  // turns into spaces in an attribute when they are written raw.
  const std::string tricky = "a<b>&\"c' \t\nd";
  Node n = smallNode();
  n.Interfaces[0].Annotations[0].Value = tricky;
  n.Children[0].Name = "c&d";
  std::string text = NewIntrospectable(n);
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text.c_str(), &error);
  // The message is streamed only when the assertion fails, and then error is set; on success it is
  // null.
  ASSERT_TRUE(info) << error->message;
  // GDBus ends these arrays with a null entry, so an absent interface or annotation would be null
  // here.
  ASSERT_TRUE(info->interfaces[0] && info->interfaces[0]->annotations[0]);
  EXPECT_EQ(std::string(info->interfaces[0]->annotations[0]->value), tricky);
  EXPECT_STREQ(info->nodes[0]->path, "c&d");
  // The strings compared above belong to info, so it is released last.
  g_dbus_node_info_unref(info);
}

// The standard properties description, as GDBus reads it.
TEST(Introspect, PropertiesDescription) {
  Node n;
  n.Interfaces.push_back(prop::IntrospectData());
  std::string text = NewIntrospectable(n);
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text.c_str(), &error);
  ASSERT_TRUE(info) << error->message;
  GDBusInterfaceInfo* i = g_dbus_node_info_lookup_interface(info, "org.freedesktop.DBus.Properties");
  ASSERT_TRUE(i);
  struct Case {
    const char* method;
    std::vector<std::string> in, out;  // "name:sig"
  } cases[] = {
      {"Get", {"interface:s", "property:s"}, {"value:v"}},
      {"GetAll", {"interface:s"}, {"props:a{sv}"}},
      {"Set", {"interface:s", "property:s", "value:v"}, {}},
  };
  // Turns a null-ended GDBus array into name:sig texts, keeping the order. A null array gives an
  // empty list, as does one with no entries, which suits Set with no out arguments.
  auto args = [](GDBusArgInfo** a) {
    std::vector<std::string> out;
    for (; a && *a; ++a) out.push_back(std::string((*a)->name) + ":" + (*a)->signature);
    return out;
  };
  for (const auto& c : cases) {
    GDBusMethodInfo* m = g_dbus_interface_info_lookup_method(i, c.method);
    // The lookup gives null for an unknown name, and the next lines read through m.
    ASSERT_TRUE(m) << c.method;
    EXPECT_EQ(args(m->in_args), c.in) << c.method;
    EXPECT_EQ(args(m->out_args), c.out) << c.method;
  }
  GDBusSignalInfo* s = g_dbus_interface_info_lookup_signal(i, "PropertiesChanged");
  ASSERT_TRUE(s);
  EXPECT_EQ(args(s->args),
            (std::vector<std::string>{"interface:s", "changed_properties:a{sv}", "invalidates_properties:as"}));
  // Releases what the lookups returned as well; i, m and s belong to info.
  g_dbus_node_info_unref(info);
}

}  // namespace
}  // namespace dbus1::introspect
