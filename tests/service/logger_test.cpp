// The service's logger: the formatted line layout, the two outputs, record numbers and
// function names.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "func_name.h"
#include "logger.h"

namespace {

using zv::Level;

TEST(LogLineTest, LayoutPerLevel) {
  std::tm t{};
  t.tm_hour = 12;
  t.tm_min = 3;
  t.tm_sec = 7;
  struct Row {
    Level level;
    const char* colour;
    const char* name;
  };
  // Info has no colour of its own, yet its line still carries the reset sequence after the number.
  const Row rows[] = {
      {Level::Critical, "\x1b[35m", "CRIT"}, {Level::Error, "\x1b[31m", "ERRO"},  {Level::Warning, "\x1b[33m", "WARN"},
      {Level::Notice, "\x1b[32m", "NOTI"},   {Level::Info, "", "INFO"},           {Level::Debug, "\x1b[36m", "DEBU"},
  };
  for (const auto& r : rows) {
    // Milliseconds are padded to three digits, so 45 becomes 045. The bytes e2 96 b6 are the UTF-8
    // form of the arrow between function name and level.
    EXPECT_EQ(zv::formatLine(r.level, t, 45, "Claim", 1, "id: u1"),
              std::string(r.colour) + "12:03:07.045 Claim \xe2\x96\xb6 " + r.name + " 001\x1b[0m id: u1")
        << r.name;
  }
  // The record number: lowercase hex, at least three digits.
  EXPECT_EQ(zv::formatLine(Level::Info, t, 0, "f", 0xff, "m"), "12:03:07.000 f \xe2\x96\xb6 INFO 0ff\x1b[0m m");
  // Three digits are a minimum, not a limit: 0x1a3c keeps its four.
  EXPECT_EQ(zv::formatLine(Level::Info, t, 999, "f", 0x1a3c, "m"), "12:03:07.999 f \xe2\x96\xb6 INFO 1a3c\x1b[0m m");
}

// One list per output: a takes the formatted lines, b the bare messages.
struct Captured {
  std::vector<std::string> a, b;
};

// The logger reports the calling function's name, so renaming this one means changing the pattern
// in the test below. The third message brings its own newline to show that no second one is added,
// and the last call has its arguments joined by a space.
void logFromHere(zv::Logger& log) {
  log.Debugf("'%s' enter.", "x");
  log.Infof("count=%d", 7);
  log.Errorf("faild to rename file.\n");
  log.Criticalf("%s", "down");
  log.Error("Walk():", "lstat /x: no such file or directory");
}

TEST(LoggerTest, TwoOutputsNumbersAndFunctionNames) {
  Captured c;
  zv::Logger log("example");
  // An output has a lowest level, a flag for the formatted layout and a function that takes the
  // line. The lambdas refer to c, which is declared before the logger and so outlives it.
  log.setOutputs({
      zv::LogOutput{Level::Debug, true, [&](std::string_view l) { c.a.emplace_back(l); }},
      zv::LogOutput{Level::Error, false, [&](std::string_view l) { c.b.emplace_back(l); }},
  });
  logFromHere(log);

  // Output B: the bare messages of error and critical records, each ending in one newline.
  EXPECT_EQ(c.b, (std::vector<std::string>{"faild to rename file.\n", "down\n",
                                           "Walk(): lstat /x: no such file or directory\n"}));
  // The groups are colour, level, number and message. The dot matches no line break and
  // regex_match needs the whole line, so a doubled newline would fail.
  const std::regex line(
      "(\x1b\\[3[0-9]m)?[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} logFromHere \xe2\x96\xb6 ([A-Z]{4}) ([0-9a-f]{3,})"
      "\x1b\\[0m (.*)\n");
  struct Want {
    const char* colour;
    const char* level;
    const char* id;
    const char* message;
  };
  // The numbers run on across levels, 001 to 005, whether or not the second output takes the
  // record too.
  const Want want[] = {
      {"\x1b[36m", "DEBU", "001", "'x' enter."},
      {"", "INFO", "002", "count=7"},
      {"\x1b[31m", "ERRO", "003", "faild to rename file."},
      {"\x1b[35m", "CRIT", "004", "down"},
      {"\x1b[31m", "ERRO", "005", "Walk(): lstat /x: no such file or directory"},
  };
  // The size must match before the loop, which uses one index for both lists.
  ASSERT_EQ(c.a.size(), std::size(want));
  for (size_t i = 0; i < c.a.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(c.a[i], m, line)) << c.a[i];
    EXPECT_EQ(m[1].str(), want[i].colour) << c.a[i];
    EXPECT_EQ(m[2].str(), want[i].level) << c.a[i];
    EXPECT_EQ(m[3].str(), want[i].id) << c.a[i];
    EXPECT_EQ(m[4].str(), want[i].message) << c.a[i];
  }
}

