// zv4471ctl's output pieces: JSON lines, the progress bar and view, the all-users listing,
// and how errors are reported in both forms.
#include <gtest/gtest.h>

#include <sstream>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/bus_error.h"
#include "exit_codes.h"
#include "json_line.h"
#include "output.h"
#include "progress_view.h"
#include "zv4471client/store_entry.h"

namespace zvctl {
namespace {

TEST(ZvctlJson, Quoting) {
  // The nul case gives its length, 5, because a string built from the bare literal would end
  // before the nul. DEL (0x7f) is escaped like the control characters below 0x20, while UTF-8
  // bytes pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"tab\tnew\nret\r", R"("tab\tnew\nret\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"\xe6\x8c\x87 finger", "\"\xe6\x8c\x87 finger\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(jsonQuote(in), want);
}

TEST(ZvctlJson, MembersInOrder) {
  EXPECT_EQ(JsonLine().str(), "{}");
  // Each value type must keep its own form. -4294967296 does not fit in 32 bits, so it would be
  // damaged by a narrowing to int. A string literal converts to bool more readily than to
  // std::string, so the "event" member also shows that text is not written as true.
  EXPECT_EQ(JsonLine()
                .add("event", "fingers")
                .add("n", 3)
                .add("big", int64_t{-4294967296})
                .add("ok", true)
                .add("no", false)
                .add("fingers", std::vector<std::string>{"a", "b\"c"})
                .add("none", std::vector<std::string>{})
                .str(),
            R"({"event":"fingers","n":3,"big":-4294967296,"ok":true,"no":false,"fingers":["a","b\"c"],"none":[]})");
  // addRaw inserts its value as it stands, so the caller must pass valid JSON; add would have
  // quoted the object as a string.
  EXPECT_EQ(JsonLine().add("a", 1).addRaw("o", R"({"x":1})").str(), R"({"a":1,"o":{"x":1}})");
  // append merges the other line's members into the same object instead of nesting it.
  EXPECT_EQ(JsonLine().add("a", 1).append(JsonLine().add("b", 2).add("c", 3)).str(), R"({"a":1,"b":2,"c":3})");
  // An empty side, here the left and below the right, must not leave a stray comma.
  EXPECT_EQ(JsonLine().append(JsonLine().add("b", 2)).str(), R"({"b":2})");
  EXPECT_EQ(JsonLine().add("a", 1).append(JsonLine()).str(), R"({"a":1})");
}

TEST(ZvctlProgress, Bar) {
  // Filled cells are percent * width / 100, rounded down: 66 at width 10 gives 6, and 6 at width
  // 30 gives 1 (from 1.8). Values outside 0 to 100 are clamped, in the bar and in the number,
  // which is padded to three places.
  const std::tuple<int, int, std::string> cases[] = {
      {0, 10, "[..........]   0%"},    {30, 10, "[###.......]  30%"},   {100, 10, "[##########] 100%"},
      {66, 10, "[######....]  66%"},   {150, 10, "[##########] 100%"},  {-20, 10, "[..........]   0%"},
      {50, 4, "[##..]  50%"},          {6, 30, "[#.............................]   6%"},
  };
  for (const auto& [percent, width, want] : cases) EXPECT_EQ(renderBar(percent, width), want) << percent;
}

TEST(ZvctlProgress, PlainLinesWhenNotATerminal) {
  std::ostringstream os;
  ProgressView v(os, false, 10);
  v.line("enrolling");
  v.progress(10);
  v.line("retry: finger not centered, try again");
  v.progress(20);
  // In plain form complete() prints nothing: "enrolled" directly follows "progress 20%", with no
  // 100% line.
  v.complete();
  v.line("enrolled");
  EXPECT_EQ(os.str(), "enrolling\nprogress 10%\nretry: finger not centered, try again\nprogress 20%\nenrolled\n");
}

TEST(ZvctlProgress, BarRedrawnInPlaceWithAdviceAbove) {
  std::ostringstream os;
  ProgressView v(os, true, 10);
  v.line("enrolling");
  v.progress(10);
  v.progress(20);
  // A line arriving while the bar is shown clears the bar's row, takes that row for its text, and
  // then has the last bar, 20%, drawn again below it.
  v.line("retry: try again");
  v.progress(30);
  // On a terminal complete() draws the full bar, though the last progress was 30, and ends its
  // row, so "enrolled" needs no clearing.
  v.complete();
  v.line("enrolled");
  // Carriage return, then the terminal sequence that erases to the end of the line, so nothing of
  // the old row remains when a shorter text replaces it.
  const std::string clear = "\r\x1b[K";
  EXPECT_EQ(os.str(), "enrolling\n" + clear + "[#.........]  10%" + clear + "[##........]  20%" + clear +
                          "retry: try again\n" + clear + "[##........]  20%" + clear + "[###.......]  30%" + clear +
                          "[##########] 100%\n" + "enrolled\n");
}

