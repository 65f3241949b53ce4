// Writes the seed corpora of the fuzz targets from valid messages and values:
//   fuzz_make_corpus DIR   ->  DIR/message, DIR/signature, DIR/decode, DIR/store, DIR/auth,
//                              DIR/outgoing, DIR/generated
// Messages of every type (method call, reply, error, signal) in both byte orders, with the
// bodies this system sends and receives and with random bodies; signatures and encoded
// values in the input layout of fuzz_input.h. The output is the same on every run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/transport/auth.h"
#include "dbus1/wire/encoder.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"
#include "fuzz_input.h"
#include "random_values.h"

namespace zvfuzz {
// The shape of the records the store target fills, so that its seeds reach them.
struct FingerSeed {
  std::string Name;
  int32_t Index = 0;
  std::vector<uint8_t> Data;
  std::map<std::string, dbus1::Variant> Props;
};
struct PairSeed {
  uint32_t Id = 0;
  std::vector<FingerSeed> Fingers;
};
}  // namespace zvfuzz

DBUS1_RECORD(zvfuzz::FingerSeed, dbus1::field("Name", &zvfuzz::FingerSeed::Name),
             dbus1::field("Index", &zvfuzz::FingerSeed::Index), dbus1::field("Data", &zvfuzz::FingerSeed::Data),
             dbus1::field("Props", &zvfuzz::FingerSeed::Props));
DBUS1_RECORD(zvfuzz::PairSeed, dbus1::field("Id", &zvfuzz::PairSeed::Id),
             dbus1::field("Fingers", &zvfuzz::PairSeed::Fingers));

using namespace dbus1;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string twoDigits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

template <class T>
Value val(const T& x) {
  return toValue(x);
}

// Bodies a fingerprint service and its bus see: arguments of the device methods, replies,
// property traffic, signals, bus daemon calls, and the error body.
// A table whose variants have more distinct signatures than a decoder keeps plans for, some
// of them holding variants again.
Value manyVariants() {
  std::map<std::string, Variant> out;
  auto add = [&](const Variant& v) { out.emplace("k" + std::to_string(out.size() + 10), v); };
  add(MakeVariantOf(int32_t{1}));
  add(MakeVariantOf(uint32_t{2}));
  add(MakeVariantOf(std::string("s")));
  add(MakeVariantOf(std::vector<std::string>{"a"}));
  add(MakeVariantOf(std::vector<int32_t>{1, 2}));
  add(MakeVariantOf(std::vector<uint8_t>{1}));
  add(MakeVariantOf(std::map<std::string, std::string>{{"a", "b"}}));
  add(MakeVariantOf(int16_t{3}));
  add(MakeVariantOf(uint16_t{4}));
  add(MakeVariantOf(int64_t{5}));
  add(MakeVariantOf(uint64_t{6}));
  add(MakeVariantOf(7.5));
  add(MakeVariantOf(true));
  add(MakeVariantOf(ObjectPath("/p")));
  add(MakeVariantOf(Signature::Unchecked("ai")));
  add(MakeVariantOf(std::vector<std::vector<std::string>>{{"x"}}));
  add(MakeVariantOf(std::map<uint32_t, Variant>{{1, MakeVariantOf(std::vector<double>{0.5})}}));
  add(MakeVariantOf(MakeVariantOf(std::map<int64_t, std::vector<bool>>{{1, {true}}})));
  add(MakeVariantOf(std::vector<Variant>{MakeVariantOf(std::vector<int16_t>{1}), MakeVariantOf(uint8_t{1})}));
  return toValue(out);
}

std::vector<Value::List> knownBodies() {
  using Props = std::map<std::string, Variant>;
  const Props props{{"Name", MakeVariantOf(std::string("Norvanta ZV4471"))},
                    {"Type", MakeVariantOf(int32_t{2})},
                    {"State", MakeVariantOf(int32_t{3})},
                    {"Capability", MakeVariantOf(int32_t{0})}};
  return {
      {},
      {val(std::string("alice")), val(true)},
      {val(std::string("alice")), val(std::string("right-index-finger"))},
      {val(std::vector<std::string>{"left-thumb", "right-index-finger"})},
      {val(std::string("com.zezovavaro.fprint.zv4471")), val(std::string("State"))},
      {val(MakeVariantOf(int32_t{3}))},
      {val(props)},
      {val(std::string("com.zezovavaro.fprint.zv4471")), val(props), val(std::vector<std::string>{"State"})},
      {val(std::string("enroll-stage-passed")), val(false)},
      {val(std::string("com.zezovavaro.fprint.zv4471")), val(uint32_t{4})},
      {val(uint32_t{1})},
      {val(std::string("device has been claimed"))},
      {val(std::string("<node><interface name=\"x.y\"><method name=\"M\"><arg type=\"s\"/></method></interface></node>"))},
      {val(std::vector<uint8_t>{0, 1, 2, 0xff}), val(UnixFDIndex{0}), val(ObjectPath("/com/zezovavaro/fprint/zv4471"))},
      {val(int16_t{-2}), val(uint16_t{65535}), val(int64_t{-1}), val(uint64_t{1} << 63), val(-0.5),
       val(Signature::Unchecked("a{sv}(iu)"))},
      {val(std::map<uint32_t, std::vector<uint8_t>>{{1, {7, 7}}, {2, {}}})},
      {val(MakeVariantOf(MakeVariantOf(std::vector<std::string>{"deep"})))},
      {val(zvfuzz::FingerSeed{"right-thumb", 3, {1, 2}, props})},
      {manyVariants()},
      {val(zvfuzz::PairSeed{9, {zvfuzz::FingerSeed{"a", 1, {}, {}}, zvfuzz::FingerSeed{"b", 2, {5}, props}}}),
       val(int32_t{-7})},
  };
}

