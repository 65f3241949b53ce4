/*
 * Builds and owns the type descriptors, with their names, signatures and alignments. Unnamed
 * shapes are interned, so equal shapes share one pointer and can be compared by address, while
 * declared types and records get a new descriptor on every call. finish() works out the derived
 * data once from the parts, which must therefore be finished first. One mutex guards the registry,
 * and the descriptors stay at their addresses as it grows.
 */
#include "dbus1/wire/type.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "dbus1/base/immortal.h"
#include "dbus1/wire/wire_rules.h"

namespace dbus1 {

// With the tag json:"a" dbus:"-" the key dbus gives "-". The first match wins, and a missing key
// gives an empty string, just like a key with an empty value. Malformed text ends the search, so
// pairs after it are not seen.
std::string Field::tagValue(std::string_view key) const {
  // Annotation text: key:"value" pairs separated by spaces.
  std::string_view t = tag;
  while (!t.empty()) {
    size_t i = t.find_first_not_of(' ');
    if (i == std::string_view::npos) break;
    t.remove_prefix(i);
    size_t colon = t.find(':');
    // The bound is tested before the character after the colon is read, since the colon may be the
    // last one.
    if (colon == std::string_view::npos || colon + 1 >= t.size() || t[colon + 1] != '"') break;
    std::string_view k = t.substr(0, colon);
    // The value ends at the next quote; a backslash has no special meaning.
    size_t end = t.find('"', colon + 2);
    if (end == std::string_view::npos) break;
    std::string_view v = t.substr(colon + 2, end - colon - 2);
    if (k == key) return std::string(v);
    t.remove_prefix(end + 1);
  }
  return {};
}

// A public field without a dbus annotation takes part, because its empty tag value differs from
// "-".
bool Field::contributes() const { return isPublic && tagValue("dbus") != "-"; }

bool Type::isInteger() const {
  switch (kind_) {
    case Kind::Uint8: case Kind::Int16: case Kind::Uint16: case Kind::Int32: case Kind::Int:
    case Kind::Uint32: case Kind::Uint: case Kind::Int64: case Kind::Uint64: case Kind::Int8:
      return true;
    default:
      return false;
  }
}

bool Type::isNumeric() const {
  // Int8 and Float32 count as numbers here, although finish() gives them no signature and marks
  // them invalid.
  return isInteger() || kind_ == Kind::Float64 || kind_ == Kind::Float32;
}

// Only the kind is looked at, so a declared type with a string kind, such as objectPath(), can be
// a key too. Bool and containers cannot.
bool isKeyType(const Type* t) {
  switch (t->kind()) {
    case Kind::Int: case Kind::Int16: case Kind::Int32: case Kind::Int64:
    case Kind::Uint: case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64:
    case Kind::Float64: case Kind::String:
      return true;
    default:
      return false;
  }
}

namespace {

const char* basicName(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Uint8: return "uint8";
    case Kind::Int16: return "int16";
    case Kind::Uint16: return "uint16";
    case Kind::Int32: return "int32";
    case Kind::Int: return "int";
    case Kind::Uint32: return "uint32";
    case Kind::Uint: return "uint";
    case Kind::Int64: return "int64";
    case Kind::Uint64: return "uint64";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Any: return "any";
    case Kind::Int8: return "int8";
    case Kind::Float32: return "float32";
    default: return "?";
  }
}

struct Registry {
  std::mutex mu;
  // Keyed by the field types in order; the descriptors themselves are owned by declared.
  std::map<std::vector<const Type*>, const Type*> structs;
  // The key is kind, element, key type and length. Comparing pointers is enough, because the parts
  // are unique descriptors themselves.
  std::map<std::tuple<Kind, const Type*, const Type*, size_t>, std::unique_ptr<Type>> composite;
  std::vector<std::unique_ptr<Type>> declared;
};

Registry& registry() {
  static immortal<Registry> r;
  return *r;
}

}  // namespace

