// The object framework on a real dbus-daemon, seen by GDBus: introspection, methods and
// errors, properties, signals, export rules, names.
#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "dbus1/wire/bridge.h"
#include "err_checks.h"
#include "fixture.h"
#include "objects.h"

namespace fwtest {
namespace {

using namespace std::chrono_literals;
using dbus1::Err;
using testbus::CallResult;
using testbus::GVar;

// Compared byte for byte as the start of the introspection text, so the newline, space and tab
// inside it count.
const std::string kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";
// The standard interfaces as they follow an object's own ones, without white space between
// elements because the comparison is by exact text. The arguments of PropertiesChanged carry a
// direction here, while those of an object's own signals do not.
const std::string kStandard =
    "<interface name=\"org.freedesktop.DBus.Introspectable\"><method name=\"Introspect\">"
    "<arg name=\"out\" type=\"s\" direction=\"out\"></arg></method></interface>"
    "<interface name=\"org.freedesktop.DBus.Properties\">"
    "<method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
    "<arg name=\"property\" type=\"s\" direction=\"in\"></arg><arg name=\"value\" type=\"v\" direction=\"out\"></arg></method>"
    "<method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
    "<arg name=\"props\" type=\"a{sv}\" direction=\"out\"></arg></method>"
    "<method name=\"Set\"><arg name=\"interface\" type=\"s\" direction=\"in\"></arg>"
    "<arg name=\"property\" type=\"s\" direction=\"in\"></arg><arg name=\"value\" type=\"v\" direction=\"in\"></arg></method>"
    "<signal name=\"PropertiesChanged\"><arg name=\"interface\" type=\"s\" direction=\"out\"></arg>"
    "<arg name=\"changed_properties\" type=\"a{sv}\" direction=\"out\"></arg>"
    "<arg name=\"invalidates_properties\" type=\"as\" direction=\"out\"></arg></signal></interface>"
    "<interface name=\"org.freedesktop.DBus.Peer\"><method name=\"Ping\"></method>"
    "<method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" direction=\"out\"></arg></method></interface>";

// Flattens a null-terminated GDBus argument array to "name:signature" strings, so an argument id
// of type s becomes "id:s". A null array gives an empty list.
std::vector<std::string> argList(GDBusArgInfo** a) {
  std::vector<std::string> out;
  for (; a && *a; ++a) out.push_back(std::string((*a)->name) + ":" + (*a)->signature);
  return out;
}

// ---- introspection ------------------------------------------------------------------------

TEST_F(Framework, DeviceIntrospection) {
  Device dev;
  ASSERT_NO_ERR(srv->Export("/com/example/Device", {&dev}));
  std::string text = introspect("/com/example/Device");
  // With a start position of 0, rfind can match nowhere but at the beginning, which makes this a
  // prefix test.
  ASSERT_EQ(text.rfind(kDoctype + "<node><interface name=\"com.example.Device\">", 0), 0u) << text;
  // Signal arguments carry no direction.
  EXPECT_NE(text.find("<signal name=\"EnrollStatus\"><arg name=\"id\" type=\"s\"></arg>"
                      "<arg name=\"code\" type=\"i\"></arg><arg name=\"msg\" type=\"s\"></arg></signal>"),
            std::string::npos);
  EXPECT_EQ(text.find("<node name="), std::string::npos);  // no children

  GError* error = nullptr;
  // Parsing with GDBus shows that a second D-Bus implementation accepts the text, and lets the
  // rest of the test compare structure instead of strings. On failure the node is null and error
  // holds the reason.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text.c_str(), &error);
  ASSERT_TRUE(node) << error->message;
  std::vector<std::string> ifaces;
  for (GDBusInterfaceInfo** i = node->interfaces; *i; ++i) ifaces.push_back((*i)->name);
  // The object's own interface comes before the standard ones; taking interfaces[0] as the device
  // below depends on that order.
  EXPECT_EQ(ifaces, (std::vector<std::string>{"com.example.Device", "org.freedesktop.DBus.Introspectable",
                                              "org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Peer"}));
  GDBusInterfaceInfo* d = node->interfaces[0];

  // One expected method, with arguments in the form argList returns. Names are compared letter by
  // letter, so a row has to spell an argument just as the object does.
  struct M {
    std::string name;
    std::vector<std::string> in, out;
  } methods[] = {
      // ascending byte order of the names
      {"Claim", {"id:s", "cliamed:b"}, {}},
      {"DeleteAllFingers", {"id:s"}, {}},
      {"DeleteFinger", {"id:s", "fingerName:s"}, {}},
      {"Enroll", {"id:s", "fingerName:s"}, {}},
      {"ListFingers", {"id:s"}, {"fingerNameList:as"}},
      {"RenameFinger", {"id:s", "fingerName:s", "newName:s"}, {}},
      {"StopEnroll", {}, {}},
      {"StopVerify", {}, {}},
      {"Verify", {"fingerName:s"}, {}},
  };
  size_t k = 0;
  for (GDBusMethodInfo** m = d->methods; *m; ++m, ++k) {
    // Stops before methods[k] is read past its end if the object lists more methods than expected.
    // The comparison of k after the loop catches the opposite case, a missing method.
    ASSERT_LT(k, std::size(methods));
    EXPECT_EQ((*m)->name, methods[k].name);
    EXPECT_EQ(argList((*m)->in_args), methods[k].in) << methods[k].name;
    EXPECT_EQ(argList((*m)->out_args), methods[k].out) << methods[k].name;
  }
  EXPECT_EQ(k, std::size(methods));

  std::vector<std::string> sigs;
  for (GDBusSignalInfo** s = d->signals; *s; ++s) {
    sigs.push_back((*s)->name);
    EXPECT_EQ(argList((*s)->args), (std::vector<std::string>{"id:s", "code:i", "msg:s"}));
  }
  EXPECT_EQ(sigs, (std::vector<std::string>{"EnrollStatus", "VerifyStatus"}));

  // Collected in a map, so the order of the properties is not checked here, unlike that of methods
  // and signals. The flags must equal READABLE exactly; a writable property would fail.
  std::map<std::string, std::string> props;
  for (GDBusPropertyInfo** p = d->properties; *p; ++p) {
    EXPECT_EQ((*p)->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE) << (*p)->name;
    props[(*p)->name] = (*p)->signature;
  }
  EXPECT_EQ(props, (std::map<std::string, std::string>{{"Capability", "i"}, {"Name", "s"}, {"State", "i"}, {"Type", "i"}}));
  g_dbus_node_info_unref(node);
}

TEST_F(Framework, SmallObjectExactText) {
  Extra x;
  ASSERT_NO_ERR(srv->Export("/x", {&x}));
  // Compares the complete text, which fixes what the parsed check above cannot see: attribute
  // order, the explicit end tags and the absence of white space. For Halve, the in argument comes
  // first and the two results follow in order.
  EXPECT_EQ(introspect("/x"), kDoctype +
                                  "<node><interface name=\"com.example.Extra\">"
                                  "<method name=\"FailNamed\"><arg name=\"text\" type=\"s\" direction=\"in\"></arg></method>"
                                  "<method name=\"Halve\"><arg name=\"n\" type=\"i\" direction=\"in\"></arg>"
                                  "<arg name=\"half\" type=\"i\" direction=\"out\"></arg><arg name=\"rest\" type=\"i\" direction=\"out\"></arg></method>"
                                  "<method name=\"Hello\"><arg name=\"greeting\" type=\"s\" direction=\"out\"></arg></method>"
                                  "</interface>" +
                                  kStandard + "</node>");
}

TEST_F(Framework, IntrospectionChildren) {
  // The paths are picked for their edges. "/a/b/c" makes b a child of "/a" although no object sits
  // at "/a/b", and "/ab" shares its first letters with "/a" without being below it.
  Extra root, a, abc, ab;
  for (auto [path, obj] : {std::pair{"/", &root}, {"/a", &a}, {"/a/b/c", &abc}, {"/ab", &ab}})
    ASSERT_NO_ERR(srv->Export(path, {obj})) << path;

  // Collects the names of child elements. The search text is 12 characters long, so adding 12
  // moves to the first letter of the name, which runs up to the next quote: with a match at 0 and
  // the name b, at becomes 12, the quote is at 13, and one character is taken.
  auto children = [](const std::string& text) {
    std::set<std::string> out;
    for (size_t at = 0; (at = text.find("<node name=\"", at)) != std::string::npos;) {
      at += 12;
      out.insert(text.substr(at, text.find('"', at) - at));
    }
    return out;
  };
  EXPECT_EQ(children(introspect("/")), (std::set<std::string>{"a", "ab"}));
  std::string atA = introspect("/a");
  EXPECT_EQ(children(atA), (std::set<std::string>{"b"}));
  // A child element holds only its name and an end tag, right before the root's end.
  EXPECT_NE(atA.find("<node name=\"b\"></node></node>"), std::string::npos);
  EXPECT_EQ(children(introspect("/ab")), std::set<std::string>{});
  // No object at /a/b: the connection's own child listing.
  EXPECT_EQ(introspect("/a/b"), "<node>\n\t<node name=\"c\"/>\n</node>");

  // Two implementers: theirs first, in the order given.
  Settings s;
  Extra e;
  // Gives this object another interface name before the export, so that the search below can find
  // it by a name of its own.
  e.iface = "com.example.Extra2";
  ASSERT_NO_ERR(srv->Export("/two", {&e, &s}));
  std::string two = introspect("/two");
  size_t p1 = two.find("\"com.example.Extra2\""), p2 = two.find("\"com.example.Settings\""),
         p3 = two.find("\"org.freedesktop.DBus.Introspectable\"");
  EXPECT_TRUE(p1 < p2 && p2 < p3) << two;
}

// ---- methods and errors -----------------------------------------------------------------

TEST_F(Framework, MethodsAndErrors) {
  Device dev;
  Extra x;
  ASSERT_NO_ERR(srv->Export("/d", {&dev, &x}));
  // One call with its outcome. A row fills either reply or the error pair; the fields left empty
  // are compared too, so a success must carry no error name and a failure no reply. The args are
  // null for a method that takes none.
  struct Case {
    std::string iface, method;
    GVariant* args;
    std::string reply, errorName, errorText;
  } cases[] = {
      {"com.example.Device", "ListFingers", g_variant_new("(s)", "u1"), "(['u1-left', 'u1-right'],)", "", ""},
      {"com.example.Device", "Claim", g_variant_new("(sb)", "u1", TRUE), "()", "", ""},
      {"com.example.Device", "Claim", g_variant_new("(sb)", "u1", FALSE), "", "com.tarnex.DBus.Error.Unnamed",
       "device not claimed"},
      {"com.example.Extra", "FailNamed", g_variant_new("(s)", "boom"), "", "com.example.Error.Named", "boom"},
      {"com.example.Extra", "Halve", g_variant_new("(i)", 7), "(3, 1)", "", ""},
      {"com.example.Extra", "Halve", g_variant_new("(i)", -1), "", "com.tarnex.DBus.Error.Unnamed", "negative"},
      {"com.example.Extra", "Hello", nullptr, "('hello " + client->uniqueName() + "',)", "", ""},
  };
  // The rows cover both kinds of error: a plain one goes out under the general Unnamed name with
  // its text kept, while FailNamed sends a name of its own. Halve of 7 answers 3 and rest 1, two
  // results in one tuple. The reply of Hello contains the client's unique name, so the method has
  // to learn who called it.
  for (auto& c : cases) {
    CallResult r = call("/d", c.iface, c.method, c.args);
    EXPECT_EQ(r.ok() ? r.value.text() : "", c.reply) << c.method;
    EXPECT_EQ(r.errorName, c.errorName) << c.method;
    EXPECT_EQ(r.errorText, c.errorText) << c.method;
  }
}

// ---- properties ---------------------------------------------------------------------------

TEST_F(Framework, PropertyAccessAndErrors) {
  Device dev;
  Settings s;
  ASSERT_NO_ERR(srv->Export("/d", {&dev}));
  ASSERT_NO_ERR(srv->Export("/s", {&s}));
  const std::string D = "com.example.Device", S = "com.example.Settings";
  const std::string ifaceNotFound = "org.freedesktop.DBus.Properties.Error.InterfaceNotFound",
                    propNotFound = "org.freedesktop.DBus.Properties.Error.PropertyNotFound",
                    invalidArg = "org.freedesktop.DBus.Properties.Error.InvalidArg",
                    failed = "org.freedesktop.DBus.Error.Failed";
  // One Get or Set with its outcome. An empty errorText means that the text is not compared, while
  // errorName is always compared and is empty for a success.
  struct Case {
    std::string path, iface, prop;
    GVariant* setTo;  // null: Get
    std::string reply, errorName, errorText;
  } cases[] = {
      {"/d", D, "Name", nullptr, "(<'Norvanta ZV4471'>,)", "", ""},
      {"/d", D, "State", nullptr, "(<1>,)", "", ""},
      {"/s", S, "Where", nullptr, "(<(3, 'home')>,)", "", ""},
      {"/s", S, "Count", nullptr, "(<uint32 0>,)", "", ""},
      {"/d", "com.example.Nope", "Name", nullptr, "", ifaceNotFound, ""},
      {"/d", "", "Name", nullptr, "", ifaceNotFound, ""},  // no search across interfaces
      {"/d", D, "Nope", nullptr, "", propNotFound, ""},
      {"/d", D, "curID", nullptr, "", propNotFound, ""},  // not public
      {"/s", S, "PropsMu", nullptr, "", propNotFound, ""},
      {"/s", S, "GuardedMu", nullptr, "", propNotFound, ""},
      {"/s", S, "NotProp", nullptr, "", propNotFound, ""},
      {"/s", S, "Secret", nullptr, "", failed, "property can not be read"},
      {"/d", D, "Name", g_variant_new_string("x"), "", failed, "property can not be written"},
      {"/s", S, "Level", g_variant_new_uint32(5), "", invalidArg, ""},
      {"/s", S, "Where", g_variant_new("(i)", 1), "", invalidArg, ""},
      {"/s", S, "Count", g_variant_new_uint32(5000), "", "com.example.Error.TooBig", "too big"},
      {"/s", "com.example.Nope", "Level", g_variant_new_int32(1), "", ifaceNotFound, ""},
      {"/s", S, "Nope", g_variant_new_int32(1), "", propNotFound, ""},
  };
  // The refused writes fail at different stages: an unknown interface or property, then a property
  // without write access, then a type mismatch (uint32 for the int32 Level, or "(i)" where "(is)"
  // is needed), and last the property's own veto, where Count turns down 5000 with an error name
  // it chose.
  for (auto& c : cases) {
    CallResult r = c.setTo ? set(c.path, c.iface, c.prop, c.setTo) : get(c.path, c.iface, c.prop);
    std::string what = c.path + " " + c.iface + " " + c.prop;
    EXPECT_EQ(r.ok() ? r.value.text() : "", c.reply) << what;
    EXPECT_EQ(r.errorName, c.errorName) << what;
    if (!c.errorText.empty()) {
      EXPECT_EQ(r.errorText, c.errorText) << what;
    }
  }
  EXPECT_EQ(s.Level, 1);  // failed sets changed nothing

  // Writes that succeed, through the plain member, the structure and the custom property.
  EXPECT_TRUE(set("/s", S, "Secret", g_variant_new_string("t")).ok());
  EXPECT_TRUE(set("/s", S, "Where", g_variant_new("(is)", 8, "work")).ok());
  EXPECT_TRUE(set("/s", S, "Count", g_variant_new_uint32(9)).ok());
  // Secret can be written but not read over the bus, so the stored value is checked on the member
  // itself.
  EXPECT_EQ(s.Secret, "t");
  EXPECT_EQ(s.Where.X, 8);
  EXPECT_EQ(s.Where.Label, "work");
  EXPECT_EQ(s.Count->n, 9u);

  // GetAll: every readable property (not Secret).
  CallResult all = call("/s", "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", S.c_str()));
  ASSERT_TRUE(all.ok());
  // The reply is a tuple with one element, and child 0 is the dictionary inside it.
  GVar dict(g_variant_get_child_value(all.value.get(), 0));
  std::set<std::string> names;
  for (size_t i = 0; i < g_variant_n_children(dict.get()); ++i) {
    const gchar* key = nullptr;
    // The "&" asks for a pointer into the dictionary's own data, so key must not be freed and is
    // valid no longer than dict. Inserting it into the set copies it. The null pointer skips the
    // value.
    g_variant_get_child(dict.get(), i, "{&sv}", &key, nullptr);
    names.insert(key);
  }
  EXPECT_EQ(names, (std::set<std::string>{"Count", "Guarded", "Level", "Mode", "Quiet", "Where"}));
  // An empty interface name does not mean "all interfaces" here; it is refused like an unknown
  // one.
  EXPECT_EQ(call("/s", "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "")).errorName,
            ifaceNotFound);
}

TEST_F(Framework, PropertyCallbacks) {
  Settings s;
  ASSERT_NO_ERR(srv->Export("/s", {&s}));
  auto so = srv->GetServerObject(&s);
  ASSERT_TRUE(so);
  const std::string S = "com.example.Settings";

  // The read callback sees the caller, and can ask the bus daemon about it.
  dbusutil::PropertyRead seen;
  uint32_t pid = 0, uid = 0;
  ASSERT_NO_ERR(so->SetReadCallback(&s, "Level", [&](const dbusutil::PropertyRead& r) -> dbus1::Err {
    seen = r;
    // These queries return a value and an error as a pair, and the test takes the value.
    pid = r.GetPID().first;
    uid = r.GetUID().first;
    return {};
  }));
  EXPECT_EQ(get("/s", S, "Level").value.text(), "(<1>,)");
  EXPECT_EQ(seen.Info.Path.String(), "/s");
  EXPECT_EQ(seen.Info.Interface, S);
  EXPECT_EQ(seen.Info.Name, "Level");
  EXPECT_EQ(seen.Sender, client->uniqueName());
  // The client's connection is opened by this same process, so the ids the bus daemon reports for
  // the caller are the test's own.
  EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(uid, static_cast<uint32_t>(::getuid()));

  // A failing read callback: Get answers its error, GetAll leaves the property out.
  ASSERT_NO_ERR(so->SetReadCallback(&s, "Level", [](const dbusutil::PropertyRead&) {
    return dbus1::NewBusError("com.example.Error.Denied", "no");
  }));
  EXPECT_EQ(get("/s", S, "Level").errorName, "com.example.Error.Denied");
  CallResult all = call("/s", "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", S.c_str()));
  // One property that fails to read does not fail GetAll as a whole.
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.text().find("'Level'"), std::string::npos) << all.value.text();

