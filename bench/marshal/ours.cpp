// This library: a Message with its header fields set (headers.h) and a body of typed
// values (toValue), EncodeTo into a PieceSink,
// DecodeMessage from a PieceSource over its pieces, Store into program variables.
#include <stdexcept>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/headers.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/store.h"
#include "dbus1/wire/variant.h"
#include "marshal/cases.h"

DBUS1_RECORD(marshal::Item, dbus1::field("Name", &marshal::Item::name), dbus1::field("Id", &marshal::Item::id),
             dbus1::field("Label", &marshal::Item::label), dbus1::field("Attrs", &marshal::Item::attrs));

namespace marshal {

namespace {

using namespace dbus1;

// The object path, as a program that calls or emits on it holds it.
const ObjectPath& path() {
  static const ObjectPath p(kPath);
  return p;
}

Message methodCall(const char* member) {
  Message m;
  m.Type = TypeMethodCall;
  m.SetSerial(1);
  setHeaderText(m, FieldDestination, kService);
  setHeaderPath(m, path());
  setHeaderText(m, FieldInterface, kInterface);
  setHeaderText(m, FieldMember, member);
  return m;
}

// A body of the given values, moved in (a braced list would copy each of them).
template <class... V>
Value::List body(V&&... values) {
  Value::List out;
  out.reserve(sizeof...(V));
  (out.push_back(std::forward<V>(values)), ...);
  return out;
}

// Sets the body and its signature, writes the message and reads it back.
Message roundTrip(Message m, Value::List values) {
  m.Body = std::move(values);
  auto [sig, sigErr] = SignatureOfValues(m.Body);
  if (sigErr) throw std::runtime_error(sigErr.message());
  setHeaderSignature(m, sig);
  // The wire form as pieces (large byte lists are pieces of their own, shared with the
  // values they came from), read back where it lies.
  PieceSink sink;
  if (Err e = m.EncodeTo(sink, nativeEndian)) throw std::runtime_error(e.message());
  PieceSource src(std::move(sink).take());
  auto [got, err] = DecodeMessage(src);
  if (err) throw std::runtime_error(err.message());
  return std::move(got);
}

template <class... T>
void store(const Message& m, T&... dests) {
  if (Err e = Store(m.Body, dests...)) throw std::runtime_error(e.message());
}

EnrollStatus sis() {
  const EnrollStatus& s = enrollStatus();
  Message m;
  m.Type = TypeSignal;
  m.SetSerial(1);
  setHeaderPath(m, path());
  setHeaderText(m, FieldInterface, kInterface);
  setHeaderText(m, FieldMember, "EnrollStatus");
  Message got = roundTrip(std::move(m), body(toValue(s.id), toValue(s.code), toValue(s.msg)));
  EnrollStatus out;
  store(got, out.id, out.code, out.msg);
  return out;
}

Variant toVariant(const Prop& p) {
  return std::visit(
      [](const auto& x) -> Variant {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ObjPath>) {
          return MakeVariantOf(ObjectPath(x.path));
        } else {
          return MakeVariantOf(x);
        }
      },
      p);
}

template <class T>
Prop as(const Value& v) {
  T x{};
  fromValue(v, x);
  return x;
}

Prop fromVariant(const Variant& v) {
  const std::string& sig = v.signature().String();
  const Value& x = v.value();
  switch (sig[0]) {
    case 's': return as<std::string>(x);
    case 'i': return as<int32_t>(x);
    case 'u': return as<uint32_t>(x);
    case 'b': return as<bool>(x);
    case 'd': return as<double>(x);
    case 'x': return as<int64_t>(x);
    case 'o': {
      ObjectPath p;
      fromValue(x, p);
      return ObjPath{p.String()};
    }
    case 'a': return as<std::vector<std::string>>(x);
  }
  throw std::runtime_error("unexpected variant " + sig);
}

Props dict() {
  std::map<std::string, Variant> in;
  for (const auto& [k, p] : props()) in.emplace(k, toVariant(p));
  Message got = roundTrip(methodCall("SetProperties"), body(toValue(in)));
  std::map<std::string, Variant> back;
  store(got, back);
  Props out;
  for (const auto& [k, v] : back) out.emplace(k, fromVariant(v));
  return out;
}

std::vector<std::string> stringList() {
  Message got = roundTrip(methodCall("SetNames"), body(toValue(strings())));
  std::vector<std::string> out;
  store(got, out);
  return out;
}

std::vector<Item> itemList() {
  Message got = roundTrip(methodCall("SetItems"), body(toValue(items())));
  std::vector<Item> out;
  store(got, out);
  return out;
}

std::vector<uint8_t> byteList() {
  Message got = roundTrip(methodCall("SetData"), body(toValue(bytes())));
  std::vector<uint8_t> out;
  store(got, out);
  return out;
}

}  // namespace

std::vector<bench::Runner> oursRunners() {
  return {makeRunner("ours", sis, enrollStatus()), makeRunner("ours", dict, props()),
          makeRunner("ours", stringList, strings()), makeRunner("ours", itemList, items()),
          makeRunner("ours", byteList, bytes())};
}

}  // namespace marshal
