#include "errors.h"

#include <string.h>

#include <cctype>

namespace zv {

const dbus1::Err errTypeArgs = dbus1::Err::plain("invalid arguments");
const dbus1::Err errTypeAbnormal = dbus1::Err::plain("device abnormal");
const dbus1::Err errTypeClaimed = dbus1::Err::plain("device has been claimed");
const dbus1::Err errTypeUnClaimed = dbus1::Err::plain("device not claimed");
const dbus1::Err errNoThread = dbus1::Err::plain("no thread for the operation");

namespace {

std::string describe(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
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