  // A failing write callback changes nothing; changed callbacks run only on a change.
  std::vector<std::string> changes;
  ASSERT_NO_ERR(so->ConnectChanged(&s, "Quiet", [&](const dbusutil::PropertyChanged& c) {
    changes.push_back(c.Info.Interface + "." + c.Info.Name + "=" + std::to_string(c.Value.int64()));
  }));
  // Changed callbacks add up, unlike read callbacks, and run in the order they were connected. One
  // change to 4 therefore records "com.example.Settings.Quiet=4" and then "second".
  ASSERT_NO_ERR(so->ConnectChanged(&s, "Quiet", [&](const dbusutil::PropertyChanged&) { changes.push_back("second"); }));
  int writes = 0;
  // The write callback runs before the new value is compared with the old one, so it also sees the
  // write that changes nothing. The writes of -1, 0 and 4 make the count of 3 checked below,
  // although just the last one alters Quiet.
  ASSERT_NO_ERR(so->SetWriteCallback(&s, "Quiet", [&](const dbusutil::PropertyWrite& w) -> dbus1::Err {
    ++writes;
    // A plain error has no D-Bus name, so the client sees the general Unnamed one with the text
    // "negative".
    if (w.Value.int64() < 0) return dbusutil::ToError(Err::plain("negative"));
    return {};
  }));
  CallResult refused = set("/s", S, "Quiet", g_variant_new_int32(-1));
  EXPECT_EQ(refused.errorName, "com.tarnex.DBus.Error.Unnamed");
  EXPECT_EQ(refused.errorText, "negative");
  EXPECT_EQ(s.Quiet, 0);
  EXPECT_TRUE(set("/s", S, "Quiet", g_variant_new_int32(0)).ok());  // the same value: no change
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(set("/s", S, "Quiet", g_variant_new_int32(4)).ok());
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(changes, (std::vector<std::string>{"com.example.Settings.Quiet=4", "second"}));

