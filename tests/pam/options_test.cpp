// The module's arguments: defaults, each option, and what is refused (kept at the default
// and reported).
#include <gtest/gtest.h>

#include <vector>

#include "options.h"

namespace zvpam {
namespace {

using namespace std::chrono_literals;

ModuleOptions parse(std::vector<const char*> args) { return parseOptions(static_cast<int>(args.size()), args.data()); }

TEST(PamOptions, DefaultsAndEachOption) {
  ModuleOptions d = parse({});
  EXPECT_FALSE(d.debug);
  EXPECT_EQ(d.maxTries, 3);
  EXPECT_EQ(d.timeout, 30s);
  EXPECT_FALSE(d.numericId);
  EXPECT_TRUE(d.rejected.empty());

  ModuleOptions o = parse({"debug", "max-tries=5", "timeout=2.5", "id=uid"});
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.numericId);
  EXPECT_EQ(o.maxTries, 5);
  EXPECT_EQ(o.timeout, 2500ms);
  EXPECT_TRUE(o.rejected.empty());
  EXPECT_EQ(parse({"timeout=1"}).timeout, 1s);
  EXPECT_FALSE(parse({"id=uid", "id=name"}).numericId);
}

TEST(PamOptions, RefusedArgumentsKeepTheDefault) {
  for (const char* arg : {"max-tries=0", "max-tries=-1", "max-tries=2x", "max-tries=", "max-tries", "timeout=0",
                          "timeout=-3", "timeout=abc", "timeout=nan", "timeout=inf", "timeout=", "debug=1", "Debug",
                          "tries=2", "id=", "id=UID", "id", ""}) {
    SCOPED_TRACE(arg);
    ModuleOptions o = parse({arg});
    EXPECT_FALSE(o.debug);
    EXPECT_EQ(o.maxTries, 3);
    EXPECT_EQ(o.timeout, 30s);
    EXPECT_FALSE(o.numericId);
    ASSERT_EQ(o.rejected.size(), 1u);
    EXPECT_EQ(o.rejected[0], arg);
  }
}

}  // namespace
}  // namespace zvpam
