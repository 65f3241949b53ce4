// Bridges between C++ types and dynamic Values.
//
//   typeOf<T>()          the descriptor of T
//   toValue(x)           a Value holding x (references are followed; a null one holds nothing)
//   fromValue(v, x)      fills x from a Value shaped like typeOf<T>() (Store makes such values)
//
// Supported: bool, the fixed-width integers, double, std::string, Int and Uint (machine
// words), ObjectPath, Signature, Variant, UnixFD (a descriptor number), UniqueFD (an owned
// descriptor: see fd.h), UnixFDIndex, Value (the any-value),
// std::vector, std::array, std::map, std::shared_ptr, std::tuple (an anonymous structure,
// Type::structOf) and records registered with DBUS1_RECORD. int8_t and float have descriptors but no D-Bus type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "dbus1/wire/fd.h"
#include "dbus1/wire/type.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

// Left undefined, so using a type without a specialisation fails at compile time. Enable gives the
// record specialisation below a place for its condition.
template <class T, class Enable = void>
struct Traits;  // specialised below: type(), to(const T&), from(const Value&, T&)

template <class T>
const Type* typeOf() {
  // The specialisations are written for unqualified types, so const is stripped first: a const
  // int32_t member finds Traits<int32_t>.
  return Traits<std::remove_cv_t<T>>::type();
}
template <class T>
Value toValue(const T& x) {
  return Traits<T>::to(x);
}
template <class T>
void fromValue(const Value& v, T& x) {
  Traits<T>::from(v, x);
}

// ---- records ----------------------------------------------------------------------------

// Describes one member of a record: name, member pointer, annotation.
template <class C, class M>
struct FieldRef {
  const char* name;
  M C::*member;
  const char* tag;
  bool isPublic;
};
template <class C, class M>
constexpr FieldRef<C, M> field(const char* name, M C::*member, const char* tag = "") {
  return {name, member, tag, true};
}
// A member that is not public: it is described but never encoded or stored.
template <class C, class M>
constexpr FieldRef<C, M> hiddenField(const char* name, M C::*member, const char* tag = "") {
  return {name, member, tag, false};
}

// Specialised by DBUS1_RECORD for each record type.
template <class T>
struct Record;

// Record<T> is only declared until DBUS1_RECORD defines it, so the test for fields() drops out for
// other types and this false case is chosen. The macro therefore has to come before the first use
// of Traits for that type.
template <class T, class = void>
struct isRecord : std::false_type {};
template <class T>
struct isRecord<T, std::void_t<decltype(Record<T>::fields())>> : std::true_type {};

