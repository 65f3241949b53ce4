#include "dbus1/wire/store.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "convert.h"
#include "dbus1/wire/variant.h"
#include "map_keys.h"

namespace dbus1 {

namespace {

// A source value together with the type it is taken by. Values handed to Store and the
// fields of a structure are taken by their own type; an element of a list (or map) is
// taken by the list's element type, so an element of a list of any-values is of type
// any-value whatever it holds.
struct Src {
  const Type* type;
  const Value* v;
};

Src own(const Value& v) { return {v.empty() ? Type::any() : v.type(), &v}; }

bool isVariant(const Type* t) { return t == types::variant(); }
bool isAny(const Type* t) { return t->kind() == Kind::Any; }
bool isRecordType(const Type* t) { return t->kind() == Kind::Struct; }

const Type* deref(const Type* t) {
  while (t->kind() == Kind::Ref) t = t->elem();
  return t;
}

// The value a Variant source holds, or the source itself.
Src getVariantValue(Src s) { return isVariant(s.type) ? own(s.v->variant().value()) : s; }

template <class... A>
Err mismatch(fmt::format_string<A...> f, A&&... args) {
  return Err::plain("dbus.Store: type mismatch: " + fmt::format(f, std::forward<A>(args)...));
}

// A list of type `t` with `n` zero elements (a fixed array keeps its own length).
Value newList(const Type* t, size_t n) {
  if (t->kind() == Kind::Array) return Value::zero(t);
  if (Value::isBytes(t)) return Value(t, std::string(n, '\0'));
  return Value(t, Value::List(n, Value::zero(t->elem())));
}

// Elements stored into a list of the same type come out unchanged unless they are
// variants (rebuilt) or containers (which may hold variants).
bool copiesUnchanged(const Type* elem) {
  if (isVariant(elem)) return false;
  switch (elem->kind()) {
    case Kind::List: case Kind::Array: case Kind::Map: case Kind::Ref: return false;
    default: return true;
  }
}

// A map key as bytes for finding equal keys; nullopt for keys that never compare equal
// (NaN) or that have no such form.
std::optional<std::string> keyBytes(const Value& k) {
  if (k.empty()) return std::nullopt;
  const Type* t = k.type();
  std::string out(reinterpret_cast<const char*>(&t), sizeof t);
  auto raw = [&](const auto& x) { out.append(reinterpret_cast<const char*>(&x), sizeof x); };
  if (const auto* s = std::get_if<std::string>(&k.payload())) {
    out += *s;
  } else if (const auto* i = std::get_if<int64_t>(&k.payload())) {
    raw(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&k.payload())) {
    raw(*u);
  } else if (const auto* d = std::get_if<double>(&k.payload())) {
    if (*d != *d) return std::nullopt;
    double x = *d == 0 ? 0.0 : *d;  // -0 and +0 are one key
    raw(x);
  } else {
    return std::nullopt;
  }
  return out;
}

Err store(const Type* dt, Value& slot, Src src);

Err setDest(const Type* dt, Value& slot, Src src) {
  if (!isVariant(src.type) && isVariant(dt)) {
    auto [v, err] = MakeVariant(*src.v);
    if (err) return err;
    slot = Value(dt, std::move(v));
    return {};
  }
  if (isVariant(src.type) && !isVariant(dt)) src = own(src.v->variant().value());
  std::optional<Value> v = convertValue(src.type, *src.v, dt);
  if (!v) return mismatch("cannot convert {} to {}", src.type->name(), dt->name());
  slot = std::move(*v);
  return {};
}

// Whether a value of type t, stored into a fresh slot of its own type, comes out equal to
// itself: scalars, texts, signatures and lists of those (maps may merge keys, variants
// inside are rebuilt).
bool copiesDeep(const Type* t) {
  switch (t->kind()) {
    case Kind::Bool: case Kind::Uint8: case Kind::Int16: case Kind::Uint16: case Kind::Int32:
    case Kind::Int: case Kind::Uint32: case Kind::Uint: case Kind::Int64: case Kind::Uint64:
    case Kind::Float64: case Kind::String:
      return true;
    case Kind::List: return copiesDeep(t->elem());
    case Kind::Struct: return t->special() == Type::Special::Signature;
    default: return false;
  }
}

// An element of a list or map (of element type src.type) into a slot of type dt. A
// variant element is unwrapped first; when the slot is a variant again, the steps make
// a new variant of the held value with the signature of the held value's type, which for
// a held value that copies unchanged and has the variant's own signature is the element
// itself.
Err storeElement(const Type* dt, Value& slot, Src src) {
  if (isVariant(dt) && isVariant(src.type)) {
    const Variant& v = src.v->variant();
    const Value& held = v.value();
    if (!held.empty() && copiesDeep(held.type()) && held.type()->signature() == v.signature().String()) {
      slot = *src.v;
      return {};
    }
  }
  return store(dt, slot, getVariantValue(src));
}

// ---- maps -------------------------------------------------------------------------------

Err storeMapIntoMap(const Type* dt, Value& slot, Src src) {
  if (slot.type() != dt) slot = Value::zero(dt);
  Value::Entries& out = slot.entries();
  const Type* keyType = deref(dt->key());
  if (out.empty() && isKeyType(keyType)) {
    // Into an empty map: every entry in order, then a repeated key keeps the place of its
    // first entry and the value of its last, which is what the steps below do one by one.
    out.reserve(src.v->entries().size());
    for (const Entry& e : src.v->entries()) {
      std::optional<Value> key = convertValue(src.type->key(), e.key, keyType);
      if (!key) return mismatch("cannot convert {} to {}", src.type->key()->name(), keyType->name());
      Value elem = Value::zero(dt->elem());
      if (Err err = storeElement(dt->elem(), elem, {src.type->elem(), &e.value})) return err;
      out.push_back(Entry{std::move(*key), std::move(elem)});
    }
    mergeDuplicateKeys(out);
    return {};
  }
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) {
    if (auto k = keyBytes(out[i].key)) index.emplace(std::move(*k), i);
  }
  for (const Entry& e : src.v->entries()) {
    std::optional<Value> key = convertValue(src.type->key(), e.key, keyType);
    if (!key) return mismatch("cannot convert {} to {}", src.type->key()->name(), keyType->name());
    Value elem = Value::zero(dt->elem());
    if (Err err = storeElement(dt->elem(), elem, {src.type->elem(), &e.value})) return err;
    std::optional<std::string> kb = keyBytes(*key);
    if (kb) {
      auto [it, added] = index.emplace(std::move(*kb), out.size());
      if (!added) {
        out[it->second].value = std::move(elem);
        continue;
      }
    }
    out.push_back(Entry{std::move(*key), std::move(elem)});
  }
  return {};
}

Err storeMapIntoVariant(const Type* dt, Value& slot, Src src) {
  Value fresh = Value::zero(src.type);
  if (Err err = store(src.type, fresh, src)) return err;
  return setDest(dt, slot, {src.type, &fresh});
}

Err storeMapIntoInterface(const Type* dt, Value& slot, Src src) {
  const Type* t = isVariant(src.type->elem()) ? Type::mapOf(src.type->key(), Type::any()) : src.type;
  Value fresh = Value::zero(t);
  if (Err err = store(t, fresh, src)) return err;
  return setDest(dt, slot, {t, &fresh});
}

Err storeMap(const Type* dt, Value& slot, Src src) {
  if (!kindsAreCompatible(dt, src.type)) {
    return mismatch("map: cannot store a value of {} into {}", src.type->name(), dt->name());
  }
  if (isVariant(dt)) return storeMapIntoVariant(dt, slot, src);
  if (isAny(dt)) return storeMapIntoInterface(dt, slot, src);
  if (isConvertibleTo(dt->key(), src.type->key()) && isConvertibleTo(dt->elem(), src.type->elem())) {
    return storeMapIntoMap(dt, slot, src);
  }
  return mismatch("map: cannot convert a value of {} into {}", src.type->name(), dt->name());
}

// ---- lists and structures ---------------------------------------------------------------

Err storeStruct(const Type* dt, Value& slot, Src src) {
  if (isVariant(dt)) return setDest(dt, slot, src);
  const std::vector<size_t>& fields = dt->dbusFields();
  const Value::List& in = src.v->list();
  if (in.size() != fields.size()) {
    return mismatch("destination struct does not have enough fields need: {} have: {}", in.size(), fields.size());
  }
  if (fields.empty()) return {};
  if (slot.type() != dt) slot = Value::zero(dt);
  Value::List& out = slot.list();
  for (size_t k = 0; k < fields.size(); ++k) {
    if (Err err = store(dt->fields()[fields[k]].type, out[k], own(in[k]))) return err;
  }
  return {};
}

Err storeSliceIntoSlice(const Type* dt, Value& slot, Src src) {
  const size_t n = src.v->size();
  const bool fresh = slot.type() != dt;  // a slot of another shape holds no list
  if (dt->kind() == Kind::Array) {
    if (fresh) slot = Value::zero(dt);
  } else if (fresh || slot.size() < n) {
    slot = newList(dt, n);
  }
  if (slot.size() != n) return mismatch("slices are different lengths need: {} have: {}", n, slot.size());

  const Type* srcElem = src.type->elem();
  if (src.type == dt && copiesUnchanged(dt->elem())) {
    slot.payload() = src.v->payload();
    return {};
  }
  if (Value::isBytes(dt)) {
    // Shared bytes are never written to: the elements go to a new buffer.
    std::string bytes(slot.bytes().view());
    for (size_t i = 0; i < n; ++i) {
      Value e = src.v->at(i);
      Value b(dt->elem(), static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])));
      if (Err err = store(dt->elem(), b, getVariantValue({srcElem, &e}))) return err;
      bytes[i] = static_cast<char>(b.uint64());
    }
    slot = Value(dt, Bytes(std::move(bytes)));
    return {};
  }
  Value::List& out = slot.list();
  const auto* in = std::get_if<Value::List>(&src.v->payload());
  for (size_t i = 0; i < n; ++i) {
    Value packed;  // an element of a byte list is made on the fly
    const Value* e = in ? &(*in)[i] : &(packed = src.v->at(i));
    if (Err err = storeElement(dt->elem(), out[i], {srcElem, e})) return err;
  }
  return {};
}

