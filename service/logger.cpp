/*
 * Sends each log record to the outputs whose level admits it. Logger::write works on a copy of the
 * output list, drops a record that none accepts, and otherwise numbers it and writes the bare or
 * the formatted text. The formatted line is built at most once per record, so the outputs that
 * take it get the same time and text.
 */
#include "logger.h"

#include <cstdio>

#include "func_name.h"

namespace zv {

Logger& log = *new Logger("example");

namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view colour;
};

const LevelInfo& info(Level level) {
  // Rows follow the order of Level, whose value is the index: Warning is 2, the third row.
  static const LevelInfo table[] = {
      {"CRITICAL", "\x1b[35m"}, {"ERROR", "\x1b[31m"}, {"WARNING", "\x1b[33m"},
      {"NOTICE", "\x1b[32m"},   {"INFO", ""},          {"DEBUG", "\x1b[36m"},
  };
  return table[static_cast<int>(level)];
}

// A smaller value is more severe: upTo Error (1) passes Critical (0) and stops Warning (2).
bool passes(const LogOutput& out, Level level) { return static_cast<int>(level) <= static_cast<int>(out.upTo); }

}  // namespace

std::string_view levelName(Level level) { return info(level).name; }

LineWriter stderrWriter() {
  return [](std::string_view line) {
    fwrite(line.data(), 1, line.size(), stderr);  // one stdio call: the line stays whole
    fflush(stderr);
  };
}

std::string formatLine(Level level, const std::tm& local, int millis, std::string_view func, unsigned long id,
                       std::string_view message) {
  const LevelInfo& li = info(level);
  return fmt::format("{}{:02}:{:02}:{:02}.{:03} {} \u25b6 {} {:03x}\x1b[0m {}", li.colour, local.tm_hour, local.tm_min,
                     local.tm_sec, millis, func, li.name.substr(0, 4), id, message);
}

void Logger::setOutputs(std::vector<LogOutput> outputs) {
  std::lock_guard lock(mu_);
  outputs_ = std::move(outputs);
}

void Logger::write(Level level, std::string_view funcDescription, std::string message) {
  std::vector<LogOutput> outputs;
  {
    std::lock_guard lock(mu_);
    // Copied so that the writers run without mu_ held: a slow one does not hold up other log calls
    // here, and one that logs does not deadlock on it.
    outputs = outputs_;
  }
  bool accepted = false;
  for (const auto& out : outputs) accepted = accepted || passes(out, level);
  if (!accepted) return;
  // Taken after the drop above, so dropped records leave no gaps; the first number is 1.
  const unsigned long id = records_.fetch_add(1) + 1;

  auto endLine = [](std::string s) {
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
  };
  const std::string bare = endLine(message);
  std::string formatted;
  for (const auto& out : outputs) {
    if (!passes(out, level) || !out.write) continue;
    if (!out.formatted) {
      out.write(bare);
      continue;
    }
    // Empty means not built yet, since endLine never returns an empty string.
    if (formatted.empty()) {
      auto now = std::chrono::system_clock::now();
      std::time_t secs = std::chrono::system_clock::to_time_t(now);
      std::tm local{};
      localtime_r(&secs, &local);
      int millis = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
      formatted = endLine(formatLine(level, local, millis, shortFuncName(funcDescription), id, message));
    }
    out.write(formatted);
  }
}

void setupLogging(const LineWriter& write) {
  log.setOutputs({
      LogOutput{Level::Debug, true, write},
      LogOutput{Level::Error, false, write},
  });
}

}  // namespace zv