// DBUS1_RECORD(Type, dbus1::field("Name", &Type::name), ...) at global namespace scope.
#define DBUS1_RECORD(T, ...)                                              \
  template <>                                                             \
  struct dbus1::Record<T> {                                               \
    static constexpr const char* name = #T;                               \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  }

template <class T>
struct Traits<T, std::enable_if_t<isRecord<T>::value>> {
  static const Type* type() {
    // Built once, on the first call; later calls give the same pointer, which matters because the
    // encoder compares types by address.
    static const Type* t = [] {
      std::vector<Field> fs;
      // The fold runs in the order of the registration list, and that order becomes the field
      // order of the structure. Hidden members are described too, with isPublic false.
      std::apply([&](auto... f) { (fs.push_back(Field{f.name, f.isPublic, typeOfMember(f), f.tag}), ...); },
                 Record<T>::fields());
      return Type::record(Record<T>::name, std::move(fs));
    }();
    return t;
  }
  static Value to(const T& x) {
    Value::List out;
    // Only contributing members are added, so the list is shorter than the type's field list when
    // some are left out. The encoder checks this count against the type's dbusFields().
    std::apply([&](auto... f) { (addField(out, x, f), ...); }, Record<T>::fields());
    return Value(type(), std::move(out));
  }
  static void from(const Value& v, T& x) {
    const Value::List& in = v.list();
    size_t i = 0;
    std::apply([&](auto... f) { (takeField(in, i, x, f), ...); }, Record<T>::fields());
  }

 private:
  // Works out the member's type from an expression that is never evaluated, so no T object is
  // needed.
  template <class F>
  static const Type* typeOfMember(const F& f) {
    using M = std::remove_reference_t<decltype(std::declval<T&>().*(f.member))>;
    return typeOf<M>();
  }
  // Asks Field itself, so that storing and loading share one rule and no second copy of it is kept
  // here. The type is not at hand and is passed as null.
  template <class F>
  static bool contributes(const F& f) {
    return Field{f.name, f.isPublic, nullptr, f.tag}.contributes();
  }
  template <class F>
  static void addField(Value::List& out, const T& x, const F& f) {
    if (contributes(f)) out.push_back(toValue(x.*(f.member)));
  }
  template <class F>
  static void takeField(const Value::List& in, size_t& i, T& x, const F& f) {
    // Must skip exactly the members addField skips, and without moving i. With three members of
    // which the middle one is hidden, the list holds two values and the third member reads in[1].
    if (!contributes(f)) return;
    // A list that is too short leaves the remaining members as they were.
    if (i < in.size()) fromValue(in[i], x.*(f.member));
    ++i;
  }
};

// ---- scalars ----------------------------------------------------------------------------

template <class T, Kind K, class P>
struct ScalarTraits {
  // K fixes the D-Bus type and P the wider form the Value stores: signed integers as int64_t,
  // unsigned ones as uint64_t, so an int16_t of -2 is held as an int64_t of -2.
  static const Type* type() { return Type::basic(K); }
  static Value to(const T& x) { return Value(type(), static_cast<P>(x)); }
  // std::get selects by the type P, so v must hold the same alternative that to() stores.
  static void from(const Value& v, T& x) { x = static_cast<T>(std::get<P>(v.payload())); }
};

template <> struct Traits<bool> : ScalarTraits<bool, Kind::Bool, bool> {};
template <> struct Traits<uint8_t> : ScalarTraits<uint8_t, Kind::Uint8, uint64_t> {};
template <> struct Traits<int16_t> : ScalarTraits<int16_t, Kind::Int16, int64_t> {};
template <> struct Traits<uint16_t> : ScalarTraits<uint16_t, Kind::Uint16, uint64_t> {};
template <> struct Traits<int32_t> : ScalarTraits<int32_t, Kind::Int32, int64_t> {};
template <> struct Traits<uint32_t> : ScalarTraits<uint32_t, Kind::Uint32, uint64_t> {};
// long and long long are distinct types even where both have 64 bits, and int64_t names just one
// of them, so each needs a specialisation; the same goes for the unsigned pair.
template <> struct Traits<long> : ScalarTraits<long, Kind::Int64, int64_t> {};
template <> struct Traits<unsigned long> : ScalarTraits<unsigned long, Kind::Uint64, uint64_t> {};
template <> struct Traits<long long> : ScalarTraits<long long, Kind::Int64, int64_t> {};
template <> struct Traits<unsigned long long> : ScalarTraits<unsigned long long, Kind::Uint64, uint64_t> {};
template <> struct Traits<double> : ScalarTraits<double, Kind::Float64, double> {};
// No D-Bus type: descriptors exist so that using them reports InvalidTypeError.
template <> struct Traits<int8_t> : ScalarTraits<int8_t, Kind::Int8, int64_t> {};
template <> struct Traits<float> : ScalarTraits<float, Kind::Float32, double> {};

template <>
struct Traits<Int> {
  // A wrapper is needed because a plain long already means Kind::Int64. The encoder writes
  // Kind::Int as four bytes, but a long as eight.
  static const Type* type() { return Type::basic(Kind::Int); }
  static Value to(const Int& x) { return Value(type(), static_cast<int64_t>(x.value)); }
  static void from(const Value& v, Int& x) { x.value = static_cast<long>(v.int64()); }
};
template <>
struct Traits<Uint> {
  static const Type* type() { return Type::basic(Kind::Uint); }
  static Value to(const Uint& x) { return Value(type(), static_cast<uint64_t>(x.value)); }
  static void from(const Value& v, Uint& x) { x.value = static_cast<unsigned long>(v.uint64()); }
};
template <>
struct Traits<UnixFD> {
  static const Type* type() { return types::unixFD(); }
  // The Value carries the bare number and nothing is duplicated, so the descriptor must stay open
  // for as long as the Value is used.
  static Value to(const UnixFD& x) { return Value(type(), static_cast<int64_t>(x.fd)); }
  static void from(const Value& v, UnixFD& x) { x.fd = static_cast<int32_t>(v.int64()); }
};
// An owned descriptor: storing into one gives it a duplicate of its own, so it outlives the
// message that brought the descriptor; sending one passes its descriptor and keeps it.
template <>
struct Traits<UniqueFD> {
  static const Type* type() { return types::unixFD(); }
  static Value to(const UniqueFD& x) { return Value(type(), static_cast<int64_t>(x.get())); }
  // A negative number gives an empty UniqueFD, since duplicate() returns one without calling
  // fcntl.
  static void from(const Value& v, UniqueFD& x) { x = UniqueFD::duplicate(static_cast<int>(v.int64())); }
};
template <>
struct Traits<UnixFDIndex> {
  static const Type* type() { return types::unixFDIndex(); }
  // Held as a plain unsigned number; when checking, the encoder compares it with the count of
  // descriptors going with the message.
  static Value to(const UnixFDIndex& x) { return Value(type(), static_cast<uint64_t>(x.index)); }
  static void from(const Value& v, UnixFDIndex& x) { x.index = static_cast<uint32_t>(v.uint64()); }
};

template <>
struct Traits<std::string> {
  static const Type* type() { return types::string(); }
  static Value to(const std::string& x) { return Value(type(), x); }
  static void from(const Value& v, std::string& x) { x = v.str(); }
};
template <>
struct Traits<ObjectPath> {
  static const Type* type() { return types::objectPath(); }
  // The path is stored as text, so only the type descriptor tells it from a string, and by that
  // descriptor the encoder chooses the object path check.
  static Value to(const ObjectPath& x) { return Value(type(), x.String()); }
  static void from(const Value& v, ObjectPath& x) { x = ObjectPath(v.str()); }
};
template <>
struct Traits<Signature> {
  static const Type* type() { return types::signature(); }
  static Value to(const Signature& x) { return Value(type(), x); }
  static void from(const Value& v, Signature& x) { x = v.signature(); }
};
template <>
struct Traits<Variant> {
  static const Type* type() { return types::variant(); }
  static Value to(const Variant& x) { return Value(type(), x); }
  static void from(const Value& v, Variant& x) { x = v.variant(); }
};
// The any-value: a Value is its own dynamic content.
template <>
struct Traits<Value> {
  static const Type* type() { return Type::any(); }
  // Nothing is wrapped here. A container of Value has any-value as its element type, and that slot
  // is what makes the encoder write each element as a variant.
  static Value to(const Value& x) { return x; }
  static void from(const Value& v, Value& x) { x = v; }
};

// ---- containers -------------------------------------------------------------------------

template <class T>
struct Traits<std::vector<T>> {
  static const Type* type() {
    static const Type* t = Type::listOf(typeOf<T>());
    return t;
  }
  static Value to(const std::vector<T>& x) {
    // Bytes are packed into one block instead of one Value per element. from() has to branch on
    // the same condition, because a packed list is read through bytes() and other lists through
    // list().
    if constexpr (std::is_same_v<T, uint8_t>) {
      return Value(type(), Bytes::copy(x.data(), x.size()));
    } else {
      Value::List out;
      out.reserve(x.size());
      for (const T& e : x) out.push_back(toValue(e));
      return Value(type(), std::move(out));
    }
  }
  static void from(const Value& v, std::vector<T>& x) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      const Bytes& b = v.bytes();
      // An empty Bytes may have a null pointer; adding zero to it is allowed and gives an empty
      // range.
      x.assign(b.udata(), b.udata() + b.size());
    } else {
      const Value::List& in = v.list();
      // Elements that already exist are kept and filled in place, so whatever fromValue leaves
      // alone in them survives.
      x.resize(in.size());
      for (size_t i = 0; i < in.size(); ++i) fromValue(in[i], x[i]);
    }
  }
};

