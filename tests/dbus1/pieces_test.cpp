// Messages as pieces: large byte lists written apart from the rest (PieceSink) and read
// back as slices of the pieces they arrive in (PieceSource), against the one-buffer forms.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbus1/wire/bridge.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"
#include "err_checks.h"
#include "raw_message.h"

namespace dbus1 {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

Message withBody(Value::List body) {
  Message m;
  m.Type = TypeMethodCall;
  m.SetSerial(9);
  m.Headers.set(FieldPath, MakeVariantOf(ObjectPath("/a/b")));
  m.Headers.set(FieldMember, MakeVariantOf(std::string("Put")));
  m.Body = std::move(body);
  if (!m.Body.empty()) m.Headers.set(FieldSignature, MakeVariantOf(MUST(SignatureOfValues(m.Body))));
  return m;
}

// Bodies with byte lists below, at and above the size written apart, in every position a
// byte list can take: top level, inside a structure between other fields, as list
// elements, in a variant, as map values.
std::vector<Value::List> bodies() {
  const size_t big = kSharedBytesMin;
  return {
      {toValue(std::string("no byte list"))},
      {toValue(pattern(big - 1, 1))},
      {toValue(pattern(big, 2))},
      {toValue(uint8_t{3}), toValue(pattern(70000, 3)), toValue(int64_t{-5})},
      {toValue(std::vector<std::vector<uint8_t>>{pattern(5000, 4), pattern(3, 5), pattern(big, 6), {}})},
      {Value(types::anyList(), Value::List{toValue(pattern(2000, 7)), toValue(std::string("between")),
                                            toValue(pattern(4000, 8))})},
      {toValue(MakeVariantOf(pattern(3000, 9)))},
      {toValue(std::map<std::string, std::vector<uint8_t>>{{"a", pattern(1500, 10)}, {"b", pattern(2, 11)}})},
  };
}

std::string stringWire(const Message& m, ByteOrder order) {
  std::string out;
  StringSink sink(out);
  Err e = m.EncodeTo(sink, order);
  EXPECT_NO_ERR(e);
  return out;
}

std::vector<Bytes> pieceWire(const Message& m, ByteOrder order) {
  PieceSink sink;
  Err e = m.EncodeTo(sink, order);
  EXPECT_NO_ERR(e);
  return std::move(sink).take();
}

std::string join(const std::vector<Bytes>& pieces) {
  std::string out;
  for (const Bytes& p : pieces) out.append(p.view());
  return out;
}

// Every byte list of at least kSharedBytesMin bytes in the value, in wire order.
void largeByteLists(const Value& v, std::vector<const Bytes*>& out) {
  if (v.empty()) return;
  if (const auto* b = std::get_if<Bytes>(&v.payload())) {
    if (b->size() >= kSharedBytesMin) out.push_back(b);
  } else if (const auto* l = std::get_if<Value::List>(&v.payload())) {
    for (const Value& e : *l) largeByteLists(e, out);
  } else if (const auto* es = std::get_if<Value::Entries>(&v.payload())) {
    for (const Entry& e : *es) {
      largeByteLists(e.key, out);
      largeByteLists(e.value, out);
    }
  } else if (const auto* var = std::get_if<Variant>(&v.payload())) {
    largeByteLists(var->value(), out);
  }
}

TEST(Pieces, PieceAndStringSinksWriteTheSameBytes) {
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    for (Value::List& body : bodies()) {
      const Message m = withBody(std::move(body));
      const std::string want = stringWire(m, order);
      const std::vector<Bytes> pieces = pieceWire(m, order);
      EXPECT_EQ(join(pieces), want) << m.String();

      // Each large byte list is a piece of its own: the value's bytes themselves.
      std::vector<const Bytes*> large;
      for (const Value& v : m.Body) largeByteLists(v, large);
      size_t found = 0;
      for (const Bytes& p : pieces) {
        if (found < large.size() && p.data() == large[found]->data()) {
          EXPECT_EQ(p.size(), large[found]->size());
          ++found;
        }
      }
      EXPECT_EQ(found, large.size()) << m.String();
      // Runs of the buffer around them, none empty.
      EXPECT_LE(pieces.size(), 2 * large.size() + 1);
      for (const Bytes& p : pieces) EXPECT_FALSE(p.empty());
    }
  }
}

// What DecodeMessage gives for a source: the message's text, body, serial, error and
// the bytes it took.
struct Outcome {
  std::string text, error;
  Value::List body;
  uint32_t serial;
  size_t consumed;
};

template <class S>
Outcome outcomeOf(S& src) {
  auto [m, err] = DecodeMessage(src);
  return Outcome{m.String(), err ? err.message() : "", m.Body, m.Serial(), src.consumed()};
}

// The bytes cut into pieces at the given offsets (an empty piece where two are equal).
std::vector<Bytes> cut(const std::string& bytes, std::vector<size_t> at) {
  std::vector<Bytes> out;
  size_t from = 0;
  for (size_t a : at) {
    a = std::min(a, bytes.size());
    out.push_back(Bytes::copy(bytes.data() + from, a - from));
    from = a;
  }
  out.push_back(Bytes::copy(bytes.data() + from, bytes.size() - from));
  return out;
}

