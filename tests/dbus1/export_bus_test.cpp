// Exported methods called by an independent GDBus client through a private dbus-daemon:
// replies, error replies, argument checks, lookups, the peer interface, child listings,
// subtree exports, replacing and removing exports, and signals sent with Emit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "bus_conn.h"
#include "bus_fixture.h"
#include "dbus1/conn/conn.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/wire_rules.h"
#include "err_checks.h"
#include "gdbus_client.h"
#include "machine_id.h"

// Travels as a structure of an int32 and a string: the Sum call below passes (10, 'p') for X = 10
// and Label = "p".
struct Point {
  int32_t X = 0;
  std::string Label;
};
// Names the fields in the order the callers write them, X before Label. The macro is used at
// global scope, outside dbus1, where Point itself is declared.
DBUS1_RECORD(Point, dbus1::field("X", &Point::X), dbus1::field("Label", &Point::Label));

namespace dbus1 {
namespace {

using namespace std::chrono_literals;
using testbus::connectHello;
using testbus::GdbusClient;
using testbus::PrivateBus;
using testbus::Seen;

// The exported test object.
struct Calc {
  // The Err comes last and is not part of the reply body: ('ab', 7) is answered with the single
  // string 'ab:7'.
  std::tuple<std::string, Err> Concat(const std::string& s, int32_t n) {
    return {s + ":" + std::to_string(n), Err()};
  }
  // The Sender parameter is filled from the call and not from its body, so a caller passes no
  // arguments, and one that passes ('x',) gets InvalidArgs.
  std::pair<std::string, Err> Who(Sender who) { return {who, Err()}; }
  // Reads path and member back from the call's own headers, which lets the subtree and renaming
  // tests see which path and name a call arrived under. Only `arg` comes from the body.
  std::tuple<ObjectPath, std::string, std::string, Err> Where(Message call, const std::string& arg) {
    return {headerPath(call, FieldPath), headerText(call, FieldMember), arg, Err()};
  }
  // With only an Err to return, success goes out as a reply with an empty body, printed as ().
  Err Nothing() { return {}; }
  // The caller picks the error name, so a test can ask for a valid one or, as 'not a name' does
  // further down, for one that must not be sent.
  Err Fail(const std::string& name, const std::string& text) { return NewBusError(name, text); }
  // Takes a dictionary and a structure in one call. {'a': 1, 'b': 2} with (10, 'p') gives 10 + 1 +
  // 2 = 13; the label plays no part in the sum.
  std::tuple<int32_t, Err> Sum(const std::map<std::string, int32_t>& m, Point p) {
    int32_t s = p.X;
    for (const auto& [_, v] : m) s += v;
    return {s, Err()};
  }
  // The text keeps the type of what the variant holds: <[uint32 1, 2]> comes back as '@au [1, 2]'.
  std::tuple<std::string, Err> Describe(Variant v) { return {v.String(), Err()}; }
  // A text that cannot be sent (1: not UTF-8, 2: a zero byte inside), or a good one.
  std::tuple<std::string, Err> Text(uint32_t kind) {
    // The byte c3 opens a two-byte UTF-8 sequence and nothing follows it, which makes the text
    // invalid.
    if (kind == 1) return {"caf\xc3", Err()};
    // The explicit length 3 keeps the zero byte and the b after it; built from the literal alone,
    // the string would end after the a.
    if (kind == 2) return {std::string("a\0b", 3), Err()};
    return {"caf\xc3\xa9", Err()};
  }
  // Not exportable: no bus error last.
  std::string Plain() { return "plain"; }

