// Messages: validation order, exact bytes, reading and writing, the text form.
#include "dbus1/wire/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbus1/wire/decoder.h"
#include "dbus1/wire/variant.h"
#include "dbus1/wire/wire.h"
#include "err_checks.h"
#include "hex.h"
#include "raw_message.h"

namespace dbus1 {
namespace {

using testhex::hex;
using testhex::norm;
using testhex::unhex;
using testing::rawCall;
using testing::RawMessage;

// Exercises HeaderMap, Message and DecodeMessage(): how header fields are stored, in what order
// IsValid() finds faults, which exact bytes EncodeTo() writes, and what a reader gets from good,
// damaged and truncated input. The encode tests start from call(), a valid method call with serial
// 1, and alter it. The decode tests also take bytes from RawMessage or claim(), which need not
// form a valid message. encoded() and decode() link the two directions. Error texts are compared
// word for word, so which check runs first is part of what is tested.
Message call(std::string path = "/a", std::string member = "M") {
  Message m;
  m.Type = TypeMethodCall;
  m.Headers.set(FieldPath, MakeVariantOf(ObjectPath(path)));
  m.Headers.set(FieldMember, MakeVariantOf(member));
  m.SetSerial(1);
  return m;
}

// Gives the bare reason without the "dbus: invalid message: " prefix that message() adds. An error
// of another type comes back with a marker in front, so a comparison fails and still shows what
// arrived.
std::string invalidText(const Err& e) {
  const auto* im = e.as<InvalidMessageError>();
  return im ? im->text() : "not an InvalidMessageError: " + e.message();
}

// Uses the non-fatal EXPECT form because the fatal ASSERT macros of GoogleTest need a function
// returning void. After a failure the caller still gets whatever is in the string.
std::string encoded(const Message& m, ByteOrder order = ByteOrder::Little) {
  std::string out;
  StringSink sink(out);
  Err e = m.EncodeTo(sink, order);
  EXPECT_NO_ERR(e);
  return out;
}

// The source is gone on return, and callers often pass a temporary string that dies right after
// the call. The tests go on reading the Message, so it must hold its own copy of texts and bodies.
std::pair<Message, Err> decode(std::string_view bytes) {
  MemorySource src(bytes);
  return DecodeMessage(src);
}

// Codes go in as 8, 1, 8, 3, 12 and come out as 1, 3, 8, 12: items() sorts by code, and the second
// 8 replaces the first. Code 12 is kept although IsValid() would refuse it; the map itself does
// not judge codes.
TEST(HeaderMap, KeepsOneEntryPerCodeInOrder) {
  HeaderMap h;
  h.set(8, MakeVariantOf(std::string("b")));
  h.set(1, MakeVariantOf(std::string("a")));
  h.set(8, MakeVariantOf(std::string("c")));
  h.setText(FieldMember, "M");
  h.set(12, MakeVariantOf(uint32_t{7}));
  std::vector<uint8_t> codes;
  for (const auto& item : h.items()) codes.push_back(item.first);
  EXPECT_EQ(codes, (std::vector<uint8_t>{1, 3, 8, 12}));
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.find(8)->value().str(), "c");
  h.erase(1);
  h.erase(FieldMember);
  EXPECT_FALSE(h.has(1));
  EXPECT_FALSE(h.has(FieldMember));
  EXPECT_FALSE(h.find(2).has_value());
  EXPECT_EQ(h.size(), 2u);
}

// A field whose value has the type its code calls for can be read through text() or number(); any
// other value is kept as a variant that only find() returns. The test moves fields between the two
// forms and checks that their neighbours keep their values.
TEST(HeaderMap, TypedFieldsAndVariantsOfTheSameCode) {
  HeaderMap h;
  h.setText(FieldInterface, "a.b");
  h.setText(FieldMember, "Short");
  h.setText(FieldMember, "AMuchLongerMemberNameThanBefore");
  h.setText(FieldMember, "X");  // shorter: where the old one was
  EXPECT_EQ(h.text(FieldMember), "X");
  EXPECT_EQ(h.text(FieldInterface), "a.b");
  // Replaced by ever longer texts, the others stay as they were.
  for (size_t i = 1; i < 300; ++i) h.setText(FieldPath, "/" + std::string(i, 'p'));
  EXPECT_EQ(h.text(FieldPath), "/" + std::string(299, 'p'));
  EXPECT_EQ(h.text(FieldInterface), "a.b");
  // A view of one of its own texts.
  h.setText(FieldDestination, *h.text(FieldInterface));
  // The text passed in was a view into the map's own storage, which setText() may have to change
  // while storing it. The copy must come out whole all the same.
  EXPECT_EQ(h.text(FieldDestination), "a.b");

  // A field of another type is a variant; text() no longer sees it; its own type again is typed.
  h.set(FieldMember, MakeVariantOf(uint32_t{5}));
  EXPECT_FALSE(h.text(FieldMember).has_value());
  EXPECT_EQ(h.find(FieldMember), MakeVariantOf(uint32_t{5}));
  h.set(FieldMember, MakeVariantOf(std::string("Y")));
  EXPECT_EQ(h.text(FieldMember), "Y");
  EXPECT_EQ(h.find(FieldMember), MakeVariantOf(std::string("Y")));
  h.setNumber(FieldReplySerial, 9);
  EXPECT_EQ(h.number(FieldReplySerial), 9u);
  EXPECT_FALSE(h.text(FieldReplySerial).has_value());
  h.setText(FieldReplySerial, "9");  // not the field's type: kept as a variant
  EXPECT_FALSE(h.number(FieldReplySerial).has_value());
  EXPECT_EQ(h.find(FieldReplySerial), MakeVariantOf(std::string("9")));

  // A copy must not share text storage with its source, so a change to one side may not show in
  // the other.
  HeaderMap copy = h;
  copy.setText(FieldInterface, "z.z");
  EXPECT_EQ(h.text(FieldInterface), "a.b");
  EXPECT_EQ(copy.text(FieldInterface), "z.z");
  EXPECT_EQ(copy.text(FieldPath), h.text(FieldPath));
}

TEST(Message, TypeStrings) {
  EXPECT_EQ(MessageTypeString(TypeMethodCall), "method call");
  EXPECT_EQ(MessageTypeString(TypeMethodReply), "reply");
  EXPECT_EQ(MessageTypeString(TypeError), "error");
  EXPECT_EQ(MessageTypeString(TypeSignal), "signal");
  EXPECT_EQ(MessageTypeString(0), "invalid");
  EXPECT_EQ(MessageTypeString(5), "invalid");
}

// The rows fix the order of the checks: flags, type, then the header fields by ascending code,
// then required fields, then names (path, interface, member, error name), and a signature for a
// non-empty body. Rows with two faults prove it. A mistyped path (code 1) together with the
// unknown code 12 reports the type, so code and type are checked field by field in one pass.
TEST(Message, IsValidChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(Message&)> change;
    const char* want;  // "" for valid
  };
  auto text = [](const char* s) { return MakeVariantOf(std::string(s)); };
  auto u32 = [](uint32_t x) { return MakeVariantOf(x); };
  // Some changes capture text and u32 by reference, so those two lambdas must be declared before
  // the table and outlive it.
  const Case cases[] = {
      {"plain call", [](Message&) {}, ""},
      {"flags 7", [](Message& m) { m.Flags = 7; }, ""},
      {"flags 8", [](Message& m) { m.Flags = 8; }, "invalid flags"},
      {"flags before type", [](Message& m) { m.Flags = 8, m.Type = 0; }, "invalid flags"},
      {"type 0", [](Message& m) { m.Type = 0; }, "invalid message type"},
      {"type 5", [](Message& m) { m.Type = 5; }, "invalid message type"},
      {"code 0", [&](Message& m) { m.Headers.set(0, text("x")); }, "invalid header"},
      {"code 10", [&](Message& m) { m.Headers.set(10, text("x")); }, "invalid header"},
      {"path as plain text", [&](Message& m) { m.Headers.set(FieldPath, text("/a")); },
       "invalid type of header field"},
      {"reply serial as int32", [](Message& m) { m.Headers.set(FieldReplySerial, MakeVariantOf(int32_t{1})); },
       "invalid type of header field"},
      {"signature as text", [&](Message& m) { m.Headers.set(FieldSignature, text("i")); },
       "invalid type of header field"},
      {"empty variant", [](Message& m) { m.Headers.set(FieldSender, Variant()); }, "invalid type of header field"},
      {"first bad field decides", [&](Message& m) { m.Headers.set(FieldPath, text("/a")), m.Headers.set(12, text("")); },
       "invalid type of header field"},
      {"header before required", [&](Message& m) { m.Headers.erase(FieldMember), m.Headers.set(10, text("")); },
       "invalid header"},
      {"no member", [](Message& m) { m.Headers.erase(FieldMember); }, "missing required header"},
      {"no path", [](Message& m) { m.Headers.erase(FieldPath); }, "missing required header"},
      {"reply needs reply serial", [](Message& m) { m.Type = TypeMethodReply; }, "missing required header"},
      {"reply", [&](Message& m) { m.Type = TypeMethodReply, m.Headers.set(FieldReplySerial, u32(0)); }, ""},
      {"error needs a name", [&](Message& m) { m.Type = TypeError, m.Headers.set(FieldReplySerial, u32(1)); },
       "missing required header"},
      {"signal needs an interface", [](Message& m) { m.Type = TypeSignal; }, "missing required header"},
      {"bad path", [](Message& m) { m.Headers.set(FieldPath, MakeVariantOf(ObjectPath("/a/"))); },
       "invalid path name"},
      {"path before member", [&](Message& m) {
         // Both names are bad here, a path without its leading slash and a member starting with a
         // digit, and the path is the one reported.
         m.Headers.set(FieldPath, MakeVariantOf(ObjectPath("a"))), m.Headers.set(FieldMember, text("1"));
       }, "invalid path name"},
      {"bad interface", [&](Message& m) { m.Headers.set(FieldInterface, text("a")); }, "invalid interface name"},
      {"interface before member", [&](Message& m) {
         m.Headers.set(FieldInterface, text("a..b")), m.Headers.set(FieldMember, text("a.b"));
       }, "invalid interface name"},
      {"bad member", [&](Message& m) { m.Headers.set(FieldMember, text("a.b")); }, "invalid member name"},
      {"bad error name", [&](Message& m) { m.Headers.set(FieldErrorName, text("x")); }, "invalid error name"},
      {"body without signature", [](Message& m) { m.Body.push_back(toValue(int32_t{1})); }, "missing signature"},
      {"signature not checked against body", [](Message& m) {
         // An int32 body under the signature "s" still passes: IsValid() asks only that a
         // signature is there, not that it fits the values.
         m.Body.push_back(toValue(int32_t{1}));
         m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked("s")));
       }, ""},
      {"names of peers not checked", [&](Message& m) {
         m.Headers.set(FieldDestination, text("!")), m.Headers.set(FieldSender, text(""));
       }, ""},
  };
  for (const Case& c : cases) {
    // Every row gets a fresh message, so one row's change cannot leak into the next.
    Message m = call();
    c.change(m);
    Err e = m.IsValid();
    if (*c.want == 0) {
      EXPECT_NO_ERR(e) << c.what << ": " << e.message();
    } else {
      EXPECT_EQ(invalidText(e), c.want) << c.what;
    }
  }
  EXPECT_EQ(Message().IsValid().message(), "dbus: invalid message: invalid message type");
}