TEST(Pieces, DecodingFromPiecesAgreesWithOneBuffer) {
  std::vector<std::string> cases;
  for (Value::List& body : bodies()) cases.push_back(stringWire(withBody(std::move(body)), ByteOrder::Big));
  const std::string two = cases[3] + cases[0];  // the second message stays unread
  cases.push_back(two);
  cases.push_back(cases[3].substr(0, cases[3].size() - 1));  // short by one byte
  cases.push_back(cases[3].substr(0, 40));
  testing::RawMessage badBool = testing::rawCall().field(FieldSignature, Signature::Unchecked("b"));
  badBool.body = std::string("\x02\0\0\0", 4);
  cases.push_back(badBool.bytes());
  std::string badArray = cases[3];
  // The byte list's length word (big-endian, before its 70000 bytes and the closing x)
  // claims far more than there is.
  badArray[badArray.size() - 8 - 70000 - 4] = '\x7f';
  cases.push_back(badArray);
  cases.push_back("x123");

  for (const std::string& bytes : cases) {
    MemorySource mem(bytes);
    const Outcome want = outcomeOf(mem);
    // Cuts inside the fixed header, the header fields, the body, and inside, at the start
    // and at the end of a byte list, one or two at a time.
    const size_t n = bytes.size();
    std::vector<std::vector<size_t>> cuts = {{}, {0}, {1}, {7}, {15}, {16}, {17}, {40}, {n / 2}, {n - 1}, {n},
                                             {12, 13}, {30, 30}, {n / 3, 2 * n / 3}};
    for (size_t at = 48; at < std::min<size_t>(n, 200); at += 5) cuts.push_back({at});
    for (const auto& at : cuts) {
      PieceSource src(cut(bytes, at));
      const Outcome got = outcomeOf(src);
      const std::string where = "cut at " + (at.empty() ? std::string("nothing") : std::to_string(at[0]));
      EXPECT_EQ(got.error, want.error) << where;
      EXPECT_EQ(got.text, want.text) << where;
      EXPECT_EQ(got.body, want.body) << where;
      EXPECT_EQ(got.serial, want.serial) << where;
      EXPECT_EQ(got.consumed, want.consumed) << where;
    }
  }
}

// Whether the bytes lie inside the piece.
bool inside(const Bytes& b, const Bytes& piece) {
  return b.data() >= piece.data() && b.data() + b.size() <= piece.data() + piece.size();
}

TEST(Pieces, LargeByteListsShareThePieceTheyLieIn) {
  const std::vector<uint8_t> big = pattern(100000, 1), small = pattern(kSharedBytesMin - 1, 2);
  const Message m = withBody({toValue(big), toValue(small)});
  const std::string wire = stringWire(m, nativeEndian);

  Value bigValue, smallValue;
  {
    // One buffer of its own, shared by the source: the large byte list is a slice of it,
    // the small one a copy; both outlive the source and its buffer.
    std::vector<Bytes> pieces{Bytes::copy(wire)};
    const Bytes buffer = pieces[0];
    PieceSource src(std::move(pieces));
    auto [got, err] = DecodeMessage(src);
    ASSERT_NO_ERR(err);
    bigValue = got.Body[0];
    smallValue = got.Body[1];
    EXPECT_TRUE(inside(bigValue.bytes(), buffer));
    EXPECT_FALSE(inside(smallValue.bytes(), buffer));
  }
  std::vector<uint8_t> back;
  fromValue(bigValue, back);
  EXPECT_EQ(back, big);
  fromValue(smallValue, back);
  EXPECT_EQ(back, small);

  // Written as pieces and read back: the decoded byte list is the sender's own bytes.
  {
    PieceSource src(pieceWire(m, nativeEndian));
    auto [got, err] = DecodeMessage(src);
    ASSERT_NO_ERR(err);
    EXPECT_EQ(got.Body[0].bytes().data(), m.Body[0].bytes().data());
  }

  // A byte list that is a small part of its piece is copied, so that it does not keep
  // a much larger buffer alive; a MemorySource's bytes are never shared (not owned).
  {
    Message mixed = withBody({toValue(pattern(2000, 3)), toValue(std::vector<std::string>(2000, "padding text"))});
    const std::string bytes = stringWire(mixed, nativeEndian);
    PieceSource src(std::vector<Bytes>{Bytes::copy(bytes)});
    auto [got, err] = DecodeMessage(src);
    ASSERT_NO_ERR(err);
    EXPECT_FALSE(inside(got.Body[0].bytes(), src.pieces()[0]));
    EXPECT_EQ(got.Body, mixed.Body);

    MemorySource mem(wire);
    auto [fromMem, err2] = DecodeMessage(mem);
    ASSERT_NO_ERR(err2);
    const Bytes& b = fromMem.Body[0].bytes();
    EXPECT_TRUE(b.data() + b.size() <= wire.data() || b.data() >= wire.data() + wire.size());
  }
}

TEST(Pieces, HeaderVariantsOutliveTheirMessage) {
  // Variants of a decoded message's fields stay whole when the message changes and goes.
  Message m = withBody({toValue(std::string("x"))});
  m.Headers.set(FieldInterface, MakeVariantOf(std::string("com.example.LongerInterfaceName")));
  m.Headers.set(FieldDestination, MakeVariantOf(std::string("com.example.Destination")));
  Variant path, iface;
  {
    const std::string wire = stringWire(m, nativeEndian);
    MemorySource src(wire);
    auto [got, err] = DecodeMessage(src);
    ASSERT_NO_ERR(err);
    path = *got.Headers.find(FieldPath);
    iface = *got.Headers.find(FieldInterface);
    got.Headers.erase(FieldInterface);
    got.Headers.set(FieldMember, MakeVariantOf(std::string("Other")));
  }
  EXPECT_EQ(path, *m.Headers.find(FieldPath));
  EXPECT_EQ(iface, *m.Headers.find(FieldInterface));
  EXPECT_EQ(iface.String(), "\"com.example.LongerInterfaceName\"");
}

}  // namespace
}  // namespace dbus1
