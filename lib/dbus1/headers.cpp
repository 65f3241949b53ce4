/*
 * Typed access to the header fields of a message. The readers go through one lookup and then
 * compare the value's exact type, so an absent field and one of another type give the same empty
 * result. The setters pair each value with a signature written out by hand, which has to match the
 * type of that value.
 */
#include "dbus1/headers.h"

#include "dbus1/bridge.h"

namespace dbus1 {

namespace {

// The result points into msg.Headers, so use it before that map changes.
const Value* held(const Message& msg, HeaderField field) {
  const Variant* v = msg.Headers.find(field);
  if (v == nullptr || v->value().empty()) return nullptr;
  return &v->value();
}

}  // namespace

std::string headerText(const Message& msg, HeaderField field) {
  const Value* v = held(msg, field);
  return v && v->type() == types::string() ? v->str() : std::string();
}

ObjectPath headerPath(const Message& msg, HeaderField field) {
  const Value* v = held(msg, field);
  return v && v->type() == types::objectPath() ? ObjectPath(v->str()) : ObjectPath();
}

std::optional<uint32_t> headerUint32(const Message& msg, HeaderField field) {
  const Value* v = held(msg, field);
  // The optional keeps a field holding 0 apart from an absent one.
  if (v && v->type() == Type::basic(Kind::Uint32)) return static_cast<uint32_t>(v->uint64());
  return std::nullopt;
}

void setHeaderText(Message& msg, HeaderField field, const std::string& text) {
  msg.Headers.set(field, Variant(Signature::Unchecked("s"), toValue(text)));
}

void setHeaderPath(Message& msg, const ObjectPath& path) {
  msg.Headers.set(FieldPath, Variant(Signature::Unchecked("o"), toValue(path)));
}

void setHeaderUint32(Message& msg, HeaderField field, uint32_t value) {
  msg.Headers.set(field, Variant(Signature::Unchecked("u"), toValue(value)));
}

void setHeaderSignature(Message& msg, const Signature& sig) {
  msg.Headers.set(FieldSignature, Variant(Signature::Unchecked("g"), toValue(sig)));
}

}  // namespace dbus1