// The header length 0x27 is 39: the path field takes 11 bytes and 5 of padding, the member field
// 10 and 6, the signature field 7. The last padding byte is not counted, though it is written so
// that the body starts at a multiple of 8: 16 + 39 = 55, padded to 56. The body length 4 covers
// the int32 alone.
TEST(Message, EncodeToExactBytes) {
  Message m = call();
  m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked("i")));
  m.Body.push_back(toValue(int32_t{5}));
  EXPECT_EQ(hex(encoded(m)),
            norm("6c 01 00 01 04000000 01000000 27000000"
                 "01 016f00 02000000 2f61 00 0000000000"
                 "03 017300 01000000 4d 00 000000000000"
                 "08 016700 01 69 00 00"
                 "05000000"));
  m.Flags = 3;
  // Four different bytes in the serial make a wrong byte order visible. Besides the first byte and
  // the flags, only the 4-byte numbers change; a signature's length is a single byte and looks the
  // same in both orders.
  m.SetSerial(0x0a0b0c0d);
  EXPECT_EQ(hex(encoded(m, ByteOrder::Big)),
            norm("42 01 03 01 00000004 0a0b0c0d 00000027"
                 "01 016f00 00000002 2f61 00 0000000000"
                 "03 017300 00000001 4d 00 000000000000"
                 "08 016700 01 69 00 00"
                 "00000005"));
}