Message baseMessage(uint8_t type, int n) {
  Message m;
  m.Type = type;
  m.SetSerial(static_cast<uint32_t>(n + 1));
  auto text = [](const char* s) { return MakeVariantOf(std::string(s)); };
  switch (type) {
    case TypeMethodCall:
      m.Headers.set(FieldPath, MakeVariantOf(ObjectPath("/com/zezovavaro/fprint/zv4471")));
      m.Headers.set(FieldInterface, text("com.zezovavaro.fprint.zv4471"));
      m.Headers.set(FieldMember, text("Claim"));
      m.Headers.set(FieldDestination, text("com.zezovavaro.fprint.zv4471"));
      if (n % 3 == 0) m.Flags = FlagNoReplyExpected | FlagAllowInteractiveAuthorization;
      break;
    case TypeMethodReply:
      m.Headers.set(FieldReplySerial, MakeVariantOf(uint32_t{42}));
      m.Headers.set(FieldDestination, text(":1.7"));
      break;
    case TypeError:
      m.Headers.set(FieldErrorName, text("com.tarnex.DBus.Error.Unnamed"));
      m.Headers.set(FieldReplySerial, MakeVariantOf(uint32_t{42}));
      break;
    default:
      m.Headers.set(FieldPath, MakeVariantOf(ObjectPath("/org/freedesktop/DBus")));
      m.Headers.set(FieldInterface, text("org.freedesktop.DBus.Properties"));
      m.Headers.set(FieldMember, text("PropertiesChanged"));
      break;
  }
  if (n % 2 == 1) m.Headers.set(FieldSender, text(":1.42"));
  return m;
}

// The body's signature; every body made here has one.
Signature bodySignature(const Value::List& body) {
  auto [sig, err] = SignatureOfValues(body);
  if (err) {
    std::fprintf(stderr, "fuzz_make_corpus: %s\n", err.message().c_str());
    std::exit(1);
  }
  return sig;
}

std::string encodeMessage(Message m, const Value::List& body, ByteOrder order) {
  m.Body = body;
  if (!body.empty()) m.Headers.set(FieldSignature, MakeVariantOf(bodySignature(body)));
  for (const Value& v : body) {
    if (v.type() == types::unixFDIndex()) m.Headers.set(FieldUnixFDs, MakeVariantOf(uint32_t{1}));
  }
  std::string out;
  StringSink sink(out);
  // The codec alone: seeds may hold what the outgoing check refuses (descriptors, rules).
  if (Err e = m.EncodeTo(sink, order, Checks::CodecOnly)) {
    std::fprintf(stderr, "fuzz_make_corpus: %s\n", e.message().c_str());
    std::exit(1);
  }
  return out;
}

