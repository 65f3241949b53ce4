// The module's arguments: defaults, each option, and what is refused (kept at the default
// and reported).
#include <gtest/gtest.h>

#include <vector>

#include "options.h"

namespace zvpam {
namespace {

using namespace std::chrono_literals;

// Passes the arguments as a count and an array, the form a PAM module gets them in. The strings
// are borrowed, so they must outlive the call.
ModuleOptions parse(std::vector<const char*> args) { return parseOptions(static_cast<int>(args.size()), args.data()); }

TEST(PamOptions, DefaultsAndEachOption) {
  ModuleOptions d = parse({});
  EXPECT_FALSE(d.debug);
  EXPECT_EQ(d.maxTries, 3);
  EXPECT_EQ(d.timeout, 30s);
  EXPECT_FALSE(d.numericId);
  EXPECT_EQ(d.bus, kSystemBusSocket);
  EXPECT_FALSE(d.badBus);
  EXPECT_FALSE(d.ignoreLid);
  EXPECT_TRUE(d.rejected.empty());

  // 2.5 seconds must come out as 2500 ms: the fraction is kept, not cut to whole seconds.
  ModuleOptions o = parse({"debug", "max-tries=5", "timeout=2.5", "id=uid", "ignore-lid", "bus=unix:path=/run/x"});
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.ignoreLid);
  EXPECT_EQ(o.bus, "unix:path=/run/x");
  EXPECT_FALSE(o.badBus);
  EXPECT_TRUE(o.numericId);
  EXPECT_EQ(o.maxTries, 5);
  EXPECT_EQ(o.timeout, 2500ms);
  EXPECT_TRUE(o.rejected.empty());
  EXPECT_EQ(parse({"timeout=1"}).timeout, 1s);
  // When an option is repeated, the last one wins.
  EXPECT_FALSE(parse({"id=uid", "id=name"}).numericId);
}

TEST(PamOptions, RefusedArgumentsKeepTheDefault) {
  // Covers zero and negative numbers, trailing characters, a missing value, a flag given a value,
  // and wrong case. strtod and its like accept "nan" and "inf" as numbers, and nan compares false
  // with everything, so a bare "<= 0" test would let it through.
  for (const char* arg : {"max-tries=0", "max-tries=-1", "max-tries=2x", "max-tries=", "max-tries", "timeout=0",
                          "timeout=-3", "timeout=abc", "timeout=nan", "timeout=inf", "timeout=", "debug=1", "Debug",
                          "tries=2", "id=", "id=UID", "id", "", "ignore-lid=1", "bus"}) {
    SCOPED_TRACE(arg);
    ModuleOptions o = parse({arg});
    EXPECT_FALSE(o.debug);
    EXPECT_EQ(o.maxTries, 3);
    EXPECT_EQ(o.timeout, 30s);
    EXPECT_FALSE(o.numericId);
    EXPECT_FALSE(o.ignoreLid);
    EXPECT_EQ(o.bus, kSystemBusSocket);
    // Has to be an ASSERT, since the next line indexes the vector. The whole argument is reported,
    // not just its key.
    ASSERT_EQ(o.rejected.size(), 1u);
    EXPECT_EQ(o.rejected[0], arg);
  }
}

// Only unix: addresses: root writes the stack line, but a network address would carry
// the login's questions and answers over the network (and nonce-tcp: reads a file as root).
TEST(PamOptions, BusAddressMustBeUnixOnly) {
  struct Case {
    const char* address;
    bool accepted;
  };
  // In a list every address has to be unix:, so one tcp: entry spoils it. A trailing ";" is
  // accepted, but ";" alone holds no address. "unixexec:" shows that the colon is part of the
  // match, and "UNIX:" that case counts.
  for (const Case& c : {Case{"unix:path=/run/dbus/system_bus_socket", true}, Case{"unix:abstract=zv", true},
                        Case{"unix:path=/a;unix:path=/b", true}, Case{"unix:path=/a;", true},
                        Case{"tcp:host=127.0.0.1,port=1", false},
                        Case{"nonce-tcp:host=h,port=1,noncefile=/etc/shadow", false},
                        Case{"unix:path=/a;tcp:host=h,port=1", false}, Case{"unixexec:path=/bin/sh", false},
                        Case{"launchd:env=X", false}, Case{"", false}, Case{";", false}, Case{"UNIX:path=/a", false}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(isUnixOnlyAddress(c.address), c.accepted);
    // The same address goes through the parser. A refused one sets badBus as well as adding to
    // rejected, and leaves the default socket in place; "bus=" with nothing after it counts as
    // refused too.
    std::string arg = std::string("bus=") + c.address;
    ModuleOptions o = parse({arg.c_str()});
    EXPECT_EQ(o.badBus, !c.accepted);
    EXPECT_EQ(o.bus, c.accepted ? c.address : kSystemBusSocket);
    EXPECT_EQ(o.rejected.size(), c.accepted ? 0u : 1u);
  }
}

}  // namespace
}  // namespace zvpam