  // Errors of the callback setters.
  struct Case {
    dbus1::Err err;
    const char* text;
  } cases[] = {
      {so->SetReadCallback(&s, "Nope", nullptr), "property not found"},
      {so->SetWriteCallback(&s, "Secret2", nullptr), "property not found"},
      {so->ConnectChanged(&s, "NotProp", nullptr), "property not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
  Extra x;
  // Extra is an implementer too, but not one of this server object, and that is reported before
  // the property name matters.
  EXPECT_EQ(so->SetReadCallback(&x, "Level", nullptr).message(), "not exported");
}

// Changes made through "Set" reach a GDBus proxy's property cache by the emit rules.
TEST_F(Framework, PropertiesWatchedByProxy) {
  Settings s;
  ASSERT_NO_ERR(srv->Export("/s", {&s}));
  auto so = srv->GetServerObject(&s);
  int quietChanges = 0;
  ASSERT_NO_ERR(so->ConnectChanged(&s, "Quiet", [&](const dbusutil::PropertyChanged&) { ++quietChanges; }));
  // The proxy is made before any change, so its cache starts with the initial values. Whatever
  // differs later must have come from a PropertiesChanged signal.
  GDBusProxy* proxy = client->proxy(dest, "/s", "com.example.Settings");
  ASSERT_TRUE(proxy);
  client->subscribe(dest);
  // Reads the proxy's local cache without a call to the server. A property that is not cached
  // shows as "(null)".
  auto cached = [&](const char* name) { return GVar(g_dbus_proxy_get_cached_property(proxy, name)).text(); };
  EXPECT_EQ(cached("Level"), "1");
  EXPECT_EQ(cached("Mode"), "'auto'");

  const std::string S = "com.example.Settings";
  ASSERT_TRUE(set("/s", S, "Level", g_variant_new_int32(7)).ok());
  ASSERT_TRUE(set("/s", S, "Mode", g_variant_new_string("manual")).ok());
  ASSERT_TRUE(set("/s", S, "Quiet", g_variant_new_int32(5)).ok());  // emit:false
  ASSERT_TRUE(set("/s", S, "Level", g_variant_new_int32(7)).ok());  // unchanged: nothing
  ASSERT_TRUE(set("/s", S, "Where", g_variant_new("(is)", 2, "w")).ok());
  ASSERT_TRUE(set("/s", S, "Count", g_variant_new_uint32(9)).ok());
  s.Count->bump();  // a change the property makes itself
  // Five signals are due: Level, Mode, Where, and two for Count, one from Set and one from bump.
  // The extra 100 ms let an unwanted sixth arrive, which the exact comparison of bodies would then
  // show.
  ASSERT_TRUE(client->waitSignals(5));
  client->pump(100ms);
  std::vector<std::string> bodies;
  for (const auto& sig : client->signals) {
    EXPECT_EQ(sig.path, "/s");
    EXPECT_EQ(sig.iface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(sig.member, "PropertiesChanged");
    bodies.push_back(sig.body.text());
  }
  // A body holds the interface, the changed properties with their values, and the names of
  // invalidated ones. Mode appears by name alone in the last part, because its rule is to announce
  // a change without the value.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "('com.example.Settings', {'Level': <7>}, @as [])",
                        "('com.example.Settings', @a{sv} {}, ['Mode'])",
                        "('com.example.Settings', {'Where': <(2, 'w')>}, @as [])",
                        "('com.example.Settings', {'Count': <uint32 9>}, @as [])",
                        "('com.example.Settings', {'Count': <uint32 10>}, @as [])",
                    }));
  EXPECT_EQ(cached("Level"), "7");
  EXPECT_EQ(cached("Mode"), "(null)");  // invalidated
  EXPECT_EQ(cached("Quiet"), "0");      // never signalled
  EXPECT_EQ(cached("Where"), "(2, 'w')");
  EXPECT_EQ(cached("Count"), "uint32 10");
  // The emit:false rule keeps the signal off the bus but not the callback inside the process, so
  // the one write to Quiet is counted.
  EXPECT_EQ(quietChanges, 1);
  // The server holds 5 while the proxy's cache still says 0, the price of a property that does not
  // signal its changes.
  EXPECT_EQ(get("/s", S, "Quiet").value.text(), "(<5>,)");
  g_object_unref(proxy);
}

