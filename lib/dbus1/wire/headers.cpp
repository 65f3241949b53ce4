/*
 * Reads and writes single header fields of a Message through its header map, so that callers need
 * not handle the map's optional results for texts and paths.
 */
#include "dbus1/wire/headers.h"

namespace dbus1 {

std::string headerText(const Message& msg, HeaderField field) {
  // A field that is not of string type reads as empty, just like one that is absent; headerUint32
  // passes the optional on instead.
  if (HeaderMap::fieldCode(field) != 's') return {};
  return std::string(msg.Headers.text(field).value_or(std::string_view()));
}

ObjectPath headerPath(const Message& msg, HeaderField field) {
  if (HeaderMap::fieldCode(field) != 'o') return {};
  return ObjectPath(std::string(msg.Headers.text(field).value_or(std::string_view())));
}

std::optional<uint32_t> headerUint32(const Message& msg, HeaderField field) { return msg.Headers.number(field); }

void setHeaderText(Message& msg, HeaderField field, std::string_view text) { msg.Headers.setText(field, text); }

void setHeaderPath(Message& msg, const ObjectPath& path) { msg.Headers.setText(FieldPath, path.String()); }

void setHeaderUint32(Message& msg, HeaderField field, uint32_t value) { msg.Headers.setNumber(field, value); }

void setHeaderSignature(Message& msg, const Signature& sig) { msg.Headers.setText(FieldSignature, sig.String()); }

}  // namespace dbus1