TEST(Message, EncodeToWritesAllOrNothingInOneWrite) {
  // Counts calls as well as keeping data, since a sink that only collected bytes could not tell
  // one write from several.
  struct CountingSink : Sink {
    int writes = 0;
    std::string data;
    Err Write(const uint8_t* buf, size_t n) override {
      ++writes;
      data.append(reinterpret_cast<const char*>(buf), n);
      return {};
    }
  };
  Message m = call();
  m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked("sy")));
  m.Body = {toValue(std::string(1000, 'x')), toValue(uint8_t{1})};
  CountingSink ok;
  ASSERT_NO_ERR(m.EncodeTo(ok, ByteOrder::Little));
  EXPECT_EQ(ok.writes, 1);

  struct Case {
    const char* what;
    Message msg;
    ByteOrder order;
    std::string want;
  };
  // The variants of the message each break at a different stage, yet the sink must see no write at
  // all. A partial write would leave the reader on the other side in the middle of a message.
  Message badBody = m;
  badBody.Body.push_back(toValue(int8_t{1}));
  Message invalid = m;
  invalid.Type = 9;
  Message longSig = call();
  longSig.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked(std::string(300, 'y'))));
  const Case cases[] = {
      {"body value without a wire type", badBody, ByteOrder::Little, "dbus: invalid type int8"},
      {"invalid message", invalid, ByteOrder::Little, "dbus: invalid message: invalid message type"},
      {"unknown byte order", m, static_cast<ByteOrder>(7), "dbus: invalid byte order"},
      {"signature header too long", longSig, ByteOrder::Little,
       "dbus: wire format error: signature longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    CountingSink sink;
    EXPECT_EQ(c.msg.EncodeTo(sink, c.order).message(), c.want) << c.what;
    EXPECT_EQ(sink.writes, 0) << c.what;
  }
}

