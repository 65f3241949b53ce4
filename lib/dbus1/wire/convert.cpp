#include "convert.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "dbus1/wire/quote.h"

namespace dbus1 {

namespace {

constexpr int32_t kReplacement = 0xFFFD;

bool isFloat(Kind k) { return k == Kind::Float64 || k == Kind::Float32; }

bool isSigned(Kind k) {
  return k == Kind::Int8 || k == Kind::Int16 || k == Kind::Int32 || k == Kind::Int || k == Kind::Int64;
}

int bitWidth(Kind k) {
  switch (k) {
    case Kind::Int8: case Kind::Uint8: return 8;
    case Kind::Int16: case Kind::Uint16: return 16;
    case Kind::Int32: case Kind::Uint32: return 32;
    case Kind::Int: case Kind::Uint: return static_cast<int>(sizeof(long) * 8);
    default: return 64;
  }
}

bool isText(const Type* t) { return t->kind() == Kind::String; }

// Records other than the library's own whose fields agree in name, visibility and type.
bool sameFields(const Type* a, const Type* b) {
  if (a->kind() != Kind::Struct || b->kind() != Kind::Struct) return false;
  if (a->special() != Type::Special::None || b->special() != Type::Special::None) return false;
  const auto& fa = a->fields();
  const auto& fb = b->fields();
  if (fa.size() != fb.size()) return false;
  for (size_t i = 0; i < fa.size(); ++i) {
    if (fa[i].name != fb[i].name || fa[i].isPublic != fb[i].isPublic || fa[i].type != fb[i].type) return false;
  }
  return true;
}

// A declared type and its base, or two declared types of one base.
bool sameBase(const Type* a, const Type* b) {
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case Kind::Bool: case Kind::String: return true;
    case Kind::Struct: return sameFields(a, b);
    default: return false;  // numeric kinds convert anyway; composites are interned
  }
}

// A record's contributing fields, re-laid for another record with the same fields whose
// annotations may leave out different ones.
Value::List relayFields(const Type* from, const Value::List& in, const Type* to) {
  Value::List out;
  out.reserve(to->dbusFields().size());
  size_t k = 0;
  const auto& fields = from->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    bool inFrom = fields[i].contributes();
    bool inTo = to->fields()[i].contributes();
    if (inTo) out.push_back(inFrom && k < in.size() ? in[k] : Value::zero(fields[i].type));
    if (inFrom) ++k;
  }
  return out;
}

// The integer payload as raw bits, and as an exact double.
uint64_t integerBits(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.payload())) return static_cast<uint64_t>(*i);
  return std::get<uint64_t>(v.payload());
}

double numberAsDouble(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.payload())) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v.payload())) return static_cast<double>(*u);
  return std::get<double>(v.payload());
}

// Truncation toward zero, saturated at the target's range; NaN gives 0.
uint64_t floatBits(double x, Kind to) {
  if (std::isnan(x)) return 0;
  x = std::trunc(x);
  const int w = bitWidth(to);
  if (isSigned(to)) {
    const double lo = -std::ldexp(1.0, w - 1);
    const double hi = std::ldexp(1.0, w - 1);  // exclusive
    if (x < lo) return static_cast<uint64_t>(w == 64 ? INT64_MIN : -(int64_t{1} << (w - 1)));
    if (x >= hi) return w == 64 ? uint64_t{INT64_MAX} : (uint64_t{1} << (w - 1)) - 1;
    return static_cast<uint64_t>(static_cast<int64_t>(x));
  }
  if (x <= 0) return 0;
  const double hi = std::ldexp(1.0, w);  // exclusive
  if (x >= hi) return w == 64 ? UINT64_MAX : (uint64_t{1} << w) - 1;
  return static_cast<uint64_t>(x);
}

// The nearest float32, as IEEE rounding gives it: past the largest float's rounding
// boundary (2^128 - 2^103) the result is an infinity.
double toFloat32(double x) {
  if (std::isfinite(x) && std::fabs(x) >= 0x1.ffffffp127) return std::copysign(HUGE_VAL, x);
  return static_cast<double>(static_cast<float>(x));
}

Value numeric(const Type* from, const Value& v, const Type* to) {
  const Kind tk = to->kind();
  if (isFloat(tk)) {
    double x = numberAsDouble(v);
    if (tk == Kind::Float32) x = toFloat32(x);
    return Value(to, x);
  }
  uint64_t bits = isFloat(from->kind()) ? floatBits(std::get<double>(v.payload()), tk) : integerBits(v);
  const int w = bitWidth(tk);
  if (w < 64) bits &= (uint64_t{1} << w) - 1;
  if (!isSigned(tk)) return Value(to, bits);
  int64_t s = static_cast<int64_t>(bits << (64 - w)) >> (64 - w);  // sign-extends the low w bits
  return Value(to, s);
}

void appendRune(std::string& out, int64_t cp) {
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  auto c = static_cast<uint32_t>(cp);
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

Value codePointText(const Value& v, const Type* to) {
  int64_t cp;
  if (const auto* u = std::get_if<uint64_t>(&v.payload())) {
    cp = *u > 0x10FFFF ? -1 : static_cast<int64_t>(*u);
  } else {
    cp = v.int64();
  }
  std::string s;
  appendRune(s, cp);
  return Value(to, std::move(s));
}

Value codePoints(const std::string& text, const Type* to) {
  Value::List out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t len;
    int32_t cp = decodeRune(rest, len);
    out.emplace_back(to->elem(), static_cast<int64_t>(cp < 0 ? kReplacement : cp));
    rest.remove_prefix(len);
  }
  return Value(to, std::move(out));
}

bool isTextList(const Type* t) {
  return t->kind() == Kind::List && (t->elem()->kind() == Kind::Uint8 || t->elem()->kind() == Kind::Int32);
}

}  // namespace

bool convertsTo(const Type* from, const Type* to) {
  if (to->kind() == Kind::Any || from == to) return true;
  if (from->kind() == Kind::Any) return false;
  // Nothing becomes a descriptor but a descriptor: its number comes only with the message
  // that brought it (the transport puts it there). Any other number, a peer's integer or
  // an index that no received descriptor replaced, would name one of this process's own.
  if (to->special() == Type::Special::UnixFD) return false;
  if (sameBase(from, to)) return true;
  if (from->isNumeric() && to->isNumeric()) return true;
  if (from->isInteger() && isText(to)) return true;
  if (isText(from) && isTextList(to)) return true;
  return false;
}

std::optional<Value> convertValue(const Type* from, const Value& v, const Type* to) {
  if (to->kind() == Kind::Any) return v;
  if (from == to) return v;
  if (!convertsTo(from, to)) return std::nullopt;
  switch (to->kind()) {
    case Kind::Bool: return Value(to, v.boolean());
    case Kind::Struct: return Value(to, relayFields(from, v.list(), to));
    case Kind::String:
      if (isText(from)) return Value(to, v.str());
      return codePointText(v, to);
    case Kind::List:
      if (to->elem()->kind() == Kind::Uint8) return Value(to, Bytes::copy(v.str()));
      return codePoints(v.str(), to);
    default: return numeric(from, v, to);
  }
}

}  // namespace dbus1