// Call once, after kind, special, element, key and fields are set. It fills in either a signature
// or invalid_, which points to the type at fault and not necessarily to this one.
void Type::finish() {
  switch (kind_) {
    case Kind::Bool: signature_ = "b"; break;
    case Kind::Uint8: signature_ = "y"; break;
    case Kind::Int16: signature_ = "n"; break;
    case Kind::Uint16: signature_ = "q"; break;
    case Kind::Int64: signature_ = "x"; break;
    case Kind::Uint64: signature_ = "t"; break;
    case Kind::Float64: signature_ = "d"; break;
    case Kind::Int32:
    case Kind::Int:
      // The kind alone does not decide: the special mark turns a plain integer into a file
      // descriptor code, as it turns a string into an object path below.
      signature_ = special_ == Special::UnixFD ? "h" : "i";
      break;
    case Kind::Uint32:
    case Kind::Uint:
      signature_ = special_ == Special::UnixFDIndex ? "h" : "u";
      break;
    case Kind::String:
      signature_ = special_ == Special::ObjectPath ? "o" : "s";
      break;
    case Kind::Ref:
      signature_ = elem_->signature_;
      invalid_ = elem_->invalid_;
      break;
    case Kind::List:
    case Kind::Array:
      signature_ = "a" + elem_->signature_;
      invalid_ = elem_->invalid_;
      break;
    case Kind::Map:
      if (!isKeyType(key_)) {
        // A bad key makes the map itself the culprit. A list around it copies this pointer, so the
        // error still names the map.
        invalid_ = this;
      } else if (elem_->invalid_) {
        invalid_ = elem_->invalid_;
      } else {
        signature_ = "a{" + key_->signature_ + elem_->signature_ + "}";
      }
      break;
    case Kind::Any: signature_ = "v"; break;
    case Kind::Struct:
      // These two are records in the program but single codes on the wire, so their fields are not
      // walked.
      if (special_ == Special::Variant) {
        signature_ = "v";
      } else if (special_ == Special::Signature) {
        signature_ = "g";
      } else {
        signature_ = "(";
        // Only contributing fields count, in declaration order: an int32 and a string give "(is)".
        // The first invalid field ends the walk.
        for (size_t i : dbusFields_) {
          const Type* ft = fields_[i].type;
          if (ft->invalid_) {
            invalid_ = ft->invalid_;
            break;
          }
          signature_ += ft->signature_;
        }
        signature_ += ")";
      }
      break;
    default:
      invalid_ = this;
      break;
  }
  if (invalid_) {
    // Drops a partial text such as "(i" left by a struct whose later field is invalid.
    signature_.clear();
  } else {
    wireProblem_ = singleTypeProblem(signature_);
  }

  // Alignment of a program type on the wire.
  if (special_ == Special::Variant || special_ == Special::Signature) {
    // Tested ahead of the kind, because as structs these two would otherwise get 8.
    alignment_ = 1;
  } else {
    switch (kind_) {
      case Kind::Int32: case Kind::Int: case Kind::Uint32: case Kind::Uint: case Kind::String:
      case Kind::List: case Kind::Array: case Kind::Map:
        alignment_ = 4;
        break;
      case Kind::Int16: case Kind::Uint16: alignment_ = 2; break;
      case Kind::Int64: case Kind::Uint64: case Kind::Float64: case Kind::Struct:
        alignment_ = 8;
        break;
      case Kind::Ref: alignment_ = elem_->alignment_; break;
      default: alignment_ = 1; break;
    }
  }
}

// Returns the one descriptor for this combination, building it on first request. The length is
// part of the key, so [4]uint8 and [8]uint8 are different types.
const Type* Type::intern(Kind kind, const Type* elem, const Type* key, size_t len) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto& slot = r.composite[{kind, elem, key, len}];
  if (!slot) {
    std::unique_ptr<Type> t(new Type());
    t->kind_ = kind;
    t->elem_ = elem;
    t->key_ = key;
    t->len_ = len;
    switch (kind) {
      case Kind::List: t->name_ = "[]" + elem->name_; break;
      case Kind::Array: t->name_ = fmt::format("[{}]{}", len, elem->name_); break;
      case Kind::Map: t->name_ = fmt::format("map[{}]{}", key->name_, elem->name_); break;
      case Kind::Ref: t->name_ = "*" + elem->name_; break;
      default: t->name_ = basicName(kind); break;
    }
    // Runs with the registry lock held, so finish() must not intern or declare a type: the mutex
    // is not recursive and would deadlock.
    t->finish();
    // Stored only when complete. If building throws, the slot stays null and the next call tries
    // again.
    slot = std::move(t);
  }
  return slot.get();
}

const Type* Type::basic(Kind kind) {
  // One descriptor per basic kind, made on first use.
  static const immortal<std::vector<const Type*>> table([] {
    std::vector<const Type*> v;
    // The table is indexed by the kind's number, so Float32 has to stay the last kind; one added
    // after it would be looked up past the end.
    for (int k = 0; k <= static_cast<int>(Kind::Float32); ++k) {
      Kind kk = static_cast<Kind>(k);
      bool composite = kk == Kind::List || kk == Kind::Array || kk == Kind::Map ||
                       kk == Kind::Struct || kk == Kind::Ref;
      // Composite kinds keep a null entry to hold their place, so basic() returns null for them.
      v.push_back(composite ? nullptr : intern(kk, nullptr, nullptr, 0));
    }
    return v;
  }());
  return (*table)[static_cast<size_t>(kind)];
}