template <class T, size_t N>
struct Traits<std::array<T, N>> {
  static const Type* type() {
    static const Type* t = Type::arrayOf(typeOf<T>(), N);
    return t;
  }
  static Value to(const std::array<T, N>& x) {
    Value::List out;
    out.reserve(N);
    for (const T& e : x) out.push_back(toValue(e));
    return Value(type(), std::move(out));
  }
  static void from(const Value& v, std::array<T, N>& x) {
    const Value::List& in = v.list();
    // Stops at the shorter of the two: with N = 4 and three values, x[3] keeps its old content,
    // and values beyond N are ignored.
    for (size_t i = 0; i < N && i < in.size(); ++i) fromValue(in[i], x[i]);
  }
};

template <class K, class V>
struct Traits<std::map<K, V>> {
  static const Type* type() {
    static const Type* t = Type::mapOf(typeOf<K>(), typeOf<V>());
    return t;
  }
  static Value to(const std::map<K, V>& x) {
    Value::Entries out;
    out.reserve(x.size());
    // std::map iterates in key order, so equal maps give their entries in the same order.
    for (const auto& [k, e] : x) out.push_back(Entry{toValue(k), toValue(e)});
    return Value(type(), std::move(out));
  }
  static void from(const Value& v, std::map<K, V>& x) {
    // Unlike the array and record cases, old content is dropped first, so no earlier key remains.
    x.clear();
    for (const Entry& e : v.entries()) {
      K k{};
      fromValue(e.key, k);
      // x[k] creates the entry and it is then filled in place; a key that occurs twice is filled
      // again from the later entry.
      fromValue(e.value, x[k]);
    }
  }
};

