/*
 * Builds the whole line in memory, then delivers it under g_sink_mu to the installed sink or,
 * without one, to syslog.
 */
#include "zr_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex g_sink_mu;
zr_log_sink_t g_sink = nullptr;
void* g_sink_user = nullptr;

}  // namespace

void zr_log_set_sink(zr_log_sink_t sink, void* user) {
  std::lock_guard lock(g_sink_mu);
  g_sink = sink;
  g_sink_user = user;
}

void zr_log_line(const char* func, int line, const char* fmt, ...) {
  char prefix[256];
  std::snprintf(prefix, sizeof prefix, "zantrovia:%s: [%4d]:", func, line);
  std::string text = prefix;

  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // Measuring the length consumes ap, so the formatting pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    std::string msg(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(msg.data(), msg.size(), fmt, again);
    msg.resize(static_cast<size_t>(n));
    text += msg;
  }
  va_end(again);

  // Held during the sink call too: a sink that logs or calls zr_log_set_sink would lock this mutex
  // twice.
  std::lock_guard lock(g_sink_mu);
  if (g_sink != nullptr) {
    g_sink(text.c_str(), g_sink_user);
  } else {
    syslog(LOG_INFO, "%s", text.c_str());
  }
}