  // Pairs each name callers use with its method. Plain is listed on purpose: its missing Err must
  // not make Export fail, only leave that one name answering UnknownMethod.
  static Methods<Calc> dbusMethods() {
    return {{"Concat", &Calc::Concat}, {"Who", &Calc::Who},   {"Where", &Calc::Where},
            {"Nothing", &Calc::Nothing}, {"Fail", &Calc::Fail}, {"Sum", &Calc::Sum},
            {"Describe", &Calc::Describe}, {"Text", &Calc::Text}, {"Plain", &Calc::Plain}};
  }
};

const char* kIface = "com.zezovavaro.Calc";
const std::string kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
const std::string kUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
const std::string kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

// Each test gets a private bus with two peers on it: the GDBus client that calls, and the
// library's connection that exports. What the tests compare is therefore what a foreign
// implementation saw on the wire.
class ExportTest : public ::testing::Test {
 protected:
  // The bus has to be up before either peer can use its address. A failed ASSERT here skips the
  // test body, but TearDown still runs, which is why it checks conn for null.
  void SetUp() override {
    ASSERT_TRUE(bus.ok());
    client = std::make_unique<GdbusClient>(bus.address());
    ASSERT_TRUE(client->ok());
    conn = connectHello(bus.address());
    ASSERT_TRUE(conn);
    // The connection's own unique name, used as the destination of calls and as the sender
    // expected on its signals.
    me = conn->Names()[0];
  }
  void TearDown() override {
    if (conn) (void)conn->Close();  // teardown: a failed close does not concern the test
  }
  // `args` is a tuple in GVariant text form, null for a call without arguments. A null `iface`
  // leaves the INTERFACE header out, which makes the library look the member up by name alone.
  Seen call(const char* path, const char* iface, const char* member, const char* args = nullptr) {
    return client->call(me, path, iface, member, args);
  }
  // The child names of a path's listing, checking the text's frame on the way.
  std::set<std::string> children(const char* path) {
    Seen r = call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
    EXPECT_EQ(r.errorName, "") << path;
    std::string xml = r.text;
    std::set<std::string> out;
    EXPECT_EQ(xml.rfind("<node>", 0), 0u) << xml;
    EXPECT_TRUE(xml.size() >= 8 && xml.compare(xml.size() - 8, 8, "\n</node>") == 0) << xml;
    // Cuts off the 6 characters of "<node>" in front and the 8 of "\n</node>" behind, 14 together.
    // A listing without children is exactly 14 long and leaves an empty middle.
    std::string mid = xml.substr(6, xml.size() - 14);
    const std::string open = "\n\t<node name=\"", close = "\"/>";
    for (size_t at = 0; at < mid.size();) {
      // Each child must start right where the last one ended, so stray text between entries fails
      // the test instead of being skipped.
      EXPECT_EQ(mid.compare(at, open.size(), open), 0) << xml;
      size_t end = mid.find(close, at);
      // Without a closing quote there is no next position to go on from; leaving the loop keeps a
      // malformed listing from running on.
      if (end == std::string::npos) break;
      // For one child f the opening text is 14 long: the name ends at 15, substr(14, 1) gives "f",
      // and the next position is 15 + 3 = 18, the end of the middle part.
      out.insert(mid.substr(at + open.size(), end - at - open.size()));
      at = end + close.size();
    }
    return out;
  }

