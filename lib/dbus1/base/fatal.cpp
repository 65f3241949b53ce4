/*
 * Writes the message by explicit length, since a string_view need not end in a null byte, then
 * aborts.
 */
#include "dbus1/base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace dbus1 {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace dbus1
