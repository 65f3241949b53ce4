// The framework's debug lines: "[dbusutil]<file>:<line>: <message>" on standard error,
// written only when DEBUG_DBUSUTIL is exactly "1" at program start.
#pragma once

#include <string_view>

namespace dbusutil {

bool debugEnabled();
void debugLine(const char* file, int line, std::string_view message);

}  // namespace dbusutil

#define DBUSUTIL_DEBUG(message)                                          \
  do {                                                                   \
    if (::dbusutil::debugEnabled()) ::dbusutil::debugLine(__FILE__, __LINE__, (message)); \
  } while (0)