  // Declared first and so destroyed last, after the client and the connection that use it.
  PrivateBus bus;
  std::unique_ptr<GdbusClient> client;
  ConnPtr conn;
  std::string me;
  // Exported by address in most tests. TearDown closes the connection before the fixture's
  // members, this one among them, are destroyed.
  Calc calc;
};

TEST_F(ExportTest, CallsRepliesAndErrorReplies) {
  ASSERT_NO_ERR(conn->Export(&calc, "/calc", kIface));
  // GVariant prints a tuple of one value with a trailing comma, hence the "',)" at the end here
  // and in the other expected bodies.
  std::string who = "('" + client->uniqueName() + "',)";
  // An empty errorName marks a call that must succeed and have `body` compared; otherwise the
  // error's name and text are what counts and `body` stays empty.
  struct Case {
    const char* iface;
    const char* member;
    const char* args;
    std::string body;       // the reply body, or
    std::string errorName;  // the error reply's name and text
    std::string errorText;
  } cases[] = {
      {kIface, "Concat", "('ab', 7)", "('ab:7',)", "", ""},
      {nullptr, "Concat", "('ab', 7)", "('ab:7',)", "", ""},  // no INTERFACE: any interface
      {kIface, "Who", nullptr, who, "", ""},
      {kIface, "Where", "('q',)", "('/calc', 'Where', 'q')", "", ""},
      {kIface, "Sum", "({'a': 1, 'b': 2}, (10, 'p'))", "(13,)", "", ""},
      {kIface, "Describe", "(<[uint32 1, 2]>,)", "('@au [1, 2]',)", "", ""},
      {kIface, "Nothing", nullptr, "()", "", ""},
      {kIface, "Fail", "('com.zezovavaro.Boom', 'it broke')", "", "com.zezovavaro.Boom", "it broke"},
      // Argument count and types; Sender and Message parameters take no body value.
      {kIface, "Concat", "('ab',)", "", kInvalidArgs, "Invalid type / number of args"},
      {kIface, "Concat", "('ab', 7, 8)", "", kInvalidArgs, "Invalid type / number of args"},
      {kIface, "Concat", "(7, 'ab')", "", kInvalidArgs, "Invalid type / number of args"},
      {kIface, "Concat", nullptr, "", kInvalidArgs, "Invalid type / number of args"},
      {kIface, "Who", "('x',)", "", kInvalidArgs, "Invalid type / number of args"},
      {kIface, "Where", nullptr, "", kInvalidArgs, "Invalid type / number of args"},
      {kIface, "Sum", "({'a': 'x'}, (1, 'p'))", "", kInvalidArgs, "Invalid type / number of args"},
      // Lookups.
      {kIface, "Plain", nullptr, "", kUnknownMethod, "Unknown / invalid method"},
      {kIface, "Missing", nullptr, "", kUnknownMethod, "Unknown / invalid method"},
      {nullptr, "Missing", nullptr, "", kUnknownMethod, "Unknown / invalid method"},
      {"com.zezovavaro.Other", "Concat", "('ab', 7)", "", kUnknownInterface,
       "Object does not implement the interface"},
      // The exact object has no default interfaces.
      {"org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "", kUnknownInterface,
       "Object does not implement the interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.iface ? c.iface : "(none)") + "." + c.member + (c.args ? c.args : ""));
    Seen r = call("/calc", c.iface, c.member, c.args);
    if (c.errorName.empty()) {
      EXPECT_EQ(r.type, G_DBUS_MESSAGE_TYPE_METHOD_RETURN) << r.errorName << " " << r.text;
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.type, G_DBUS_MESSAGE_TYPE_ERROR);
      EXPECT_EQ(r.errorName, c.errorName);
      EXPECT_EQ(r.text, c.errorText);
      // Beyond its text, the error's whole body is checked: exactly one string and nothing after
      // it.
      EXPECT_EQ(r.body, "('" + c.errorText + "',)");
    }
  }
}

// An empty reply still has the header, with the empty signature as its value; hasSignature tells
// that apart from a missing header. A signal without values differs, as the Emit test shows.
TEST_F(ExportTest, RepliesAlwaysCarryASignature) {
  ASSERT_NO_ERR(conn->Export(&calc, "/calc", kIface));
  Seen empty = call("/calc", kIface, "Nothing");
  EXPECT_TRUE(empty.hasSignature);
  EXPECT_EQ(empty.signature, "");
  Seen two = call("/calc", kIface, "Where", "('x',)");
  EXPECT_TRUE(two.hasSignature);
  // An object path and two strings, one for each value Where returns before its Err.
  EXPECT_EQ(two.signature, "oss");
  Seen ping = call("/anywhere", "org.freedesktop.DBus.Peer", "Ping");
  EXPECT_TRUE(ping.hasSignature);
  EXPECT_EQ(ping.signature, "");
}

// Peer is answered at the root, at an exported object and at a path where nothing was exported,
// since it belongs to the connection and not to an object.
TEST_F(ExportTest, PeerOnEveryPath) {
  ASSERT_NO_ERR(conn->Export(&calc, "/calc", kIface));
  std::string id = "('" + MachineID() + "',)";
  for (const char* path : {"/", "/calc", "/nothing/here"}) {
    SCOPED_TRACE(path);
    Seen ping = call(path, "org.freedesktop.DBus.Peer", "Ping");
    EXPECT_EQ(ping.type, G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    EXPECT_EQ(ping.body, "()");
    EXPECT_EQ(call(path, "org.freedesktop.DBus.Peer", "GetMachineId").body, id);
    // Concat does exist at /calc, but naming Peer confines the lookup to Peer, so the answer is
    // the same unknown method on all three paths.
    Seen other = call(path, "org.freedesktop.DBus.Peer", "Concat", "('ab', 7)");
    EXPECT_EQ(other.errorName, kUnknownMethod);
    EXPECT_EQ(other.text, "Unknown / invalid method");
  }
  // Peer applies only when the call names it.
  EXPECT_EQ(call("/nothing", nullptr, "Ping").errorName, kUnknownMethod);
  // The command-line tool agrees.
  std::string cmd = "DBUS_SYSTEM_BUS_ADDRESS='" + bus.address() + "' gdbus call --system --dest " + me +
                    " --object-path /x --method org.freedesktop.DBus.Peer.GetMachineId";
  // The variable in the command makes the tool take the private bus for the system bus, so the
  // call reaches this connection and not the machine's real bus.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256] = {};
  // Reads until the tool closes its output or the buffer is full; the string is then built from
  // the count, so it does not depend on a terminator.
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), id + "\n");
}

// The flag silences only the successful replies of exported methods. Error replies go out
// regardless, and so do the answers of the Peer interface.
TEST_F(ExportTest, NoReplyExpected) {
  ASSERT_NO_ERR(conn->Export(&calc, "/calc", kIface));
  struct Case {
    const char* iface;
    const char* member;
    const char* args;
    bool answered;
    std::string errorName;
  } cases[] = {
      {"org.freedesktop.DBus.Peer", "Ping", nullptr, true, ""},
      {"org.freedesktop.DBus.Peer", "GetMachineId", nullptr, true, ""},
      {"org.freedesktop.DBus.Peer", "Nope", nullptr, true, kUnknownMethod},
      {kIface, "Fail", "('com.zezovavaro.Boom', 'x')", true, "com.zezovavaro.Boom"},
      {kIface, "Concat", "('ab',)", true, kInvalidArgs},
      {kIface, "Missing", nullptr, true, kUnknownMethod},
      {"com.zezovavaro.None", "X", nullptr, true, kUnknownInterface},
      {kIface, "Concat", "('ab', 7)", false, ""},
      {kIface, "Nothing", nullptr, false, ""},
  };
  // All calls are sent before the first reply is awaited, and each reply is then found by its
  // serial, so the order they arrive in does not matter.
  std::vector<uint32_t> serials;
  for (const Case& c : cases)
    serials.push_back(client->send(me, "/calc", c.iface, c.member, c.args, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED));
  // The two silent calls stand last in the table so that their short wait starts only after every
  // expected answer has come in. Add new answered cases before them.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.iface) + "." + c.member);
    // The silent ones had all the time the answered ones took, and a little more.
    auto r = client->reply(serials[i], c.answered ? 10s : 300ms);
    // Stops the test on a mismatch in either direction: a reply that should not have come fails it
    // as much as a missing one.
    ASSERT_EQ(r.has_value(), c.answered);
    if (r) {
      EXPECT_EQ(r->errorName, c.errorName);
    }
  }
}