TEST(Message, EncodeToRefusesMessagesOverTheLimit) {
  // Header 56 bytes, body a byte list of 4 + 2^27 - 36 bytes: 20 bytes over. (The codec
  // alone: one array over 64 MiB is refused on its own by the outgoing check.)
  Message m = call();
  m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked("ay")));
  m.Body.push_back(Value(types::bytes(), std::string(kMaxMessageSize - 40, '\0')));
  std::string out;
  StringSink sink(out);
  EXPECT_EQ(invalidText(m.EncodeTo(sink, ByteOrder::Little, Checks::CodecOnly)), "message is too long");
  // With the default checks the array is looked at first: 2^27 - 40 bytes is beyond 2^26, so it is
  // refused before the size of the whole message matters.
  EXPECT_EQ(invalidText(m.EncodeTo(sink, ByteOrder::Little)), "body value 1: array longer than 64 MiB");
  EXPECT_TRUE(out.empty());
  // Two arrays of 64 MiB each: both within their limit, the message over its own.
  m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked("ayay")));
  // Exactly 2^26 bytes is still allowed for one array. The two together already make 2^27, so
  // their length prefixes and the header push the message over.
  m.Body = {Value(types::bytes(), std::string(kMaxMessageSize / 2, '\0')),
            Value(types::bytes(), std::string(kMaxMessageSize / 2, '\0'))};
  EXPECT_EQ(invalidText(m.EncodeTo(sink, ByteOrder::Little)), "message is too long");
  EXPECT_TRUE(out.empty());
}

TEST(Message, HeaderTextsTooLongForAnyMessageEndInTheLimit) {
  // A text of 2^27 bytes or more cannot be kept in a typed slot; setting one ends, and no
  // message carries it.
  const std::string huge(kMaxMessageSize, 'a');
  Message m = call();
  m.Headers.setText(FieldInterface, huge);
  // An oversized text is not dropped in silence: the field still counts as present, so encoding
  // fails instead of sending a message without its interface.
  EXPECT_TRUE(m.Headers.has(FieldInterface));
  std::string out;
  StringSink sink(out);
  EXPECT_EQ(invalidText(m.EncodeTo(sink, ByteOrder::Little, Checks::CodecOnly)), "message is too long");
  Message p = call();
  p.Headers.set(FieldPath, MakeVariantOf(ObjectPath("/" + huge)));
  EXPECT_TRUE(p.Headers.has(FieldPath));
  m.Headers.setText(FieldInterface, "a.b");  // a later text takes the slot again
  EXPECT_EQ(m.Headers.text(FieldInterface), "a.b");
  EXPECT_NO_ERR(m.EncodeTo(sink, ByteOrder::Little));
  // The small size shows that the huge text is really gone and that the refused attempt before
  // left nothing in the output.
  EXPECT_TRUE(out.size() < 200);
}

TEST(Message, DecodedDictionaryWithBooleanKeysHasATextForm) {
  // The library declares no map with boolean keys, but the decoder makes one from a{bs}.
  RawMessage raw = rawCall();
  raw.field(FieldSignature, Signature::Unchecked("a{bs}"));
  raw.body = std::string(8, '\0');  // the length 0 and the padding to 8
  auto [got, err] = decode(raw.bytes());
  ASSERT_NO_ERR(err);
  // An empty dictionary shows nothing of its key and value types, so the text form puts the
  // signature in front as @a{bs}.
  EXPECT_EQ(got.String(), "method call serial 1 path /a member M\n  @a{bs} {}");
}

