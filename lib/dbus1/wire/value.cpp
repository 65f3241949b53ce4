/*
 * Builds zero values from type descriptions and gives one way to size, index and compare whatever
 * payload a Value holds. The payload follows the kind of the type: signed integers are held as
 * int64_t, unsigned ones as uint64_t and both float widths as double. A Variant keeps its
 * signature and value in one shared const node, and without a node it reads as a
 * default-constructed Value.
 */
#include "dbus1/wire/value.h"

#include "dbus1/base/immortal.h"

namespace dbus1 {

namespace {
const Value& nothing() {
  static const immortal<Value> v;
  return *v;
}
}  // namespace

Variant::Variant(Signature sig, Value value)
    : node_(std::make_shared<const Node>(std::move(sig), std::move(value))) {}

const Value& Variant::value() const { return node_ ? node_->value : nothing(); }

bool Variant::operator==(const Variant& o) const {
  return signature() == o.signature() && value() == o.value();
}

Value Value::zero(const Type* t) {
  switch (t->kind()) {
    case Kind::Bool: return Value(t, false);
    case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int: case Kind::Int64:
      return Value(t, int64_t{0});
    case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint: case Kind::Uint64:
      return Value(t, uint64_t{0});
    case Kind::Float32: case Kind::Float64: return Value(t, 0.0);
    case Kind::String: return Value(t, std::string());
    case Kind::List: return isBytes(t) ? Value(t, Bytes()) : Value(t, List());
    case Kind::Array: {
      // A fixed-length array is filled to its full length, so one of 3 integers becomes a List of
      // three zeros, whereas a Kind::List starts empty.
      List l;
      l.reserve(t->len());
      for (size_t i = 0; i < t->len(); ++i) l.push_back(zero(t->elem()));
      return Value(t, std::move(l));
    }
    case Kind::Map: return Value(t, Entries());
    case Kind::Struct:
      switch (t->special()) {
        case Type::Special::Signature: return Value(t, Signature());
        case Type::Special::Variant: return Value(t, Variant());
        default: {
          List l;
          l.reserve(t->dbusFields().size());
          // dbusFields holds indexes into fields(), so position k of the List need not be field k
          // of the type.
          for (size_t i : t->dbusFields()) l.push_back(zero(t->fields()[i].type));
          return Value(t, std::move(l));
        }
      }
    // The result carries the element type, not the reference type t.
    case Kind::Ref: return zero(t->elem());
    default: return Value();
  }
}

size_t Value::size() const {
  if (const auto* l = std::get_if<List>(&data_)) return l->size();
  if (const auto* s = std::get_if<std::string>(&data_)) return s->size();
  if (const auto* b = std::get_if<Bytes>(&data_)) return b->size();
  if (const auto* e = std::get_if<Entries>(&data_)) return e->size();
  return 0;
}

Value Value::at(size_t i) const {
  if (const auto* b = std::get_if<Bytes>(&data_)) return Value(type_->elem(), uint64_t{b->udata()[i]});
  if (const auto* s = std::get_if<std::string>(&data_)) {
    // Going through uint8_t keeps a byte such as 0xFF at 255; widening a signed char directly
    // would give a huge number.
    return Value(type_->elem(), static_cast<uint64_t>(static_cast<uint8_t>((*s)[i])));
  }
  // The index is not checked, so callers must keep it below size(); a payload of another kind,
  // Entries included, makes std::get throw.
  return std::get<List>(data_)[i];
}

bool Value::operator==(const Value& o) const {
  // Types are compared by pointer, so equal payloads under two Type objects are unequal.
  if (type_ != o.type_) return false;
  return data_ == o.data_;
}

}  // namespace dbus1