TEST_F(Framework, ProgramMadePropertyChanges) {
  Settings s, unexported;
  ASSERT_NO_ERR(srv->Export("/s", {&s}));
  client->subscribe(dest);
  using dbus1::toValue;

  // Errors first: nothing is sent for them.
  struct Case {
    dbus1::Err err;
    const char* text;
  } cases[] = {
      {srv->EmitPropertyChanged(&s, "Nope", toValue(int32_t(1))), "property not found"},
      {srv->EmitPropertyChanged(&s, "Level", toValue(uint32_t(1))), "property signature not equal"},
      {srv->EmitPropertyChanged(&unexported, "Level", toValue(int32_t(1))), "v is not exported"},
      {srv->EmitPropertiesChanged(&s, {{"Mode", toValue(std::string("x"))}}, {"Mode"}),
       "property appears in both propValMap and invalidateProps"},
      {srv->EmitPropertiesChanged(&s, {}, {"Nope"}), "property not found"},
      {srv->EmitPropertiesChanged(&s, {{"Level", toValue(int64_t(1))}}, {}), "property signature not equal"},
      {srv->EmitPropertiesChanged(&unexported, {}, {}), "v is not exported"},
      {srv->DumpProperties(&unexported).second, "not exported"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
  // For an object that is not exported there is no delay to end, so the returned stop function is
  // empty.
  EXPECT_FALSE(srv->DelayEmitPropertyChanged(&unexported));

  // At once, by the emit rules.
  EXPECT_NO_ERR(srv->EmitPropertyChanged(&s, "Level", toValue(int32_t(3))));
  EXPECT_NO_ERR(srv->EmitPropertyChanged(&s, "Mode", toValue(std::string("m"))));
  EXPECT_NO_ERR(srv->EmitPropertyChanged(&s, "Quiet", toValue(int32_t(3))));
  // Whatever the rules say.
  EXPECT_NO_ERR(srv->EmitPropertiesChanged(&s, {}, {"Mode"}));
  // Naming a property here overrides its rule. Quiet is sent with a value in spite of emit:false,
  // and Level, which normally carries its value, is just invalidated.
  EXPECT_NO_ERR(srv->EmitPropertiesChanged(&s, {{"Quiet", toValue(int32_t(2))}}, {"Level"}));

  // Delayed: queued until the stop function, the later value of a name replacing the earlier.
  auto stop = srv->DelayEmitPropertyChanged(&s);
  ASSERT_TRUE(stop);
  // While the delay lasts, these four calls are merged. Level 4 gives way to 5, Mode is kept as an
  // invalidated name and Quiet is dropped, so one signal remains: {'Level': <5>} with ['Mode'].
  EXPECT_NO_ERR(srv->EmitPropertyChanged(&s, "Level", toValue(int32_t(4))));
  EXPECT_NO_ERR(srv->EmitPropertyChanged(&s, "Mode", toValue(std::string("n"))));
  EXPECT_NO_ERR(srv->EmitPropertyChanged(&s, "Level", toValue(int32_t(5))));
  EXPECT_NO_ERR(srv->EmitPropertyChanged(&s, "Quiet", toValue(int32_t(5))));
  // Four signals have gone out so far: one for Level, two for Mode, and one that joins Quiet and
  // Level. The pump gives a signal that escaped the delay time to arrive.
  ASSERT_TRUE(client->waitSignals(4));
  client->pump(100ms);
  EXPECT_EQ(client->signals.size(), 4u);  // nothing of the delay yet
  EXPECT_FALSE(stop());
  EXPECT_FALSE(stop());  // a second call does nothing

  // A delay whose queue holds only emit:false changes sends nothing.
  auto quiet = srv->DelayEmitPropertyChanged(&s);
  EXPECT_NO_ERR(srv->EmitPropertyChanged(&s, "Quiet", toValue(int32_t(6))));
  EXPECT_FALSE(quiet());

  // The four from before plus the merged one. The delay holding nothing but Quiet adds none.
  ASSERT_TRUE(client->waitSignals(5));
  client->pump(100ms);
  std::vector<std::string> bodies;
  for (const auto& sig : client->signals) bodies.push_back(sig.body.text());
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "('com.example.Settings', {'Level': <3>}, @as [])",
                        "('com.example.Settings', @a{sv} {}, ['Mode'])",
                        "('com.example.Settings', @a{sv} {}, ['Mode'])",
                        "('com.example.Settings', {'Quiet': <2>}, ['Level'])",
                        "('com.example.Settings', {'Level': <5>}, ['Mode'])",
                    }));
}