TEST(Message, RoundTripsInBothByteOrders) {
  Message m = call("/com/x/y", "Frob");
  m.Type = TypeSignal;
  m.Flags = FlagNoAutoStart;
  m.SetSerial(77);
  m.Headers.set(FieldInterface, MakeVariantOf(std::string("com.x")));
  m.Headers.set(FieldSender, MakeVariantOf(std::string(":1.9")));
  m.Headers.set(FieldUnixFDs, MakeVariantOf(uint32_t{0}));
  m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked("a{sv}(ix)d")));
  std::map<std::string, Variant> props{{"a", MakeVariantOf(true)}, {"b", MakeVariantOf(std::string("t"))}};
  // The expected form after decoding, since the signature (ix) names no record type. The value
  // 2^40 does not fit in 32 bits, so a field read at the wrong width would show.
  Value rec(types::anyList(), Value::List{toValue(int32_t{-3}), toValue(int64_t{1} << 40)});
  m.Body = {toValue(props), toValue(int32_t{0}), toValue(2.25)};
  // The structure goes out from a record type; it comes back as a list of any-values.
  m.Body[1] = Value(Type::structOf({Type::basic(Kind::Int32), Type::basic(Kind::Int64)}),
                    Value::List{toValue(int32_t{-3}), toValue(int64_t{1} << 40)});
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    std::string wire = encoded(m, order);
    MemorySource src(wire);
    auto [back, err] = DecodeMessage(src);
    ASSERT_NO_ERR(err);
    // Consuming the whole input matters as much as the values: a byte left over would be taken as
    // the start of the next message.
    EXPECT_EQ(src.consumed(), wire.size());
    EXPECT_EQ(back.Type, m.Type);
    EXPECT_EQ(back.Flags, m.Flags);
    EXPECT_EQ(back.Serial(), 77u);
    ASSERT_EQ(back.Headers.size(), m.Headers.size());
    for (const auto& [code, v] : m.Headers.items()) EXPECT_EQ(*back.Headers.find(code), v) << int(code);
    ASSERT_EQ(back.Body.size(), 3u);
    EXPECT_EQ(back.Body[0], toValue(props));
    EXPECT_EQ(back.Body[1], rec);
    EXPECT_EQ(back.Body[2], toValue(2.25));
    // Written again, the same bytes (header fields go out in ascending code order).
    Message again = back;
    // The structure came back as a list of any-values, so the record form is put back before
    // writing. All other parts are encoded as they were decoded.
    again.Body[1] = m.Body[1];
    EXPECT_EQ(hex(encoded(again, order)), hex(wire));
  }
}

TEST(DecodeMessage, WhatItAcceptsAndRefuses) {
  using testing::RawMessage;
  struct Case {
    const char* what;
    RawMessage raw;
    std::string want;  // "" for success
  };
  auto withBody = [](RawMessage m, std::string body) {
    m.body = std::move(body);
    return m;
  };
  // The version byte is read but does not decide anything: version 2 decodes like version 1.
  RawMessage v2 = rawCall();
  v2.version = 2;
  RawMessage flags8 = rawCall();
  flags8.flags = 8;
  RawMessage type5 = rawCall();
  type5.type = 5;
  RawMessage reply;
  reply.type = TypeMethodReply;
  reply.field(FieldReplySerial, uint32_t{3});
  RawMessage deepHeader = rawCall();
  // The loop wraps the text in 62 variants and MakeVariant() below adds another, 63 in all;
  // okDepth gets 61 + 1 = 62. Counting the two containers around a header variant, that is 65 and
  // 64 levels, and 64 is the deepest the decoder takes.
  Value deep = toValue(std::string("x"));
  for (int i = 0; i < 62; ++i) deep = toValue(MUST(MakeVariant(deep)));
  deepHeader.field(FieldSender, MUST(MakeVariant(deep)));  // the header variant sits at depth 2
  deepHeader.fieldDepth = 0;                          // which the encoder is told it does not
  RawMessage okDepth = rawCall();
  Value lessDeep = toValue(std::string("x"));
  for (int i = 0; i < 61; ++i) lessDeep = toValue(MUST(MakeVariant(lessDeep)));
  okDepth.field(FieldSender, MUST(MakeVariant(lessDeep)));
  const Case cases[] = {
      {"plain call", rawCall(), ""},
      {"protocol version 2", v2, ""},
      {"flags 8", flags8, "dbus: invalid message: invalid flags"},
      {"type 5", type5, "dbus: invalid message: invalid message type"},
      {"code 10", rawCall().field(10, std::string("x")), "dbus: invalid message: invalid header"},
      {"path as text", RawMessage().field(FieldPath, std::string("/a")).field(FieldMember, std::string("M")),
       "dbus: invalid message: invalid type of header field"},
      {"no member", RawMessage().field(FieldPath, ObjectPath("/a")), "dbus: invalid message: missing required header"},
      {"reply body without signature", withBody(reply, unhex("01000000")), ""},
      // Decoded in full, then refused by validation: a sender must be text.
      {"header variant at the depth limit", okDepth, "dbus: invalid message: invalid type of header field"},
      {"header variant too deep", deepHeader, "dbus: wire format error: input exceeds container depth limit"},
  };
  for (const Case& c : cases) {
    auto [m, err] = decode(c.raw.bytes());
    EXPECT_EQ(err.message(), c.want) << c.what;
    if (err) {
      EXPECT_EQ(m.Type, 0) << c.what;  // no message on failure
    }
  }
}

