/*
 * Supplies the fixed refusals that the service's methods return, the check that keeps ids and
 * finger names to a single path component, and the error texts for failed file operations. Both
 * text builders take the errno value as an argument and pass it through one helper for the
 * system's wording.
 */
#include "errors.h"

#include <string.h>

#include <cctype>

namespace zv {

namespace {
const dbus1::Err& forever(const char* text) { return *new dbus1::Err(dbus1::Err::plain(text)); }
}  // namespace

const dbus1::Err& errTypeArgs = forever("invalid arguments");
const dbus1::Err& errTypeAbnormal = forever("device abnormal");
const dbus1::Err& errTypeClaimed = forever("device has been claimed");
const dbus1::Err& errTypeUnClaimed = forever("device not claimed");
const dbus1::Err& errNoThread = forever("no thread for the operation");

namespace {

std::string describe(int errnum) {
  char buf[256];
  // This strerror_r returns a pointer that need not be buf, so the text is taken from the result.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The unsigned char cast matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool isPathComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

dbus1::Err pathError(std::string_view op, const std::string& path, int errnum) {
  return dbus1::Err::plain(std::string(op) + " " + path + ": " + describe(errnum));
}

dbus1::Err linkError(std::string_view op, const std::string& from, const std::string& to, int errnum) {
  return dbus1::Err::plain(std::string(op) + " " + from + " " + to + ": " + describe(errnum));
}

}  // namespace zv