TEST_F(Framework, DelaysFollowOneAnother) {
  Settings s;
  ASSERT_NO_ERR(srv->Export("/s", {&s}));
  auto first = srv->DelayEmitPropertyChanged(&s);
  // Atomic because the thread writes it while the test reads it.
  std::atomic<bool> second{false};
  std::thread t([&] {
    auto stop = srv->DelayEmitPropertyChanged(&s);
    second = true;
    EXPECT_NO_ERR(stop());
  });
  std::this_thread::sleep_for(100ms);
  // The thread is held inside DelayEmitPropertyChanged, since the first delay is still open, and
  // so has not set the flag.
  EXPECT_FALSE(second);
  // Must come before the join: the thread cannot go on until the first delay ends, and joining
  // earlier would wait forever.
  EXPECT_NO_ERR(first());
  t.join();
  EXPECT_TRUE(second);
}

TEST_F(Framework, DumpProperties) {
  Settings s;
  ASSERT_NO_ERR(srv->Export("/s", {&s}));
  auto [text, err] = srv->DumpProperties(&s);
  ASSERT_NO_ERR(err);
  // Builds the expected paragraph for one property. The address of the mutex that guards the value
  // is part of the text, so the test has to take it from this very object.
  auto block = [](const char* name, const void* mu, const char* sig, const char* access, const char* emit) {
    return fmt::format("property name: {}\nvalueMu: {}\nsignature: {}\naccess: {}\nemit: {}\n\n", name, fmt::ptr(mu),
                       sig, access, emit);
  };
  // Properties come in name order. Count manages its own value and has no mutex, Guarded has one
  // of its own, and the rest share PropsMu. Secret is listed although it cannot be read, since
  // this is a dump for the program and not a reply to a client.
  EXPECT_EQ(text, block("Count", nullptr, "u", "readwrite", "true") +
                      block("Guarded", &s.GuardedMu, "s", "read", "true") +
                      block("Level", &s.PropsMu, "i", "readwrite", "true") +
                      block("Mode", &s.PropsMu, "s", "readwrite", "invalidates") +
                      block("Quiet", &s.PropsMu, "i", "readwrite", "false") +
                      block("Secret", &s.PropsMu, "s", "write", "true") +
                      block("Where", &s.PropsMu, "(is)", "readwrite", "true"));
  // Spells out the text for a null mutex as a literal, so that it does not depend on how fmt
  // prints a null pointer in the block above.
  EXPECT_NE(text.find("valueMu: 0x0\n"), std::string::npos);
}

