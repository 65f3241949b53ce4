/*
 * Marshals dynamic Values into D-Bus wire bytes, appended to the string given at construction.
 * EncodeValues and EncodeBody hand each top-level value to encodeOwn, and from there encode picks
 * the wire form by kind; containers and variants call encode again with a larger depth, which
 * checkDepth bounds. Failures at any level are thrown as Err and come back as the result of those
 * two entry points. The stricter protocol checks run only while checked_ is set.
 */
#include "dbus1/wire/encoder.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "dbus1/wire/message.h"
#include "dbus1/wire/names.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/wire_rules.h"

namespace dbus1 {

namespace {

// References have no wire form of their own, so a type is reduced to what it finally refers to
// before kinds are compared.
const Type* deref(const Type* t) {
  while (t->kind() == Kind::Ref) t = t->elem();
  return t;
}

[[noreturn]] void fail(const char* text) { throw formatError(text); }

void checkDepth(int depth, int limit) {
  if (depth >= limit) fail(formatText::depth);
}

[[noreturn]] void refuse(std::string text) { throw Err::make<InvalidMessageError>(std::move(text)); }

}  // namespace

encoder::encoder(std::string& out, ByteOrder order, int64_t offset)
    : out_(out), start_(out.size()), offset_(offset), order_(order), swap_(swapsBytes(order)) {}

Err encoder::EncodeValues(const Value* values, size_t n) {
  return guard([&] {
    for (size_t i = 0; i < n; ++i) encodeOwn(values[i], 0);
  });
}

// When checking, walks the signature alongside the values: for "su" a string leaves "u" in rest
// and a uint32 then empties it. The index i lives outside the lambda so that it still names the
// value in hand after a throw.
Err encoder::EncodeBody(const Value::List& values, std::string_view signature) {
  size_t i = 0;
  Err e = guard([&] {
    std::string_view rest = signature;
    for (; i < values.size(); ++i) {
      const Value& v = values[i];
      if (checked_ && !v.empty()) {
        const Type* t = v.type();
        // A type without a signature fails below, as without checking.
        if (!t->invalid()) {
          if (const char* why = t->wireProblem()) refuse(why);
          const std::string& own = t->signature();
          // A prefix test is enough because no complete D-Bus type is the beginning of another;
          // substr clamps when rest is shorter, so the comparison then simply fails.
          if (rest.substr(0, own.size()) != own) refuse("signature does not match the body");
          rest.remove_prefix(own.size());
        }
      }
      encodeOwn(v, 0);
    }
    if (checked_ && !rest.empty()) {
      // Leftover signature belongs to no single value, so i is moved past the end to keep the
      // "body value" prefix below from being added.
      i = values.size();
      refuse("signature does not match the body");
    }
  });
  if (const auto* bad = e.as<InvalidMessageError>(); bad && i < values.size()) {
    return Err::make<InvalidMessageError>(fmt::format("body value {}: {}", i + 1, bad->text()));
  }
  return e;
}

void encoder::checkText(const std::string& s, const Type* t) const {
  if (t->special() == Type::Special::ObjectPath) {
    if (!isValidObjectPath(s)) refuse("invalid object path");
  } else if (const char* why = textProblem(s)) {
    refuse(why);
  }
}

void encoder::checkSignature(std::string_view sig) const {
  if (const char* why = signatureProblem(sig)) refuse(fmt::format("invalid signature value: {}", why));
}

void encoder::checkContent(const Type* t) const {
  if (t->invalid()) return;  // fails as it is written
  if (const char* why = t->wireProblem()) refuse(fmt::format("variant of {}: {}", t->name(), why));
}

void encoder::encodeOwn(const Value& v, int depth) {
  if (v.empty()) throw Err::make<InvalidTypeError>(Type::any());
  encode(v, v.type(), depth);
}

// slot is the type the surrounding value expects, v what was supplied. An any-value slot takes
// whatever v holds; other slots need the very same descriptor after references are followed, as
// types are compared by address.
void encoder::encode(const Value& v, const Type* slot, int depth) {
  const Type* t = deref(slot);
  if (t->kind() == Kind::Any) {
    // The held value goes out as a variant of its own type.
    if (v.empty()) throw Err::make<InvalidTypeError>(Type::any());
    if (Err e = typeSignatureError(v.type())) throw e;
    encodeAsVariant(v.type()->signature(), v, depth);
    return;
  }
  if (v.empty()) throw Err::plain("dbus: cannot encode a reference to nothing");
  if (deref(v.type()) != t) {
    throw Err::plain(fmt::format("dbus: cannot encode a value of {} as {}", v.type()->name(), t->name()));
  }
  switch (t->kind()) {
    case Kind::Bool: put(uint32_t{v.boolean() ? 1u : 0u}); break;
    case Kind::Uint8: putByte(static_cast<uint8_t>(v.uint64())); break;
    case Kind::Int16: put(static_cast<uint16_t>(v.int64())); break;
    case Kind::Uint16: put(static_cast<uint16_t>(v.uint64())); break;
    case Kind::Int32:
    case Kind::Int:
      // A descriptor reaches the wire only as an index into those sent with the message.
      if (checked_ && t->special() == Type::Special::UnixFD) refuse("a descriptor that is not attached to the message");
      put(static_cast<uint32_t>(v.int64()));
      break;
    case Kind::Uint32:
    case Kind::Uint:
      if (checked_ && t->special() == Type::Special::UnixFDIndex && v.uint64() >= fds_) {
        refuse(fmt::format("descriptor index {} but {} descriptors go with the message", v.uint64(), fds_));
      }
      put(static_cast<uint32_t>(v.uint64()));
      break;
    case Kind::Int64: put(static_cast<uint64_t>(v.int64())); break;
    case Kind::Uint64: put(v.uint64()); break;
    case Kind::Float64: put(std::bit_cast<uint64_t>(v.float64())); break;
    case Kind::String:
      if (checked_) checkText(v.str(), t);
      putText(v.str());
      break;
    case Kind::List:
    case Kind::Array: encodeArray(v, t, depth); break;
    case Kind::Map: encodeMap(v, t, depth); break;
    case Kind::Struct:
      // Signatures and variants have struct kind as well, and must be picked out before the
      // default treats them as records.
      switch (t->special()) {
        case Type::Special::Signature:
          if (checked_) checkSignature(v.signature().String());
          putSignature(v.signature().String());
          break;
        case Type::Special::Variant: encodeVariant(v.variant(), depth); break;
        default: encodeRecord(v, t, depth); break;
      }
      break;
    default:
      throw Err::make<InvalidTypeError>(t);
  }
}

void encoder::putText(std::string_view s) {
  if (s.size() > std::numeric_limits<uint32_t>::max()) fail(formatText::longText);
  put(static_cast<uint32_t>(s.size()));
  out_.append(s);
  out_.push_back('\0');
}

void encoder::putSignature(std::string_view sig) {
  if (sig.size() > kMaxSignatureLength) fail(formatText::longSignature);
  putByte(static_cast<uint8_t>(sig.size()));
  out_.append(sig);
  out_.push_back('\0');
}

void encoder::encodeVariant(const Variant& v, int depth) {
  checkDepth(depth, kMaxContainerDepth);
  const Value& held = v.value();
  if (checked_ && !held.empty()) {
    checkContent(held.type());
    // The stored signature is what goes out, so it has to agree with the held type; a reader would
    // otherwise decode the bytes as something else.
    if (v.signature().String() != held.type()->signature()) refuse("variant signature does not match its value");
  }
  putSignature(v.signature().String());
  if (held.empty()) throw Err::plain("dbus: cannot encode a variant that holds nothing");
  encode(held, held.type(), depth + 1);
}

void encoder::encodeAsVariant(const std::string& sig, const Value& v, int depth) {
  checkDepth(depth, kMaxContainerDepth);
  if (checked_) checkContent(v.type());
  putSignature(sig);
  encode(v, v.type(), depth + 1);
}

// The length is not known yet, so its place is kept as an index, which survives reallocation of
// out_. start is taken after the padding, which the length must not count: for 8-byte elements at
// position 0 the word fills 0-3, padding 4-7, and two elements give 16.
encoder::ArrayMark encoder::beginArray(int elemAlign) {
  align(4);
  ArrayMark m{out_.size(), 0};
  out_.append(4, '\0');
  align(elemAlign);
  m.start = pos();
  return m;
}

void encoder::endArray(const ArrayMark& m) {
  const auto n = static_cast<uint64_t>(pos() - m.start);
  if (n > std::numeric_limits<uint32_t>::max()) fail(formatText::longArray);
  if (checked_ && n > kMaxArrayBytes) refuse("array longer than 64 MiB");
  uint32_t len = static_cast<uint32_t>(n);
  // The word is patched in directly, not through put, so the byte order has to be handled here.
  if (swap_) len = byteSwap(len);
  std::memcpy(out_.data() + m.lengthAt, &len, 4);
}

// The elements are written straight into the output after a reserved length word; since
// the encoder's position there is exactly where the elements will lie, the bytes are the
// same as encoding them apart at that offset and copying them in.
void encoder::encodeArray(const Value& v, const Type* t, int depth) {
  checkDepth(depth, kMaxContainerDepth);
  const Type* et = t->elem();
  ArrayMark m = beginArray(alignment(et));
  if (Value::isBytes(t)) {
    const Bytes& bytes = v.bytes();
    if (pieces_ && bytes.size() >= kSharedBytesMin) {
      pieces_->push_back(Apart{out_.size(), bytes});
      // These bytes take up room in the message though out_ does not grow, so they are counted
      // separately; the array length depends on it.
      apart_ += bytes.size();
    } else if (!bytes.empty()) {
      out_.append(bytes.data(), bytes.size());
    }
  } else {
    for (const Value& e : v.list()) encode(e, et, depth + 1);
  }
  endArray(m);
}

void encoder::encodeMap(const Value& v, const Type* t, int depth) {
  // A dictionary is an array of entries and so uses two levels, which is why the limit is one
  // lower and keys and values go at depth + 2.
  checkDepth(depth, kMaxContainerDepth - 1);
  if (!isKeyType(t->key())) throw Err::make<InvalidTypeError>(t);
  ArrayMark m = beginArray(8);
  for (const Entry& e : v.entries()) {
    align(8);
    encode(e.key, t->key(), depth + 2);
    encode(e.value, t->elem(), depth + 2);
  }
  endArray(m);
}

void encoder::encodeRecord(const Value& v, const Type* t, int depth) {
  checkDepth(depth, kMaxContainerDepth);
  const Value::List& fields = v.list();
  // The value holds only the fields that go on the wire, and which gives their places in the type:
  // with which = {0, 2}, fields[1] is encoded as the type's field 2.
  const std::vector<size_t>& which = t->dbusFields();
  if (fields.size() != which.size()) {
    throw Err::plain(fmt::format("dbus: value of {} holds {} fields, the type has {}", t->name(),
                                 fields.size(), which.size()));
  }
  align(8);
  for (size_t i = 0; i < which.size(); ++i) encode(fields[i], t->fields()[which[i]].type, depth + 1);
}

}  // namespace dbus1