const Type* Type::listOf(const Type* elem) { return intern(Kind::List, elem, nullptr, 0); }
const Type* Type::arrayOf(const Type* elem, size_t len) { return intern(Kind::Array, elem, nullptr, len); }
// intern() takes the element before the key, the reverse of the order here.
const Type* Type::mapOf(const Type* key, const Type* elem) { return intern(Kind::Map, elem, key, 0); }
const Type* Type::refTo(const Type* elem) { return intern(Kind::Ref, elem, nullptr, 0); }

struct TypeFactory {
  static const Type* declare(std::string name, Kind kind, Type::Special special) {
    std::unique_ptr<Type> t(new Type());
    t->kind_ = kind;
    t->special_ = special;
    // No element or key is set on this path, so kind must not be a list, array, map or reference,
    // for which finish() reads them.
    t->declared_ = true;
    t->name_ = std::move(name);
    t->finish();
    return keep(std::move(t));
  }
  static const Type* record(std::string name, std::vector<Field> fields, Type::Special special) {
    std::unique_ptr<Type> t(new Type());
    t->kind_ = Kind::Struct;
    t->special_ = special;
    t->declared_ = true;
    t->name_ = std::move(name);
    t->fields_ = std::move(fields);
    for (size_t i = 0; i < t->fields_.size(); ++i) {
      // Stores positions in fields_, not copies. This must come before finish(), which builds the
      // signature from them.
      if (t->fields_[i].contributes()) t->dbusFields_.push_back(i);
    }
    t->finish();
    return keep(std::move(t));
  }
  static const Type* keep(std::unique_ptr<Type> t) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // The vector holds owning pointers, so when it grows the descriptors do not move and pointers
    // handed out earlier stay valid.
    r.declared.push_back(std::move(t));
    return r.declared.back().get();
  }
};

// Fields are named by position: int32 and string give "struct { F0 int32; F1 string }". The same
// list of field types always returns the same descriptor.
const Type* Type::structOf(const std::vector<const Type*>& fieldTypes) {
  Registry& r = registry();
  {
    // The lock is released before the record is built, because keep() takes the same mutex.
    std::lock_guard lock(r.mu);
    auto it = r.structs.find(fieldTypes);
    if (it != r.structs.end()) return it->second;
  }
  std::vector<Field> fields;
  std::string name = "struct {";
  for (size_t i = 0; i < fieldTypes.size(); ++i) {
    fields.push_back(Field{fmt::format("F{}", i), true, fieldTypes[i], ""});
    name += fmt::format("{} F{} {}", i ? ";" : "", i, fieldTypes[i]->name());
  }
  name += fieldTypes.empty() ? "}" : " }";
  const Type* t = TypeFactory::record(std::move(name), std::move(fields), Special::None);
  std::lock_guard lock(r.mu);
  // Another thread may have added the same struct in between. emplace() then keeps the earlier
  // entry, and both callers get that pointer.
  auto [it, inserted] = r.structs.emplace(fieldTypes, t);
  return it->second;
}

const Type* Type::declare(std::string name, Kind kind) {
  return TypeFactory::declare(std::move(name), kind, Special::None);
}

const Type* Type::record(std::string name, std::vector<Field> fields) {
  return TypeFactory::record(std::move(name), std::move(fields), Special::None);
}

namespace types {

const Type* objectPath() {
  // Declared once and held in a static, as with the other special types below. A second
  // declaration would be a different pointer and fail comparisons such as the one with
  // types::variant() in store.cpp.
  static const Type* t = TypeFactory::declare("dbus.ObjectPath", Kind::String, Type::Special::ObjectPath);
  return t;
}
const Type* signature() {
  // The field is not public, so it does not contribute; the "g" code comes from the special mark.
  static const Type* t = TypeFactory::record("dbus.Signature", {{"str", false, Type::basic(Kind::String), ""}}, Type::Special::Signature);
  return t;
}
const Type* variant() {
  static const Type* t = TypeFactory::record(
      "dbus.Variant", {{"sig", false, signature(), ""}, {"value", false, Type::any(), ""}},
      Type::Special::Variant);
  return t;
}
const Type* unixFD() {
  static const Type* t = TypeFactory::declare("dbus.UnixFD", Kind::Int32, Type::Special::UnixFD);
  return t;
}
const Type* unixFDIndex() {
  static const Type* t = TypeFactory::declare("dbus.UnixFDIndex", Kind::Uint32, Type::Special::UnixFDIndex);
  return t;
}
const Type* anyList() {
  // This is the interned list of any, so Type::listOf(Type::any()) elsewhere gives the same
  // pointer, and store.cpp can recognise struct contents by comparing with it.
  static const Type* t = Type::listOf(Type::any());
  return t;
}
const Type* string() {
  static const Type* t = Type::basic(Kind::String);
  return t;
}
const Type* bytes() {
  static const Type* t = Type::listOf(Type::basic(Kind::Uint8));
  return t;
}

}  // namespace types
}  // namespace dbus1