TEST(DecodeMessage, HeaderDetails) {
  // A later field with the same code replaces the earlier one.
  RawMessage dup = rawCall();
  dup.field(FieldDestination, std::string("first")).field(FieldDestination, std::string("second"));
  auto [m, err] = decode(dup.bytes());
  ASSERT_NO_ERR(err);
  EXPECT_EQ(m.Headers.find(FieldDestination)->value().str(), "second");

  // A body with no signature header is dropped.
  RawMessage body = rawCall();
  body.body = "abcdefgh";
  auto [m2, err2] = decode(body.bytes());
  ASSERT_NO_ERR(err2);
  EXPECT_TRUE(m2.Body.empty());

  // Body bytes beyond the signature's values are ignored; an empty signature reads nothing.
  RawMessage extra = rawCall().field(FieldSignature, Signature::Unchecked("y"));
  // The escape \x07 ends at the r, which is not a hex digit. The signature "y" takes that one
  // byte, and the four letters after it are ignored.
  extra.body = "\x07rest";
  auto [m3, err3] = decode(extra.bytes());
  ASSERT_NO_ERR(err3);
  EXPECT_EQ(m3.Body, Value::List{toValue(uint8_t{7})});
  RawMessage none = rawCall().field(FieldSignature, Signature());
  none.body = "zz";
  auto [m4, err4] = decode(none.bytes());
  ASSERT_NO_ERR(err4);
  EXPECT_TRUE(m4.Body.empty());

  // The body's own errors come back.
  RawMessage badBool = rawCall().field(FieldSignature, Signature::Unchecked("b"));
  badBool.body = unhex("02000000");
  EXPECT_EQ(decode(badBool.bytes()).second.message(), "dbus: wire format error: invalid value for boolean");
  RawMessage shortBody = rawCall().field(FieldSignature, Signature::Unchecked("t"));
  // A "t" value needs 8 bytes and the body has 4, so the read fails inside the body decoder.
  shortBody.body = unhex("01000000");
  EXPECT_EQ(decode(shortBody.bytes()).second.message(), "dbus: wire format error: unexpected EOF");
  // An invalid signature in a header variant.
  std::string bad = rawCall().field(FieldSender, std::string("s")).bytes();
  // The pattern is the signature of a text variant as it lies on the wire: length 1, the letter s,
  // a closing zero. The explicit count of 3 keeps the zero, which would otherwise end the string
  // early. Overwriting just the letter leaves the length right, so the type character is the one
  // thing wrong.
  size_t at = bad.find(std::string("\x01s\0", 3));
  ASSERT_NE(at, std::string::npos);
  bad[at + 1] = '!';
  EXPECT_EQ(decode(bad).second.message(), R"(dbus: invalid signature: "!" (invalid type character))");
}

TEST(DecodeMessage, ByteOrderAndConsumedBytes) {
  MemorySource src(std::string_view("x123456789012345678"));
  auto [m, err] = DecodeMessage(src);
  EXPECT_EQ(invalidText(err), "invalid byte order");
  // The input holds 19 bytes, more than a fixed header, but the first byte settles the matter and
  // nothing after it is read.
  EXPECT_EQ(src.consumed(), 1u);

  // Two messages back to back: each read takes exactly its own bytes.
  RawMessage a = rawCall().field(FieldSignature, Signature::Unchecked("s"));
  // The body is 4 + 2 + 1 = 7 bytes, so the first message has an odd length and the second starts
  // at an odd offset. Its padding must therefore be counted from its own first byte, not from the
  // start of the input.
  a.body = unhex("02000000 6869 00");
  RawMessage b = rawCall();
  b.order = ByteOrder::Big;
  b.serial = 2;
  std::string two = a.bytes() + b.bytes();
  MemorySource both(two);
  auto [first, e1] = DecodeMessage(both);
  ASSERT_NO_ERR(e1);
  EXPECT_EQ(first.Body, Value::List{toValue(std::string("hi"))});
  auto [second, e2] = DecodeMessage(both);
  ASSERT_NO_ERR(e2);
  EXPECT_EQ(second.Serial(), 2u);
  // A clean end between messages gives a plain "EOF" with no prefix, which a reader can tell from
  // input cut inside a message.
  EXPECT_EQ(DecodeMessage(both).second.message(), "EOF");
}

