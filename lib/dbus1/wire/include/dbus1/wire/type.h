// Type descriptors of the value model.
//
// A `Type` is immutable and interned: two descriptors are the same type exactly when they
// are the same object, so types compare by pointer. Unnamed composite types (lists, arrays,
// maps, references) are interned by structure; declared types (records, the library's own
// `ObjectPath`, `Signature`, `Variant`, `UnixFD`, `UnixFDIndex`) are distinct by identity.
//
// Each descriptor computes its D-Bus signature and wire alignment once, when it is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dbus1 {

enum class Kind : uint8_t {
  Bool,
  Uint8,
  Int16,
  Uint16,
  Int32,
  Int,  // signed machine word; carried as 32 bits on the wire
  Uint32,
  Uint,  // unsigned machine word; carried as 32 bits on the wire
  Int64,
  Uint64,
  Float64,
  String,
  List,    // list of elem
  Array,   // fixed-size array of elem
  Map,     // map from key to elem
  Struct,  // record
  Any,     // the any-value
  Ref,     // reference to elem
  // Kinds with no D-Bus type (int8_t, float).
  Int8,
  Float32,
};

class Type;

// One field of a record type.
struct Field {
  std::string name;
  bool isPublic = true;
  const Type* type = nullptr;
  std::string tag;  // annotation text: space-separated key:"value" pairs

  // The value given to `key` in the annotation, or "" when the key is absent.
  std::string tagValue(std::string_view key) const;
  // A field takes part in the signature, encoding and storing when it is public and
  // its annotation does not say dbus:"-".
  bool contributes() const;
};

class Type {
 public:
  Kind kind() const { return kind_; }
  // The type's textual name, as error texts spell it ("int32", "[]string",
  // "map[string]dbus.Variant", "dbus.ObjectPath", ...).
  const std::string& name() const { return name_; }
  const Type* elem() const { return elem_; }  // list, array, map value, reference
  const Type* key() const { return key_; }    // map
  size_t len() const { return len_; }         // fixed-size array
  const std::vector<Field>& fields() const { return fields_; }
  // Indices into fields() of the contributing fields, in declaration order.
  const std::vector<size_t>& dbusFields() const { return dbusFields_; }
  // Declared types carry a name of their own and are never interned by structure.
  bool declared() const { return declared_; }

  // The D-Bus signature of this type; valid only when invalid() is null.
  const std::string& signature() const { return signature_; }
  // The type that has no D-Bus signature (this one or one inside it), or null.
  const Type* invalid() const { return invalid_; }
  // Why values of this type cannot go out in a message although it has a signature (an
  // empty record, too deep a nesting: wire_rules.h), or null.
  const char* wireProblem() const { return wireProblem_; }
  // Wire alignment: 1, 2, 4 or 8.
  int alignment() const { return alignment_; }

  bool isNumeric() const;   // any integer or floating-point kind
  bool isInteger() const;   // any integer kind
  bool isList() const { return kind_ == Kind::List || kind_ == Kind::Array; }

  // Builders. Every call returns the one interned descriptor for its arguments.
  static const Type* basic(Kind kind);
  static const Type* listOf(const Type* elem);
  static const Type* arrayOf(const Type* elem, size_t len);
  static const Type* mapOf(const Type* key, const Type* elem);
  static const Type* refTo(const Type* elem);
  static const Type* any() { return basic(Kind::Any); }

  // An anonymous record with public fields F0, F1, ... of the given types, interned by
  // structure (two calls with the same field types give the same type).
  static const Type* structOf(const std::vector<const Type*>& fields);

  // A new declared type of a non-record kind, distinct from every other type.
  static const Type* declare(std::string name, Kind kind);
  // A new declared record type with its fields in declaration order.
  static const Type* record(std::string name, std::vector<Field> fields);

  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

  // The library's own declared types, singled out by identity.
  enum class Special : uint8_t { None, ObjectPath, Signature, Variant, UnixFD, UnixFDIndex };
  Special special() const { return special_; }

 private:
  friend struct TypeFactory;
  Type() = default;
  void finish();  // computes signature, validity and alignment
  static const Type* intern(Kind kind, const Type* elem, const Type* key, size_t len);

  Kind kind_ = Kind::Bool;
  Special special_ = Special::None;
  bool declared_ = false;
  int alignment_ = 1;
  std::string name_;
  const Type* elem_ = nullptr;
  const Type* key_ = nullptr;
  size_t len_ = 0;
  std::vector<Field> fields_;
  std::vector<size_t> dbusFields_;
  std::string signature_;
  const Type* invalid_ = nullptr;
  const char* wireProblem_ = nullptr;
};

// Whether values of `t` may be map keys: integer, floating-point or text kinds
// (declared types of those kinds too).
bool isKeyType(const Type* t);

// The library's declared types and the type the decoder produces for structures.
namespace types {
const Type* objectPath();   // text kind, signature "o"
const Type* signature();    // record with a private text `str`, signature "g"
const Type* variant();      // record with private `sig` and `value`, signature "v"
const Type* unixFD();       // signed 32-bit, signature "h"
const Type* unixFDIndex();  // unsigned 32-bit, signature "h"
const Type* anyList();      // list of any-values, signature "av"
const Type* string();
const Type* bytes();  // list of unsigned 8-bit
}  // namespace types

}  // namespace dbus1