// Only the four leaves are exported; the paths between them exist just because something lies
// below, and their listing is worked out from the exported paths.
TEST_F(ExportTest, ChildListingOfPathsWithoutAnObject) {
  for (const char* path : {"/a/b/c", "/a/d", "/a/b/e/f", "/x"})
    ASSERT_NO_ERR(conn->Export(&calc, path, kIface)) << path;
  using S = std::set<std::string>;
  // Three of the exports lie below /a, yet it is listed once, and only the first path element
  // shows, not the whole path.
  EXPECT_EQ(children("/"), (S{"a", "x"}));
  EXPECT_EQ(children("/a"), (S{"b", "d"}));
  EXPECT_EQ(children("/a/b"), (S{"c", "e"}));
  EXPECT_EQ(children("/a/b/e"), (S{"f"}));
  EXPECT_EQ(children("/a/b/c/leaf"), S{});
  EXPECT_EQ(children("/ab"), S{});  // a prefix of a name is not a parent
  // The exact text at a leaf, and at a parent (one child, so the order is fixed).
  EXPECT_EQ(call("/zzz", "org.freedesktop.DBus.Introspectable", "Introspect").text, "<node>\n</node>");
  EXPECT_EQ(call("/a/b/e", "org.freedesktop.DBus.Introspectable", "Introspect").text,
            "<node>\n\t<node name=\"f\"/>\n</node>");
  // Without an INTERFACE header too.
  EXPECT_EQ(call("/a/b/e", nullptr, "Introspect").text, "<node>\n\t<node name=\"f\"/>\n</node>");
  // Other interfaces are unknown where there is no object.
  EXPECT_EQ(call("/a", kIface, "Concat", "('x', 1)").errorName, kUnknownInterface);
  // With no interface named there is none to call unknown, so the error is about the method
  // instead.
  EXPECT_EQ(call("/a", nullptr, "Concat", "('x', 1)").errorName, kUnknownMethod);
}

