/*
 * Turns a property's change rule and access into the texts used in introspection data; a value
 * outside the enum gives "true" or "read".
 */
#include "dbus1/iface/introspection.h"

namespace dbus1::iface {

const char* EmitsText(Emits e) {
  switch (e) {
    case Emits::True: return "true";
    case Emits::Invalidates: return "invalidates";
    case Emits::Const: return "const";
    case Emits::False: return "false";
  }
  return "true";
}

const char* AccessText(Access a) {
  switch (a) {
    case Access::Read: return "read";
    case Access::Write: return "write";
    case Access::ReadWrite: return "readwrite";
  }
  return "read";
}

}  // namespace dbus1::iface