Err storeSliceIntoVariant(const Type* dt, Value& slot, Src src) {
  Value fresh = newList(src.type, src.v->size());
  if (Err err = store(src.type, fresh, src)) return err;
  return setDest(dt, slot, {src.type, &fresh});
}

Err storeSliceIntoInterface(const Type* dt, Value& slot, Src src) {
  const Type* t = isVariant(src.type->elem()) ? types::anyList() : src.type;
  Value fresh = newList(t, src.v->size());
  if (Err err = store(t, fresh, src)) return err;
  return setDest(dt, slot, {t, &fresh});
}

Err storeSlice(const Type* dt, Value& slot, Src src) {
  if (src.type == types::anyList() && isRecordType(dt)) return storeStruct(dt, slot, src);
  if (!kindsAreCompatible(dt, src.type)) {
    return mismatch("slice: cannot store a value of {} into {}", src.type->name(), dt->name());
  }
  if (isVariant(dt)) return storeSliceIntoVariant(dt, slot, src);
  if (isAny(dt)) return storeSliceIntoInterface(dt, slot, src);
  if (isConvertibleTo(dt->elem(), src.type->elem())) return storeSliceIntoSlice(dt, slot, src);
  return mismatch("slice: cannot convert a value of {} into {}", src.type->name(), dt->name());
}

