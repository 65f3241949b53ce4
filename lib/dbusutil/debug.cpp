/*
 * Decides once from the environment whether debug lines are wanted, and writes each as a single
 * line to standard error.
 */
#include "debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dbusutil {

namespace {

bool readSwitch() {
  const char* v = std::getenv("DEBUG_DBUSUTIL");
  return v && std::strcmp(v, "1") == 0;
}

// Read once, when the program starts.
const bool enabled = readSwitch();

}  // namespace

bool debugEnabled() { return enabled; }

void debugLine(const char* file, int line, std::string_view message) {
  // "/a/b/x.cpp" is shortened to "x.cpp"; a path without a slash is kept whole.
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::string text = "[dbusutil]";
  text += base;
  text += ':';
  text += std::to_string(line);
  text += ": ";
  text += message;
  text += '\n';
  // The text is built whole first so that it goes out in one write.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace dbusutil