std::string encodeValues(const Value::List& values, ByteOrder order, int pos) {
  std::string out;
  encoder e(out, order, pos);
  if (Err err = e.EncodeValues(values)) {
    std::fprintf(stderr, "fuzz_make_corpus: %s\n", err.message().c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  const char* typeNames[] = {"", "call", "reply", "error", "signal"};
  std::vector<Value::List> bodies = knownBodies();
  testing::RandomValues random(4471);
  for (int k = 0; k < 12; ++k) bodies.push_back({random.sample(3, 120).value});

  // Messages: every body under a message type in turn, both byte orders.
  for (size_t i = 0; i < bodies.size(); ++i) {
    const uint8_t type = static_cast<uint8_t>(1 + i % 4);
    for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
      std::string name = std::string(typeNames[type]) + "-" + twoDigits(static_cast<int>(i)) +
                         (order == ByteOrder::Little ? "-l" : "-B");
      write(root / "message", name, encodeMessage(baseMessage(type, static_cast<int>(i)), bodies[i], order));
    }
  }

  // The outgoing check's target: the same messages, and messages that break its rules
  // (texts, paths, signatures, nesting, names) in the ways the decoder takes.
  for (const auto& entry : fs::directory_iterator(root / "message")) {
    fs::create_directories(root / "outgoing");
    fs::copy_file(entry.path(), root / "outgoing" / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
  auto nested = [](Value v, int lists) {
    for (int i = 0; i < lists; ++i) v = Value(Type::listOf(v.type()), Value::List{v});
    return v;
  };
  const Value::List rulesBroken[] = {
      {val(std::string("caf\xc3"))},
      {val(std::string("a\0b", 3))},
      {val(std::string("\xed\xa0\x80\xef\xbf\xbf"))},
      {Value(types::objectPath(), std::string("/a//b"))},
      {Value(types::signature(), Signature::Unchecked("a{vs}()"))},
      {nested(val(int32_t{1}), 33)},
      {val(Variant(Signature::Unchecked("s"), val(int32_t{1})))},
  };
  int k = 0;
  for (const Value::List& body : rulesBroken) {
    write(root / "outgoing", "rule-" + twoDigits(k), encodeMessage(baseMessage(4, k), body, ByteOrder::Little));
    ++k;
  }
  for (const char* dest : {":1", "a..b", "org.freedesktop.DBus", ":1.2.x-y"}) {
    Message m = baseMessage(1, k);
    m.Headers.set(FieldDestination, MakeVariantOf(std::string(dest)));
    write(root / "outgoing", "name-" + twoDigits(k++), encodeMessage(m, {}, ByteOrder::Big));
  }

  // Signatures of the bodies, and a few more shapes.
  std::vector<std::string> sigs{"", "v", "a{sv}", "(yv)", "a(yv)", "aaay", "a{oa{sa{sv}}}", "()", "a{vs}",
                                "(ia{sv}(ay))", "ssasa{sv}b"};
  for (const Value::List& body : bodies) sigs.push_back(bodySignature(body).String());
  for (int k = 0; k < 8; ++k) sigs.push_back(random.signature(4));
  for (size_t i = 0; i < sigs.size(); ++i) write(root / "signature", "sig-" + twoDigits(static_cast<int>(i)), sigs[i]);

  // Values in the decode layout: each body at a few start positions, both byte orders.
  // The store targets get the same inputs.
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (bodies[i].empty()) continue;
    const std::string sig = bodySignature(bodies[i]).String();
    const int pos = static_cast<int>(i % 8);
    const ByteOrder order = i % 2 ? ByteOrder::Big : ByteOrder::Little;
    const std::string in = zvfuzz::joinInput(order, pos, sig, encodeValues(bodies[i], order, pos));
    write(root / "decode", "values-" + twoDigits(static_cast<int>(i)), in);
    write(root / "store", "values-" + twoDigits(static_cast<int>(i)), in);
  }

  // Calls of the generated server (fuzz_generated.cpp): a member's index in its table,
  // then arguments of the member's own types in the decode layout.
  const std::pair<uint8_t, Value::List> calls[] = {
      {0, {val(uint8_t{1}), val(true), val(int16_t{-2}), val(uint16_t{3}), val(int32_t{-4}), val(uint32_t{5}),
           val(int64_t{-6}), val(uint64_t{7}), val(0.5), val(std::string("s")), val(ObjectPath("/o")),
           val(Signature::Unchecked("a{sv}")), val(MakeVariantOf(int32_t{8}))}},
      {3, {val(std::string("made by the server"))}},
      {4, {val(int32_t{7}), val(int32_t{2})}},
      {4, {val(int32_t{1}), val(int32_t{0})}},
      {5, {}},
      {6, {val(std::string("cls")), val(int32_t{4})}},
      {7, {val(std::string("x")), val(uint32_t{1})}},
      {10, {val(std::string("com.example.Everything")), val(std::string("Level"))}},
      {11, {val(std::string("com.example.Everything")), val(std::string("Level")), val(MakeVariantOf(int32_t{5}))}},
      {12, {val(std::string("com.example.Everything"))}},
      {13, {}},
  };
  int c = 0;
  for (const auto& [member, body] : calls) {
    const std::string sig = bodySignature(body).String();
    write(root / "generated", "call-" + twoDigits(c++),
          std::string(1, static_cast<char>(member)) +
              zvfuzz::joinInput(ByteOrder::Little, 0, sig, encodeValues(body, ByteOrder::Little, 0)));
  }

  // Server sides of authentication (a flags byte first: descriptors, bytes per read).
  const std::string guid = "OK 0123456789abcdef0123456789abcdef\r\n";
  const std::string cookie = "DATA " + hexEncode("org_freedesktop_general 1 5eedc0ffee") + "\r\n";
  const std::string conversations[] = {
      std::string(1, '\x00') + "REJECTED EXTERNAL\r\n" + guid,
      std::string(1, '\x01') + "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n" + guid + "AGREE_UNIX_FD\r\n",
      std::string(1, '\x01') + "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\n" + guid + "ERROR\r\n",
      std::string(1, '\x00') + "REJECTED DBUS_COOKIE_SHA1\r\n" + cookie + guid,
      std::string(1, '\x03') + "REJECTED EXTERNAL DBUS_COOKIE_SHA1\r\nREJECTED\r\n" + cookie + guid + "AGREE_UNIX_FD\r\n",
      std::string(1, '\x04') + "REJECTED EXTERNAL\r\nDATA\r\nERROR\r\nREJECTED EXTERNAL\r\n",
  };
  int n = 0;
  for (const std::string& c : conversations) write(root / "auth", "server-" + twoDigits(n++), c);
  return 0;
}