Err store(const Type* dt, Value& slot, Src src) {
  if (dt->kind() == Kind::Ref) {
    if (slot.empty()) slot = Value::zero(dt->elem());
    return store(dt->elem(), slot, src);
  }
  switch (src.type->kind()) {
    case Kind::List: case Kind::Array: return storeSlice(dt, slot, src);
    case Kind::Map: return storeMap(dt, slot, src);
    default: return setDest(dt, slot, src);
  }
}

}  // namespace

bool kindsAreCompatible(const Type* dest, const Type* src) {
  dest = deref(dest);
  return isVariant(dest) || isAny(dest) || dest->kind() == src->kind();
}

bool isConvertibleTo(const Type* dest, const Type* src) {
  dest = deref(dest);
  if (isVariant(dest) || isAny(dest)) return true;
  if (dest->isList()) return src->isList() && isConvertibleTo(dest->elem(), src->elem());
  // A structure fills a record field by field; a record value (the library's Signature
  // included) converts by the ordinary rules.
  if (isRecordType(dest)) return src == types::anyList() || convertsTo(src, dest);
  return convertsTo(src, dest);
}

bool storesAsIs(const Type* t) {
  if (isVariant(t)) return false;
  switch (t->kind()) {
    case Kind::Any: case Kind::Map: case Kind::Ref: case Kind::Array: return false;
    // A list of the same type is copied whole when its elements are copied unchanged;
    // nested lists are stored element by element into the destination's own elements.
    case Kind::List: return copiesUnchanged(t->elem());
    default: return true;
  }
}

Err storeLengthMismatch() { return Err::plain("dbus.Store: length mismatch"); }

Err storeValue(const Type* destType, Value& slot, const Value& src) {
  try {
    return store(destType, slot, own(src));
  } catch (const std::bad_variant_access&) {
    // A source whose payload does not match its type: refuse it rather than guess.
    return mismatch("cannot convert {} to {}", own(src).type->name(), destType->name());
  }
}

Err StoreValues(const Value::List& src, std::span<const StoreDest> dests) {
  if (src.size() != dests.size()) return storeLengthMismatch();
  for (size_t i = 0; i < src.size(); ++i) {
    if (Err err = storeValue(dests[i].type, *dests[i].slot, src[i])) return err;
  }
  return {};
}

}  // namespace dbus1