// A number is used up when an output accepts the record. Two records fall below Warning here, so
// the third gets 001; counting each call would give 003.
TEST(LoggerTest, ARecordNoOutputTakesGetsNoNumber) {
  std::vector<std::string> lines;
  zv::Logger log("example");
  log.setOutputs({zv::LogOutput{Level::Warning, true, [&](std::string_view l) { lines.emplace_back(l); }}});
  log.Debugf("dropped");
  log.Infof("dropped");
  log.Warningf("kept");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN 001\x1b[0m kept\n"), std::string::npos) << lines[0];
}

TEST(LoggerTest, ServiceSetupWritesErrorsTwice) {
  std::vector<std::string> lines;
  zv::setupLogging([&](std::string_view l) { lines.emplace_back(l); });
  zv::log.Errorf("System service stop export.");
  zv::log.Debugf("quiet");
  // The lambda refers to the local lines while the logger is global, so the outputs are removed
  // before the test ends.
  zv::log.setOutputs({});
  // The error arrives formatted and then bare, the debug record just formatted: two lines plus
  // one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("\x1b[31m")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ERRO 001\x1b[0m System service stop export.\n")) << lines[0];
  EXPECT_EQ(lines[1], "System service stop export.\n");
  // The bare copy of the error took no number of its own, so the next record is 002.
  EXPECT_TRUE(lines[2].ends_with(" DEBU 002\x1b[0m quiet\n")) << lines[2];
}

TEST(FuncNameTest, QualifiedAndShortNames) {
  struct Row {
    const char* description;
    const char* qualified;
  };
  // The rows cover what has to be cut: return types that contain spaces and template arguments,
  // the parameter list, the leading zv namespace and a lambda's suffix. An anonymous namespace
  // stays, and the parentheses of operator() belong to the name.
  const Row rows[] = {
      {"dbus1::Err zv::Demo::Claim(const std::string&, bool)", "Demo::Claim"},
      {"std::tuple<std::vector<std::__cxx11::basic_string<char> >, dbus1::Err> zv::Demo::ListFingers(const "
       "std::string&)",
       "Demo::ListFingers"},
      {"zv::Demo::Enroll(const std::string&, const std::string&)::<lambda()>", "Demo::Enroll"},
      {"void zv::Demo::enrollHandler(std::string)", "Demo::enrollHandler"},
      {"int main()", "main"},
      {"void {anonymous}::Worker::operator()(int)", "{anonymous}::Worker::operator()"},
  };
  for (const auto& r : rows) EXPECT_EQ(zv::qualifiedFuncName(r.description), r.qualified) << r.description;
  EXPECT_EQ(zv::shortFuncName("dbus1::Err zv::Demo::Claim(const std::string&, bool)"), "Claim");
  // gtest builds the class name from suite and test name, so renaming this test changes the
  // expected text.
  EXPECT_EQ(zv::runFuncName(), "{anonymous}::FuncNameTest_QualifiedAndShortNames_Test::TestBody");
}

}  // namespace