TEST(ZvctlProgress, FailureEndsTheBarLineOnce) {
  std::ostringstream os;
  ProgressView v(os, true, 4);
  v.progress(50);
  // Keeps the bar at its last value, unlike complete(), and ends its row. The second call must add
  // nothing, or an empty line would appear before the failure text.
  v.close();
  v.close();
  v.line("failed: enrollment failed, start again");
  EXPECT_EQ(os.str(), "\r\x1b[K[##..]  50%\nfailed: enrollment failed, start again\n");
}

TEST(ZvctlStoreEntry, AllUsersListing) {
  const std::string root = "/var/lib/com.zezovavaro.fprint.zv4471/templates";
  struct Case {
    std::string entry;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Whatever precedes the store's root is ignored, even a prefix with a "templates" directory of
  // its own. After the root exactly a user and a non-empty finger must follow; a stray file, a
  // deeper path or a trailing slash gives no entry.
  const Case cases[] = {
      {"/srv" + root + "/alice/right-index", std::pair{"alice", "right-index"}},
      {"/" + root + "/alice/right-index", std::pair{"alice", "right-index"}},
      {"/srv/" + root + "/00000000-0000-0000-0000-000000000000/x", std::pair{"00000000-0000-0000-0000-000000000000", "x"}},
      {"/home/templates" + root + "/bob/f", std::pair{"bob", "f"}},
      {"/srv" + root + "/stray-file", std::nullopt},
      {"/srv" + root + "/alice/sub/f", std::nullopt},
      {"/srv" + root + "/alice/", std::nullopt},
      {"/somewhere/else/alice/f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = zvclient::parseStoreEntry(c.entry);
    // Fatal, so that past this point `got` and `want` are both set or both empty, and the test of
    // `got` also guards the access to `want`.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->finger, c.want->second);
    }
  }
  EXPECT_TRUE(zvclient::isMissingUserDirectory("open " + root + "/bob: no such file or directory"));
  // The same path as above with another reason: the reason decides, so a permission problem is not
  // taken for a user without fingers.
  EXPECT_FALSE(zvclient::isMissingUserDirectory("open " + root + "/bob: permission denied"));
  EXPECT_FALSE(zvclient::isMissingUserDirectory("invalid arguments"));
}

TEST(ZvctlOutput, ErrorsInBothForms) {
  struct Case {
    dbus1::Err err;
    int status;
    std::string text, json;
  };
  auto unnamed = [](const char* text) {
    return dbus1::Err(dbus1::NewError("com.tarnex.DBus.Error.Unnamed", {dbus1::toValue(std::string(text))}));
  };
  // An error the service itself answered with keeps its text and yields kExitFailed.
  // ServiceUnknown and a plain error without a D-Bus name both count as unreachable, which adds
  // the prefix and, in JSON, `"reachable":false`.
  const Case cases[] = {
      {unnamed("device has been claimed"), kExitFailed, "zv4471ctl: device has been claimed\n",
       R"({"event":"error","message":"device has been claimed"})"
       "\n"},
      {dbus1::Err(dbus1::NewError("org.freedesktop.DBus.Error.ServiceUnknown",
                                  {dbus1::toValue(std::string("no owner"))})),
       kExitUnreachable, "zv4471ctl: service not reachable: no owner\n",
       R"({"event":"error","message":"service not reachable: no owner","reachable":false})"
       "\n"},
      {dbus1::Err::plain("dial unix /nowhere: no such file"), kExitUnreachable,
       "zv4471ctl: service not reachable: dial unix /nowhere: no such file\n",
       R"({"event":"error","message":"service not reachable: dial unix /nowhere: no such file","reachable":false})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    std::ostringstream out, err;
    Output text(false, out, err);
    // fail() both writes the report and returns the exit status. The text form goes to the error
    // stream only, the JSON form below to the output stream only, where a reader of the events
    // finds it.
    EXPECT_EQ(text.fail(c.err), c.status);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.text);
    std::ostringstream jout, jerr;
    Output json(true, jout, jerr);
    EXPECT_EQ(json.fail(c.err), c.status);
    EXPECT_EQ(jout.str(), c.json);
    EXPECT_EQ(jerr.str(), "");
  }
}

}  // namespace
}  // namespace zvctl
