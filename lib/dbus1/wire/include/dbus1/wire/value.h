// Dynamically typed values and the library's declared value types.
//
// A `Value` is a type descriptor plus a payload. The payload depends on the type's kind:
//   bool                         -> bool
//   signed integer kinds         -> int64_t (the low bits of the kind's width)
//   unsigned integer kinds       -> uint64_t
//   float64                      -> double
//   text kinds                   -> std::string
//   list of uint8                -> Bytes (packed, immutable, shared: copies and slices of
//                                   a received message share its bytes; see bytes.h)
//   list, fixed array, record    -> Value::List (a record holds its contributing fields)
//   map                          -> Value::Entries (iteration order = insertion order)
//   dbus.Signature               -> Signature
//   dbus.Variant                 -> Variant
// The any-value is not a payload of its own: a slot declared as any-value holds the
// dynamic Value it carries, or an empty Value for nothing. References are transparent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/base/immortal.h"
#include "dbus1/wire/bytes.h"
#include "dbus1/wire/type.h"

namespace dbus1 {

class Value;

// A type signature. Made by ParseSignature (validated) or SignatureOf (not validated).
class Signature {
 public:
  Signature() = default;
  // Wraps a text without validating it; outside input goes through ParseSignature.
  static Signature Unchecked(std::string text) {
    Signature s;
    s.str_ = std::move(text);
    return s;
  }
  bool Empty() const { return str_.empty(); }
  bool Single() const;  // exactly one complete valid type
  const std::string& String() const { return str_; }
  bool operator==(const Signature& o) const { return str_ == o.str_; }

 private:
  std::string str_;
};

// An object path; IsValid applies the D-Bus path rules.
class ObjectPath {
 public:
  ObjectPath() = default;
  explicit ObjectPath(std::string path) : path_(std::move(path)) {}
  ObjectPath(const char* path) : path_(path) {}  // NOLINT: literals read naturally
  const std::string& String() const { return path_; }
  // The text of a path that is going away, moved out.
  std::string TakeString() && { return std::move(path_); }
  bool IsValid() const;
  // A path from outside, checked once: the path, or an error naming the text.
  [[nodiscard]] static std::pair<ObjectPath, Err> Parse(std::string text);
  bool operator==(const ObjectPath& o) const { return path_ == o.path_; }
  bool operator<(const ObjectPath& o) const { return path_ < o.path_; }

 private:
  std::string path_;
};

// A file descriptor number as a program sees it, and its index on the wire.
struct UnixFD {
  int32_t fd = -1;
  bool operator==(const UnixFD&) const = default;
};
struct UnixFDIndex {
  uint32_t index = 0;
  bool operator==(const UnixFDIndex&) const = default;
};

// Machine-word integers: "i" and "u" on the wire, distinct from the fixed-width kinds.
struct Int {
  long value = 0;
  bool operator==(const Int&) const = default;
};
struct Uint {
  unsigned long value = 0;
  bool operator==(const Uint&) const = default;
};

// A signature plus a value. Immutable; copies share one node holding both, so a Variant
// is a single shared pointer (and a Value holding one stays small).
class Variant {
 public:
  Variant() = default;  // empty signature, holds nothing
  Variant(Signature sig, Value value);
  const Signature& signature() const;
  const Value& value() const;
  // The text form: the value alone when it tells its type, else "@<sig> <text>".
  std::string String() const;
  bool operator==(const Variant& o) const;

 private:
  struct Node;
  explicit Variant(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Entry;

class Value {
 public:
  using List = std::vector<Value>;
  using Entries = std::vector<Entry>;
  using Payload =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Entries, Signature, Variant,
                   Bytes>;

  Value() = default;  // holds nothing
  // A byte list may also be given its bytes as a text (std::string): the value takes the
  // text's buffer over as its Bytes.
  Value(const Type* type, Payload payload);  // defined after Entry (clang needs it complete)
  // The same from one alternative (or what converts to one), built in place: no payload
  // made first and then moved in.
  template <class P>
    requires(!std::is_same_v<std::remove_cvref_t<P>, Payload> && std::is_constructible_v<Payload, P &&>)
  Value(const Type* type, P&& payload);

  // The zero value of a type: false, 0, "", empty list or map, a record of zero fields.
  static Value zero(const Type* type);

  const Type* type() const { return type_; }
  bool empty() const { return type_ == nullptr; }

  // Payload access; the caller knows the kind (see the table above). Reading another kind
  // is a fault of the program: std::get's std::bad_variant_access.
  bool boolean() const { return std::get<bool>(data_); }
  int64_t int64() const { return std::get<int64_t>(data_); }
  uint64_t uint64() const { return std::get<uint64_t>(data_); }
  double float64() const { return std::get<double>(data_); }
  const std::string& str() const { return std::get<std::string>(data_); }
  std::string& str() { return std::get<std::string>(data_); }
  const Bytes& bytes() const { return std::get<Bytes>(data_); }
  const List& list() const { return std::get<List>(data_); }
  List& list() { return std::get<List>(data_); }
  const Entries& entries() const { return std::get<Entries>(data_); }
  Entries& entries() { return std::get<Entries>(data_); }
  const Signature& signature() const { return std::get<Signature>(data_); }
  const Variant& variant() const { return std::get<Variant>(data_); }
  const Payload& payload() const { return data_; }
  Payload& payload() { return data_; }

  // Number of elements of a list (byte lists included) or map.
  size_t size() const;
  // Element i of a list; for a byte list the uint8 value is made on the fly.
  Value at(size_t i) const;

  // Deep equality of type and content.
  bool operator==(const Value& o) const;

  // Whether values of this type keep a packed byte payload.
  static bool isBytes(const Type* t) {
    return t->kind() == Kind::List && t->elem()->kind() == Kind::Uint8;
  }

 private:
  const Type* type_ = nullptr;
  Payload data_;
};

struct Entry {
  Value key;
  Value value;
  bool operator==(const Entry& o) const { return key == o.key && value == o.value; }
};

struct Variant::Node {
  Node() = default;
  Node(Signature s, Value v) : sig(std::move(s)), value(std::move(v)) {}
  Signature sig;
  Value value;
};

inline const Signature& Variant::signature() const {
  static const immortal<Signature> none;
  return node_ ? node_->sig : *none;
}

inline Value::Value(const Type* type, Payload payload) : type_(type), data_(std::move(payload)) {
  if (auto* s = std::get_if<std::string>(&data_); s && type && isBytes(type)) data_ = Bytes(std::move(*s));
}

template <class P>
  requires(!std::is_same_v<std::remove_cvref_t<P>, Value::Payload> && std::is_constructible_v<Value::Payload, P &&>)
inline Value::Value(const Type* type, P&& payload) : type_(type), data_(std::forward<P>(payload)) {
  if constexpr (std::is_constructible_v<std::string, P&&> && !std::is_same_v<std::remove_cvref_t<P>, Bytes>) {
    if (auto* s = std::get_if<std::string>(&data_); s && type && isBytes(type)) data_ = Bytes(std::move(*s));
  }
}

}  // namespace dbus1