// A lookup takes the exact path if it has an object, otherwise the nearest exported path above it,
// and there only what was exported as a subtree.
TEST_F(ExportTest, SubtreeExports) {
  Calc inner;
  ASSERT_NO_ERR(conn->ExportSubtree(&calc, "/tree", kIface));
  ASSERT_NO_ERR(conn->Export(&inner, "/tree/own", "com.zezovavaro.Own"));
  ASSERT_NO_ERR(conn->ExportSubtree(&calc, "/", "com.zezovavaro.Root"));
  struct Case {
    const char* path;
    const char* iface;
    std::string body, errorName;
  } cases[] = {
      {"/tree", kIface, "('/tree', 'Where', 'x')", ""},
      {"/tree/a", kIface, "('/tree/a', 'Where', 'x')", ""},
      {"/tree/a/b/c", kIface, "('/tree/a/b/c', 'Where', 'x')", ""},
      {"/tree/a/b/c", nullptr, "('/tree/a/b/c', 'Where', 'x')", ""},
      // An object of its own shadows the subtree above it...
      {"/tree/own", kIface, "", kUnknownInterface},
      {"/tree/own", "com.zezovavaro.Own", "('/tree/own', 'Where', 'x')", ""},
      // ...and its children inherit only from the nearest exported path, which shares nothing.
      {"/tree/own/x", kIface, "", kUnknownInterface},
      {"/treetop", kIface, "", kUnknownInterface},
      // The root path is never searched for subtree interfaces.
      {"/other", "com.zezovavaro.Root", "", kUnknownInterface},
      {"/", "com.zezovavaro.Root", "('/', 'Where', 'x')", ""},
  };
  // Every case calls Where, whose first value is the path as called: a handler exported at /tree
  // sees /tree/a/b/c, not /tree.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.iface ? c.iface : "(none)"));
    Seen r = call(c.path, c.iface, "Where", "('x',)");
    EXPECT_EQ(r.errorName, c.errorName);
    // An error case has no expected body of its own; its body must be just the error text as a
    // single string.
    EXPECT_EQ(r.body, c.errorName.empty() ? c.body : "('" + r.text + "',)");
  }
  // Below a subtree export the child listing is still there.
  EXPECT_EQ(children("/tree/a"), std::set<std::string>{});
  EXPECT_EQ(children("/tree/x"), std::set<std::string>{});
}