// ---- signals ------------------------------------------------------------------------------

TEST_F(Framework, Signals) {
  Device dev;
  ASSERT_NO_ERR(srv->Export("/d", {&dev}));
  client->subscribe(dest);
  // Arguments can be given one by one, as here, or packed in Args, as in the next call. Both forms
  // send the same kind of body.
  EXPECT_NO_ERR(srv->Emit(&dev, "EnrollStatus", std::string("u1"), int32_t(3), std::string("{\"p\":1}")));
  EXPECT_NO_ERR(srv->Emit(&dev, "VerifyStatus", dbus1::Args(std::string("u2"), int32_t(-1), std::string())));

  Device other;
  // The signal name, the number of arguments and the type of each are checked against the
  // declaration, and the message gives the zero-based index of the first mismatch. Types must
  // agree exactly: an int64 does not pass for "i", nor an object path for "s", although both hold
  // text.
  struct Case {
    dbus1::Err err;
    const char* text;
  } cases[] = {
      {srv->Emit(&dev, "Nope", std::string("u1"), int32_t(3), std::string()), "not found signal"},
      {srv->Emit(&dev, "", std::string("u1"), int32_t(3), std::string()), "not found signal"},
      {srv->Emit(&dev, "EnrollStatus", std::string("u1"), int32_t(3)), "signal args length not equal"},
      {srv->Emit(&dev, "EnrollStatus", std::string("u1"), int64_t(3), std::string()), "signal arg[1] type not match"},
      {srv->Emit(&dev, "EnrollStatus", dbus1::ObjectPath("/u"), int32_t(3), std::string()),
       "signal arg[0] type not match"},
      {srv->Emit(&other, "EnrollStatus", std::string("u1"), int32_t(3), std::string()), "v is not exported"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);

  ASSERT_TRUE(client->waitSignals(2));
  client->pump(100ms);
  // Exactly the two successful emissions arrive, so the refused ones sent nothing.
  ASSERT_EQ(client->signals.size(), 2u);
  EXPECT_EQ(client->signals[0].path, "/d");
  EXPECT_EQ(client->signals[0].iface, "com.example.Device");
  EXPECT_EQ(client->signals[0].member, "EnrollStatus");
  EXPECT_EQ(client->signals[0].body.text(), "('u1', 3, '{\"p\":1}')");
  EXPECT_EQ(client->signals[1].member, "VerifyStatus");
  EXPECT_EQ(client->signals[1].body.text(), "('u2', -1, '')");

  ASSERT_NO_ERR(srv->StopExport(&dev));
  EXPECT_EQ(srv->Emit(&dev, "EnrollStatus", std::string("u1"), int32_t(3), std::string()).message(),
            "v is not exported");
  // Exported again before Quit, so that the last error comes from the closed connection and not
  // from a missing export.
  ASSERT_NO_ERR(srv->Export("/d", {&dev}));
  // Closes the server's connection, so nothing that needs the bus can follow in this test.
  srv->Quit();
  EXPECT_EQ(srv->Emit(&dev, "EnrollStatus", std::string("u1"), int32_t(3), std::string()).message(),
            "dbus: connection closed by user");
}

// An implementer that answers an empty interface name (the device without its sensor):
// emission, property access and introspection fail or leave it out, and the process goes on.
TEST_F(Framework, AbsentInterface) {
  Device dev;
  ASSERT_NO_ERR(srv->Export("/d", {&dev}));
  client->subscribe(dest);
  // From here on the implementer, still exported, answers an empty interface name. The calls below
  // meet it in that state.
  dev.present = false;
  EXPECT_TRUE(srv->Emit(&dev, "EnrollStatus", std::string("u1"), int32_t(3), std::string()));
  EXPECT_TRUE(srv->EmitPropertyChanged(&dev, "State", dbus1::toValue(int32_t(3))));
  EXPECT_TRUE(srv->EmitPropertiesChanged(&dev, {}, {}));
  // With no interface name to emit for, no delay is started and the stop function is empty.
  EXPECT_FALSE(srv->DelayEmitPropertyChanged(&dev));
  EXPECT_TRUE(srv->DumpProperties(&dev).second);
  EXPECT_EQ(get("/d", "com.example.Device", "State").errorName,
            "org.freedesktop.DBus.Properties.Error.InterfaceNotFound");
  // The absent implementer's own name is now empty as well, yet asking for "" must not find it.
  EXPECT_EQ(get("/d", "", "State").errorName, "org.freedesktop.DBus.Properties.Error.InterfaceNotFound");
  std::string text = introspect("/d");
  EXPECT_EQ(text.find("com.example.Device"), std::string::npos);
  // The path itself stays exported and keeps its standard interfaces; the device's part alone
  // drops out.
  EXPECT_NE(text.find("org.freedesktop.DBus.Properties"), std::string::npos);
  client->pump(100ms);
  EXPECT_TRUE(client->signals.empty());

  // Signals work again without a new export, so the absence is not remembered once the name is
  // back.
  dev.present = true;
  EXPECT_NO_ERR(srv->Emit(&dev, "EnrollStatus", std::string("u1"), int32_t(3), std::string()));
  EXPECT_TRUE(client->waitSignals(1));
}

// ---- export rules -------------------------------------------------------------------------

TEST_F(Framework, ExportRules) {
  Device dev;
  Extra x1, x2;
  Bare bare;
  // Lists that NewServerObject must refuse. The duplicate row puts another implementer between the
  // two that share an interface name, so comparing neighbours would not be enough to find it.
  struct Case {
    std::string path;
    std::vector<dbusutil::Implementer*> impls;
    const char* text;
  } refused[] = {
      {"a/b", {&dev}, "path invalid"},
      {"/a/", {&dev}, "path invalid"},
      {"/a", {}, "no implementer"},
      {"/a", {&x1, &dev, &x2}, "interface duplicated"},
      {"/a", {&bare}, "v is not a struct pointer"},
  };
  for (const auto& c : refused) EXPECT_EQ(srv->NewServerObject(dbus1::ObjectPath(c.path), c.impls).second.message(), c.text) << c.path;

  // Works although dev was part of several refused lists: a refusal leaves no mark on the
  // implementers.
  ASSERT_NO_ERR(srv->Export("/d", {&dev}));
  EXPECT_TRUE(srv->IsExported(&dev));
  EXPECT_EQ(srv->GetServerObject(&dev), srv->GetServerObjectByPath("/d"));
  EXPECT_EQ(srv->GetServerObject(&dev)->Path().String(), "/d");
  // An implementer can be exported at one path at a time, and a path can hold one server object.
  // The two calls break one of these rules each, and their messages differ.
  EXPECT_EQ(srv->Export("/d2", {&dev}).message(), "implementer is exported");
  EXPECT_EQ(srv->Export("/d", {&x1}).message(), "server object is exported");
  EXPECT_EQ(srv->StopExport(&x1).message(), "server object not found");
  EXPECT_EQ(srv->StopExportByPath("/nope").message(), "server object not found");

  // A failed export leaves its first implementer's methods without the standard interfaces.
  auto [so, err] = srv->NewServerObject("/p", {&x1, &dev});
  ASSERT_NO_ERR(err);
  EXPECT_EQ(so->Export().message(), "implementer is exported");
  EXPECT_TRUE(call("/p", "com.example.Extra", "Hello").ok());
  // The call fails because "/p" has no Properties interface at all, so the error is about the
  // interface and not about the unknown property X.
  EXPECT_EQ(get("/p", "com.example.Extra", "X").errorName, "org.freedesktop.DBus.Error.UnknownInterface");
  EXPECT_EQ(so->Export().message(), "implementer is exported");
  // The failed object is not registered under its path, and stopping it is refused as if it had
  // never been exported.
  EXPECT_FALSE(srv->GetServerObjectByPath("/p"));
  EXPECT_EQ(so->StopExport().message(), "server object is not exported");

  // Unexported, the path answers as one without an object; then it can be exported again.
  auto d = srv->GetServerObject(&dev);
  ASSERT_NO_ERR(srv->StopExportByPath("/d"));
  EXPECT_FALSE(srv->IsExported(&dev));
  EXPECT_EQ(d->StopExport().message(), "server object is not exported");
  // The connection's own listing answers, empty because no object lies below this path.
  EXPECT_EQ(introspect("/d"), "<node>\n</node>");
  EXPECT_EQ(call("/d", "com.example.Device", "StopEnroll").errorName, "org.freedesktop.DBus.Error.UnknownInterface");
  ASSERT_NO_ERR(d->Export());
  EXPECT_TRUE(call("/d", "com.example.Device", "StopEnroll").ok());
  EXPECT_TRUE(srv->IsExported(&dev));
}

// ---- names and the bus daemon -------------------------------------------------------------

TEST_F(Framework, NamesAndBusQueries) {
  EXPECT_NO_ERR(srv->RequestName("com.example.Svc"));
  // Asking again fails even though this same connection already owns the name.
  EXPECT_EQ(srv->RequestName("com.example.Svc").message(), "name com.example.Svc already taken");
  // The client is a separate connection on the same bus. The reply 1 is the D-Bus code for having
  // become the primary owner.
  ASSERT_EQ(client->requestName("com.example.Other"), 1u);
  EXPECT_EQ(srv->RequestName("com.example.Other").message(), "name com.example.Other already taken");

  // The owner comes back as a unique connection name, which for the server is the address the
  // client uses as dest.
  EXPECT_EQ(srv->GetNameOwner("com.example.Svc").first, dest);
  EXPECT_EQ(srv->NameHasOwner("com.example.Svc").first, true);
  EXPECT_EQ(srv->NameHasOwner("com.example.Nobody").first, false);
  // A name without an owner is an error here, with an empty string as the value, whereas
  // NameHasOwner answers false for it.
  auto [owner, ownerErr] = srv->GetNameOwner("com.example.Nobody");
  EXPECT_EQ(owner, "");
  EXPECT_TRUE(ownerErr);
  EXPECT_EQ(srv->GetConnPID(client->uniqueName()).first, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(srv->GetConnUID(client->uniqueName()).first, static_cast<uint32_t>(::getuid()));
  // No connection on the test bus has this unique name, so the query gives 0 together with an
  // error. A caller must look at the error before using the value.
  auto [pid, pidErr] = srv->GetConnPID(":1.9999");
  EXPECT_EQ(pid, 0u);
  EXPECT_TRUE(pidErr);

  EXPECT_NO_ERR(srv->ReleaseName("com.example.Svc"));
  EXPECT_EQ(srv->NameHasOwner("com.example.Svc").first, false);
  // The client becomes primary owner at once, which shows that the release gave the name up on the
  // bus and not just in the server's own records.
  EXPECT_EQ(client->requestName("com.example.Svc"), 1u);
}

}  // namespace
}  // namespace fwtest
