// The service's leveled logger.
//
// A record has a level, the short name of the function that logged it, a process-wide
// record number and a message. Each output passes the records of its levels and writes
// either the formatted line or the bare message:
//
//   ESC[36m12:03:07.045 Claim ▶ DEBU 001ESC[0m id: u1, claimed: true
//
// colour escape (none for info), local time with milliseconds, short function name,
// U+25B6, the level cut to four letters, the record number in lowercase hex (at least
// three digits), the reset escape, the message. Every written line ends with a newline.
//
// Call sites use printf-style formats; the function name comes from the call site:
//   log.Debugf("'%s' enter.", runFuncName());
//   log.Error("Walk():", err.message());      // no format: arguments joined by spaces
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// In order of severity, most severe first.
enum class Level { Critical, Error, Warning, Notice, Info, Debug };

// "CRITICAL" ... "DEBUG".
std::string_view levelName(Level level);

// Receives each written line whole (newline included).
using LineWriter = std::function<void(std::string_view line)>;

// Writes to standard error, one write per line.
LineWriter stderrWriter();

struct LogOutput {
  Level upTo = Level::Debug;  // passes this level and the more severe ones
  bool formatted = true;      // the formatted line, or the bare message
  LineWriter write;
};

// The formatted line for a record logged at `local` time (milliseconds `millis`), without
// the newline.
std::string formatLine(Level level, const std::tm& local, int millis, std::string_view func, unsigned long id,
                       std::string_view message);

// A log call's format text and where it was called from.
struct LogSite {
  template <class S>
  LogSite(const S& text, std::source_location where = std::source_location::current())  // NOLINT: implicit
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }

  // Replaces the outputs (done at start-up, before logging from other tasks).
  void setOutputs(std::vector<LogOutput> outputs);

  // One record. The record number is taken when at least one output accepts it.
  void write(Level level, std::string_view func, std::string message);

  template <class... A>
  void Criticalf(LogSite s, const A&... a) { logf(Level::Critical, s, a...); }
  template <class... A>
  void Errorf(LogSite s, const A&... a) { logf(Level::Error, s, a...); }
  template <class... A>
  void Warningf(LogSite s, const A&... a) { logf(Level::Warning, s, a...); }
  template <class... A>
  void Noticef(LogSite s, const A&... a) { logf(Level::Notice, s, a...); }
  template <class... A>
  void Infof(LogSite s, const A&... a) { logf(Level::Info, s, a...); }
  template <class... A>
  void Debugf(LogSite s, const A&... a) { logf(Level::Debug, s, a...); }

  // Without a format: the first text and the arguments joined by single spaces.
  template <class... A>
  void Error(LogSite s, const A&... a) { logJoined(Level::Error, s, a...); }
  template <class... A>
  void Warning(LogSite s, const A&... a) { logJoined(Level::Warning, s, a...); }
  template <class... A>
  void Debug(LogSite s, const A&... a) { logJoined(Level::Debug, s, a...); }

 private:
  template <class... A>
  void logf(Level level, const LogSite& s, const A&... a) {
    write(level, s.where.function_name(), fmt::sprintf(s.text, a...));
  }
  template <class... A>
  void logJoined(Level level, const LogSite& s, const A&... a) {
    std::string msg(s.text);
    ((msg += ' ', msg += fmt::format("{}", a)), ...);
    write(level, s.where.function_name(), std::move(msg));
  }

  const std::string name_;
  std::mutex mu_;  // guards outputs_
  std::vector<LogOutput> outputs_;
  std::atomic<unsigned long> records_{0};
};

// The service's one logger, "example". Until setupLogging it writes nowhere. Never
// destroyed: a handler may still log while the process exits.
extern Logger& log;

// Output A: every level, formatted; output B: error and critical, bare. Both to `write`.
void setupLogging(const LineWriter& write = stderrWriter());

}  // namespace zv