TEST_F(ExportTest, ReplacingAndRemovingExports) {
  ASSERT_NO_ERR(conn->Export(&calc, "/r", kIface));
  ASSERT_NO_ERR(conn->ExportMethodTable({{"Other", [](int32_t n) -> std::pair<int32_t, Err> {
                                          return {n + 1, Err()};
                                        }}},
                                       "/r", "com.zezovavaro.Second"));
  EXPECT_EQ(call("/r", "com.zezovavaro.Second", "Other", "(1,)").body, "(2,)");
  // Found without an INTERFACE header although the path has two interfaces, since Other exists in
  // only one of them.
  EXPECT_EQ(call("/r", nullptr, "Other", "(1,)").body, "(2,)");
  // Two interfaces on one path still make one child.
  EXPECT_EQ(children("/"), std::set<std::string>{"r"});

  // Same interface name again: the whole interface is replaced.
  ASSERT_NO_ERR(conn->ExportMethodTable({{"Fresh", []() -> std::pair<std::string, Err> {
                                          return {"fresh", Err()};
                                        }},
                                        {"Skipped", 7}},
                                       "/r", kIface));
  EXPECT_EQ(call("/r", kIface, "Fresh").body, "('fresh',)");
  // Concat was there before the second export under this name; its absence shows that the tables
  // are not merged.
  EXPECT_EQ(call("/r", kIface, "Concat", "('a', 1)").errorName, kUnknownMethod);
  // The entry's value is the number 7, not a function. The export as a whole succeeds, and only
  // this name is left out.
  EXPECT_EQ(call("/r", kIface, "Skipped").errorName, kUnknownMethod);

  // Removing one interface keeps the path; removing the last removes it.
  ASSERT_NO_ERR(conn->Export(nullptr, "/r", kIface));
  // UnknownInterface, where a missing member gave UnknownMethod above: the interface itself is
  // gone, while the path still has its second one.
  EXPECT_EQ(call("/r", kIface, "Fresh").errorName, kUnknownInterface);
  EXPECT_EQ(call("/r", "com.zezovavaro.Second", "Other", "(1,)").body, "(2,)");
  ASSERT_NO_ERR(conn->Export(static_cast<Calc*>(nullptr), "/r", "com.zezovavaro.Second"));
  EXPECT_EQ(call("/r", "com.zezovavaro.Second", "Other", "(1,)").errorName, kUnknownInterface);
  // The typed null pointer removed the last interface just as the plain nullptr did the first, and
  // /r has left its parent's listing.
  EXPECT_EQ(children("/"), std::set<std::string>{});
  EXPECT_EQ(children("/r"), std::set<std::string>{});  // the path now answers as one without an object
  // Removing what is not there succeeds.
  EXPECT_NO_ERR(conn->Export(nullptr, "/never", kIface));

  // Renaming, and the other forms.
  ASSERT_NO_ERR(conn->ExportWithMap(&calc, {{"Concat", "Join"}}, "/m", kIface));
  EXPECT_EQ(call("/m", kIface, "Join", "('a', 1)").body, "('a:1',)");
  // The map replaces the method's name and does not add a second one.
  EXPECT_EQ(call("/m", kIface, "Concat", "('a', 1)").errorName, kUnknownMethod);
  ASSERT_NO_ERR(conn->ExportSubtreeWithMap(std::make_shared<Calc>(), {{"Where", "Here"}}, "/s", kIface));
  // The member read from the header is the name the caller used, 'Here', not the mapped method's
  // own name.
  EXPECT_EQ(call("/s/t", kIface, "Here", "('x',)").body, "('/s/t', 'Here', 'x')");
  ASSERT_NO_ERR(conn->ExportSubtreeMethodTable({{"Hi", []() -> Err { return {}; }}}, "/u", kIface));
  EXPECT_EQ(call("/u/v/w", kIface, "Hi").body, "()");

  // Invalid paths, in every form.
  std::string bad = "dbus: Invalid path name: \"/bad/\"";
  EXPECT_EQ(conn->Export(&calc, "/bad/", kIface).message(), bad);
  // Removing an export checks the path too, so a mistyped path is reported instead of passing for
  // one with nothing to remove.
  EXPECT_EQ(conn->Export(nullptr, "/bad/", kIface).message(), bad);
  EXPECT_EQ(conn->ExportSubtreeWithMap(&calc, {}, "/bad/", kIface).message(), bad);
  EXPECT_EQ(conn->ExportMethodTable({}, "/bad/", kIface).message(), bad);
  EXPECT_EQ(conn->ExportSubtree(&calc, "", kIface).message(), "dbus: Invalid path name: \"\"");
}