// A structure without a name of its own: its fields in order.
template <class... T>
struct Traits<std::tuple<T...>> {
  static const Type* type() {
    static const Type* t = Type::structOf({typeOf<T>()...});
    return t;
  }
  static Value to(const std::tuple<T...>& x) {
    // The braces matter: a braced list is evaluated from left to right, which keeps the fields in
    // order.
    return std::apply([](const T&... e) { return Value(type(), Value::List{toValue(e)...}); }, x);
  }
  static void from(const Value& v, std::tuple<T...>& x) {
    const Value::List& in = v.list();
    size_t i = 0;
    // The comma fold also goes left to right, so i++ pairs each element with its value. void()
    // only gives both branches the same type; elements without a value stay unchanged.
    std::apply([&](T&... e) { ((i < in.size() ? fromValue(in[i++], e) : void()), ...); }, x);
  }
};

template <class T>
struct Traits<std::shared_ptr<T>> {
  static const Type* type() {
    static const Type* t = Type::refTo(typeOf<T>());
    return t;
  }
  // The result has the type of the object pointed to, not the reference type; the encoder follows
  // references in the slot, so the two still match. A null pointer gives an empty Value, which the
  // encoder refuses.
  static Value to(const std::shared_ptr<T>& x) { return x ? toValue(*x) : Value(); }
  static void from(const Value& v, std::shared_ptr<T>& x) {
    // An existing object is overwritten in place, so other owners of the pointer see the new
    // content; only a null pointer gets a new object.
    if (!x) x = std::make_shared<T>();
    fromValue(v, *x);
  }
};

}  // namespace dbus1