// Fixed header claiming the given lengths, followed by `tail`.
std::string claim(uint32_t headerLen, uint32_t bodyLen, std::string tail = "") {
  // The fixed part is 16 bytes: byte order, type, flags and version, then body length, serial 1
  // and header length, low byte first to match the 6c. Nothing checks the lengths against the
  // tail, so they can claim more than is there.
  std::string s = unhex("6c 01 00 01");
  auto u32 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(x >> (8 * i)));
  };
  u32(bodyLen);
  u32(1);
  u32(headerLen);
  return s + tail;
}

TEST(DecodeMessage, SizeLimitWithoutWraparound) {
  // Past the size check, the input ends where the header or the body should follow.
  const std::string tooLong = "dbus: invalid message: message is too long";
  const std::string noHeader = "dbus: wire format error: unexpected EOF";
  const uint32_t max = static_cast<uint32_t>(kMaxMessageSize);
  struct Case {
    uint32_t headerLen, bodyLen;
    std::string want;
  };
  // 16 + (max - 1016) + 1000 is exactly the maximum and passes the size check; one more body byte
  // fails it. With a header length of 0 no padding follows byte 16, so the body is read next and,
  // getting no byte, gives the plain EOF.
  const Case cases[] = {
      {max - 16 - 1000, 1000, noHeader},
      {max - 16 - 1000, 1001, tooLong},
      {0, max - 16, "EOF"},
      {0, max - 15, tooLong},
      {0xfffffff0u, 32, tooLong},  // 2^32 + 32 in all: no wrap to a small total
      {0xffffffffu, 0xffffffffu, tooLong},
  };
  for (const Case& c : cases) {
    const std::string bytes = claim(c.headerLen, c.bodyLen);
    MemorySource src(bytes);
    auto [m, err] = DecodeMessage(src);
    EXPECT_EQ(err.message(), c.want) << c.headerLen << " " << c.bodyLen;
    // The lengths are judged from the 16 fixed bytes alone, and a refused message leaves the input
    // standing right after them.
    EXPECT_EQ(src.consumed(), 16u);
  }
}

TEST(DecodeMessage, TruncatedAtEveryLength) {
  RawMessage raw = rawCall().field(FieldSignature, Signature::Unchecked("as"));
  raw.body = unhex("0e000000 01000000 6100 0000 03000000 626364 00");
  const std::string wire = raw.bytes();
  auto [whole, ok] = decode(wire);
  ASSERT_FALSE(ok) << ok.message();
  const size_t bodyStart = wire.size() - raw.body.size();
  for (size_t n = 0; n < wire.size(); ++n) {
    auto [m, err] = decode(wire.substr(0, n));
    std::string want;
    // The whole-item reads start at 0, at 12 (the header length) and at the body. Cut at 14, the
    // 4-byte length gets 2 bytes, hence the bare "unexpected EOF". Cut at 5, a decoder is working
    // through the first 12 bytes and adds its own prefix.
    if (n == 0 || n == 12 || n == bodyStart) {
      want = "EOF";  // a read of a whole item that got no byte
    } else if (n < 12 || (n >= 16 && n < bodyStart)) {
      want = "dbus: wire format error: unexpected EOF";  // inside a decoder
    } else {
      want = "unexpected EOF";  // a whole-item read that got part of it
    }
    EXPECT_EQ(err.message(), want) << n;
  }
}

// A source over bytes in memory that hands out at most three bytes per read, so that
// DecodeMessage cannot take the message where it lies.
class TrickleSource : public Source {
 public:
  explicit TrickleSource(std::string_view data) : data_(data) {}
  // Asking for 0 bytes succeeds even at the end. Otherwise got is between 1 and 3, and EOF is
  // returned only when no byte is left, so a caller must loop until it has what it needs.
  Err Read(uint8_t* buf, size_t n, size_t& got) override {
    got = 0;
    if (n == 0) return {};
    if (pos_ >= data_.size()) return errEOF();
    got = std::min({n, data_.size() - pos_, size_t{3}});
    std::memcpy(buf, data_.data() + pos_, got);
    pos_ += got;
    return {};
  }
  size_t consumed() const { return pos_; }

 private:
  // A view, not a copy: the string given to the constructor must outlive the source.
  std::string_view data_;
  size_t pos_ = 0;
};