TEST_F(ExportTest, EmitReachesASubscriber) {
  // Subscribes before anything is emitted, and waits for the bus to confirm; a signal sent before
  // the rule is in place would not be delivered. An empty errorName means the rule was accepted.
  ASSERT_EQ(client->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                         ("('type=\\'signal\\',sender=\\'" + me + "\\'',)").c_str())
                .errorName,
            "");
  // Nothing is exported at /emitter: Emit does not need an object there. The name is split at its
  // last dot into interface and member.
  ASSERT_NO_ERR(conn->Emit("/emitter", "com.zezovavaro.Calc.Updated", Args(std::string("x"), uint32_t(3))));
  auto s = client->signal();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, G_DBUS_MESSAGE_TYPE_SIGNAL);
  EXPECT_EQ(s->path, "/emitter");
  EXPECT_EQ(s->iface, "com.zezovavaro.Calc");
  EXPECT_EQ(s->member, "Updated");
  EXPECT_EQ(s->sender, me);
  EXPECT_EQ(s->body, "('x', 3)");
  EXPECT_EQ(s->signature, "su");

  // No values: no SIGNATURE header at all.
  ASSERT_NO_ERR(conn->Emit("/", "a.b.Updated", {}));
  s = client->signal();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->iface, "a.b");
  EXPECT_EQ(s->member, "Updated");
  EXPECT_EQ(s->body, "()");
  EXPECT_FALSE(s->hasSignature);

  // The part after the last dot is the member and what precedes it the interface. "Updated" has no
  // dot and "a.b." has an empty member, so both fail as method names; "ab.C" fails because an
  // interface name needs at least two elements.
  struct Case {
    const char* path;
    const char* name;
    const char* error;
  } cases[] = {
      {"bad", "a.b.C", "dbus: invalid object path"},
      {"/x/", "Updated", "dbus: invalid object path"},  // the path is checked first
      {"/x", "Updated", "dbus: invalid method name"},
      {"/x", "a.b.9x", "dbus: invalid method name"},
      {"/x", "a.b.", "dbus: invalid method name"},
      {"/x", ".Updated", "dbus: invalid interface name"},
      {"/x", "a..b.C", "dbus: invalid interface name"},
      {"/x", "ab.C", "dbus: invalid interface name"},
  };
  for (const Case& c : cases) EXPECT_EQ(conn->Emit(c.path, c.name, {}).message(), c.error) << c.path << " " << c.name;
  // Values without a bus type are refused before anything is sent.
  EXPECT_TRUE(conn->Emit("/x", "a.b.C", {toValue(int8_t(1))}));
  (void)conn->Close();  // teardown: a failed close does not concern the test
  // Path and name are valid here, so the closed connection is the only reason left to refuse.
  EXPECT_EQ(conn->Emit("/x", "a.b.C", {}).message(), "dbus: connection closed by user");
  // The client's subscription still stands, so silence shows that none of the refused emissions
  // put anything on the bus.
  EXPECT_FALSE(client->signal(200ms));
}

TEST_F(ExportTest, NothingInvalidLeavesAndTheConnectionStays) {
  // dbus-daemon drops a connection that sends any of these; the library refuses to send
  // them instead and the connection goes on.
  ASSERT_NO_ERR(conn->Export(&calc, "/calc", kIface));
  const std::string failed = "org.freedesktop.DBus.Error.Failed";
  // Kind 0 is the good text and must get through. For the others the caller receives an error with
  // the reason in place of the reply, and is not left waiting for one.
  struct Reply {
    const char* member;
    const char* args;
    std::string errorName, errorText;
  } replies[] = {
      {"Text", "(uint32 0,)", "", ""},
      {"Text", "(uint32 1,)", failed, "reply not sent: dbus: invalid message: body value 1: text is not valid UTF-8"},
      {"Text", "(uint32 2,)", failed, "reply not sent: dbus: invalid message: body value 1: text contains a zero byte"},
      {"Fail", "('not a name', 'x')", failed, "error reply not sent: dbus: invalid message: invalid error name"},
  };
  for (const Reply& r : replies) {
    SCOPED_TRACE(std::string(r.member) + r.args);
    Seen got = call("/calc", kIface, r.member, r.args);
    EXPECT_EQ(got.errorName, r.errorName);
    if (!r.errorName.empty()) {
      EXPECT_EQ(got.text, r.errorText);
    }
  }

  ASSERT_EQ(client->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                         ("('type=\\'signal\\',sender=\\'" + me + "\\'',)").c_str())
                .errorName,
            "");
  // Wraps an int32 in n one-element lists, building the type along with the value. nested(33) is
  // one level over the limit of 32.
  auto nested = [](int n) {
    Value v = toValue(int32_t{1});
    for (int i = 0; i < n; ++i) v = Value(Type::listOf(v.type()), Value::List{v});
    return v;
  };
  struct Emission {
    const char* what;
    Value value;
    std::string error;
  } emissions[] = {
      {"invalid UTF-8", toValue(std::string("\xff")), "body value 1: text is not valid UTF-8"},
      {"a zero byte", toValue(std::string("a\0", 2)), "body value 1: text contains a zero byte"},
      {"an empty structure", Value(Type::structOf({}), Value::List{}), "body value 1: empty structure"},
      {"33 nested arrays", nested(33), "body value 1: more than 32 nested arrays"},
      {"an invalid object path", Value(types::objectPath(), std::string("/a/")), "body value 1: invalid object path"},
      {"an array over 64 MiB", Value(types::bytes(), std::string(kMaxArrayBytes + 1, 'x')),
       "body value 1: array longer than 64 MiB"},
  };
  // Path and name are valid in every round, which leaves the value as the only cause; each error
  // must name it by its position in the body, counted from 1.
  for (const Emission& e : emissions) {
    EXPECT_EQ(conn->Emit("/x", "a.b.Updated", {e.value}).message(), "dbus: invalid message: " + e.error) << e.what;
  }
  // A call that may not go out fails at once with the reason.
  auto bad = conn->Object("no name", "/x").Call("a.b.C", 0);
  // The space makes "no name" an invalid bus name. The error is already in the returned call, with
  // no answer from the bus needed.
  EXPECT_EQ(bad->Err.message(), "dbus: invalid message: invalid destination");

  // Still on the bus: the next signal arrives, calls are answered.
  ASSERT_NO_ERR(conn->Emit("/x", "a.b.Updated", {toValue(std::string("caf\xc3\xa9"))}));
  // This must be the first signal the client receives: had a refused emission gone out, it would
  // be ahead of this one and the body would differ.
  auto s = client->signal();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "('caf\xc3\xa9',)");
  EXPECT_EQ(call("/calc", kIface, "Concat", "('ab', 7)").body, "('ab:7',)");
  auto ping = conn->BusObject().Call("org.freedesktop.DBus.Peer.Ping", 0);
  EXPECT_NO_ERR(ping->Err);
}

// Goes through the bus's answers in an order that matters: each request or release depends on who
// owns the name after the step before it.
TEST_F(ExportTest, RequestAndReleaseName) {
  auto [got, err] = conn->RequestName("com.zezovavaro.Mine", NameFlagDoNotQueue);
  ASSERT_NO_ERR(err);
  EXPECT_EQ(got, RequestNameReplyPrimaryOwner);
  // Asking again for a name already held is not an error, only a different answer.
  EXPECT_EQ(conn->RequestName("com.zezovavaro.Mine", 0).first, RequestNameReplyAlreadyOwner);
  // Callers reach the exports through the well-known name too.
  ASSERT_NO_ERR(conn->Export(&calc, "/calc", kIface));
  EXPECT_EQ(client->call("com.zezovavaro.Mine", "/calc", kIface, "Concat", "('n', 1)").body, "('n:1',)");

  EXPECT_EQ(conn->ReleaseName("com.zezovavaro.Mine").first, ReleaseNameReplyReleased);
  // The release just before left the name without an owner, so the same call now finds no such
  // name.
  EXPECT_EQ(conn->ReleaseName("com.zezovavaro.Mine").first, ReleaseNameReplyNonExistent);
  GError* gerr = nullptr;
  // Lets the GDBus client take the second name, so that the connection under test meets a name
  // owned by somebody else.
  GVariant* r = g_dbus_connection_call_sync(client->connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "com.zezovavaro.Theirs", 4u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &gerr);
  ASSERT_TRUE(r);
  // The caller owns the returned variant and has to release it.
  g_variant_unref(r);
  EXPECT_EQ(conn->ReleaseName("com.zezovavaro.Theirs").first, ReleaseNameReplyNotOwner);
  // The same request for a taken name has two outcomes: with NameFlagDoNotQueue it is turned down,
  // with flags 0 just below it joins the queue behind the owner.
  EXPECT_EQ(conn->RequestName("com.zezovavaro.Theirs", NameFlagDoNotQueue).first, RequestNameReplyExists);
  EXPECT_EQ(conn->RequestName("com.zezovavaro.Theirs", 0).first, RequestNameReplyInQueue);
  // A refused request: the bus's error, and the value 0.
  auto [bad, berr] = conn->RequestName(":1.999", 0);
  // A name beginning with a colon is a unique name, which only the bus hands out, so the request
  // is refused with an error reply.
  EXPECT_EQ(bad, 0u);
  // Has to be an ASSERT, since the next line dereferences the same pointer.
  ASSERT_TRUE(berr.as<BusError>());
  EXPECT_EQ(berr.as<BusError>()->Name, "org.freedesktop.DBus.Error.InvalidArgs");
}

}  // namespace
}  // namespace dbus1