TEST(DecodeMessage, InMemoryAndStreamedReadsAgree) {
  Message m = call();
  m.Body = {toValue(std::string("text")),
            toValue(std::map<std::string, Variant>{{"a", MakeVariantOf(int32_t{1})},
                                                   {"b", MakeVariantOf(std::vector<std::string>{"x"})}}),
            toValue(std::vector<uint8_t>{1, 2, 3}), toValue(MakeVariantOf(2.5))};
  m.Headers.set(FieldSignature, MakeVariantOf(MUST(SignatureOfValues(m.Body))));
  const std::string wire = encoded(m, ByteOrder::Big);
  RawMessage badBool = rawCall().field(FieldSignature, Signature::Unchecked("b"));
  badBool.body = unhex("02000000");
  RawMessage noMember = RawMessage().field(FieldPath, ObjectPath("/a"));
  std::string badHeaderSig = rawCall().field(FieldSender, std::string("s")).bytes();
  badHeaderSig[badHeaderSig.find(std::string("\x01s\0", 3)) + 1] = '!';
  // Besides a good message, the rows stop at different stages: the byte order, the size check, the
  // header, the body and the final validation.
  const std::string cases[] = {
      wire,
      wire + encoded(call("/b")),  // the second message stays unread
      wire.substr(0, wire.size() - 1),
      wire.substr(0, 20),
      badBool.bytes(),
      noMember.bytes(),
      badHeaderSig,
      claim(0, static_cast<uint32_t>(kMaxMessageSize)),
      "x123",
  };
  for (const std::string& bytes : cases) {
    MemorySource mem(bytes);
    TrickleSource stream(bytes);
    auto [a, errA] = DecodeMessage(mem);
    auto [b, errB] = DecodeMessage(stream);
    EXPECT_EQ(errA.message(), errB.message());
    // Both ways of reading must stop at the same byte, after a failure too, or the position of a
    // stream would depend on the kind of source.
    EXPECT_EQ(mem.consumed(), stream.consumed());
    EXPECT_EQ(a.String(), b.String());
    EXPECT_EQ(a.Body, b.Body);
    EXPECT_EQ(a.Serial(), b.Serial());
  }
  auto [a, err] = decode(wire);
  ASSERT_NO_ERR(err);
  // Agreement alone would also hold if both reads were wrong in the same way, so the result is
  // compared with the original body.
  EXPECT_EQ(a.Body, m.Body);
}

TEST(DecodeMessage, HeaderMayNotRunPastItsPadding) {
  RawMessage raw = rawCall();
  std::string wire = raw.bytes();
  uint32_t len;
  // Offset 12 holds the header length. The copy uses the host's byte order, so the test relies on
  // the message having the same one.
  std::memcpy(&len, wire.data() + 12, 4);
  // Shrink the claimed length so that the last field overruns the claim but stays within
  // the padding: accepted, the body starts at the same place.
  uint32_t shorter = len - 1;
  std::memcpy(wire.data() + 12, &shorter, 4);
  auto [m, err] = decode(wire);
  EXPECT_NO_ERR(err);
  // A claim so short that the last field runs beyond the padding into the body region.
  std::string beyond = raw.bytes();
  // Taking off 9 moves the padded end back by at least one step of 8, whatever the length was, so
  // the last field can no longer hide in the padding.
  uint32_t tooShort = len - 9;
  std::memcpy(beyond.data() + 12, &tooShort, 4);
  EXPECT_EQ(decode(beyond).second.message(), "dbus: wire format error: unexpected EOF");
}

TEST(Message, String) {
  Message m = call("/a", "M");
  m.SetSerial(3);
  m.Headers.set(FieldSender, MakeVariantOf(std::string(":1.5")));
  m.Headers.set(FieldDestination, MakeVariantOf(std::string("x")));
  m.Headers.set(FieldInterface, MakeVariantOf(std::string("b.c")));
  m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked("is")));
  m.Body = {toValue(int32_t{5}), toValue(std::string("hi"))};
  // The fields appear in the text's own order, not by code: sender and destination come before the
  // serial and the path. The signature field is left out, and each body value gets its own
  // indented line.
  EXPECT_EQ(m.String(), "method call from :1.5 to x serial 3 path /a interface b.c member M\n  5\n  \"hi\"");

  Message e;
  e.Type = TypeError;
  e.SetSerial(9);
  e.Headers.set(FieldErrorName, MakeVariantOf(std::string("a.B")));
  e.Headers.set(FieldReplySerial, MakeVariantOf(uint32_t{4}));
  e.Headers.set(FieldUnixFDs, MakeVariantOf(uint32_t{1}));
  e.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked("u")));
  e.Body = {toValue(uint32_t{5})};
  // A bare 5 stands for an int32, as in the message above, so the uint32 is marked with @u.
  EXPECT_EQ(e.String(), "error serial 9 reply_serial 4 unixfds 1 error a.B\n  @u 5");

  Message r;
  r.Type = TypeMethodReply;
  r.Headers.set(FieldReplySerial, MakeVariantOf(uint32_t{1}));
  // The serial is printed even when it was never set, and a message without a body ends after its
  // first line.
  EXPECT_EQ(r.String(), "reply serial 0 reply_serial 1");
  EXPECT_EQ(Message().String(), "<invalid>");
}

}  // namespace
}  // namespace dbus1
