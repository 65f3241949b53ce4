// Differential tests against GDBus (GLib's gio): messages our EncodeTo writes must parse
// with g_dbus_message_new_from_blob to the same contents, and blobs GDBus writes must
// decode with our DecodeMessage to the same values, in both byte orders, over random
// signatures and values from a seeded generator.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbus1/wire/message.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/variant.h"
#include "decoded_form.h"
#include "err_checks.h"
#include "random_values.h"

namespace dbus1 {
namespace {

using testing::decodedForm;
using testing::RandomValues;

// ---- GVariant from our values -------------------------------------------------------------

struct GVariantRef {
  GVariant* v = nullptr;
  // toGVariant and bodyTuple hand out floating values; sinking one makes this object its owner.
  // Null is allowed and stands for a message without a body.
  explicit GVariantRef(GVariant* x) : v(x ? g_variant_ref_sink(x) : nullptr) {}
  GVariantRef(const GVariantRef&) = delete;
  GVariantRef& operator=(const GVariantRef&) = delete;
  ~GVariantRef() {
    if (v) g_variant_unref(v);
  }
  std::string print() const {
    if (!v) return "(null)";
    gchar* s = g_variant_print(v, TRUE);
    std::string out = s;
    g_free(s);
    return out;
  }
};

// Cuts the first complete type off the front: validSingle puts what follows it in rest, so for
// a{sv}u the rest is u, and the first 6 - 1 = 5 characters, a{sv}, are returned as a view into
// sig.
std::string_view firstType(std::string_view sig) {
  std::string_view rest;
  EXPECT_NO_ERR(validSingle(sig, 0, rest));
  return sig.substr(0, sig.size() - rest.size());
}

// A floating GVariant for a value of the decoder's form, by the signature `sig` (one type).
GVariant* toGVariant(const Value& v, std::string_view sig) {
  // The first character picks the case; integers are read at 64 bits and narrowed to the width the
  // signature names. Containers recurse with the part of the signature that belongs to the child.
  switch (sig[0]) {
    case 'y': return g_variant_new_byte(static_cast<guchar>(v.uint64()));
    case 'b': return g_variant_new_boolean(v.boolean());
    case 'n': return g_variant_new_int16(static_cast<gint16>(v.int64()));
    case 'q': return g_variant_new_uint16(static_cast<guint16>(v.uint64()));
    case 'i': return g_variant_new_int32(static_cast<gint32>(v.int64()));
    case 'u': return g_variant_new_uint32(static_cast<guint32>(v.uint64()));
    case 'x': return g_variant_new_int64(v.int64());
    case 't': return g_variant_new_uint64(v.uint64());
    case 'd': return g_variant_new_double(v.float64());
    case 's': return g_variant_new_string(v.str().c_str());
    case 'o': return g_variant_new_object_path(v.str().c_str());
    case 'g': return g_variant_new_signature(v.signature().String().c_str());
    case 'h': return g_variant_new_handle(static_cast<gint32>(v.uint64()));
    case 'v': {
      // The type inside a variant is not part of sig, so it comes from the variant's own
      // signature.
      const Variant& inner = v.variant();
      return g_variant_new_variant(toGVariant(inner.value(), inner.signature().String()));
    }
    case '(': {
      std::vector<GVariant*> kids;
      // Without the parentheses the members' types stand in a row: (ya{sv}) leaves ya{sv}, and the
      // loop takes y for the first field and a{sv} for the second.
      std::string_view inner = sig.substr(1, sig.size() - 2);
      for (const Value& f : v.list()) {
        std::string_view t = firstType(inner);
        kids.push_back(toGVariant(f, t));
        inner.remove_prefix(t.size());
      }
      // The tuple sinks the floating children, so kids holds plain pointers and frees nothing.
      return g_variant_new_tuple(kids.data(), kids.size());
    }
    default: {  // 'a'
      // G_VARIANT_TYPE needs a null-terminated string, which a view into a longer signature is
      // not.
      const std::string type(sig);
      if (sig[1] == 'y') {
        const dbus1::Bytes& b = v.bytes();
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, b.data(), b.size(), 1);
      }
      GVariantBuilder builder;
      // Giving the full array type up front lets an empty array keep its element type, which could
      // not be inferred from its elements.
      g_variant_builder_init(&builder, G_VARIANT_TYPE(type.c_str()));
      if (sig[1] == '{') {
        // A dict key is a basic type, always one character. For a{sas} the key is s, and firstType
        // reads as from the remaining as} and stops before the brace.
        std::string_view key = sig.substr(2, 1);
        std::string_view value = firstType(sig.substr(3));
        for (const Entry& e : v.entries()) {
          g_variant_builder_add_value(&builder,
                                      g_variant_new_dict_entry(toGVariant(e.key, key), toGVariant(e.value, value)));
        }
      } else {
        std::string_view elem = sig.substr(1);
        for (const Value& e : v.list()) g_variant_builder_add_value(&builder, toGVariant(e, elem));
      }
      return g_variant_builder_end(&builder);
    }
  }
}

// A D-Bus body is a row of values, while GDBus keeps it as one tuple. sig is shortened as values
// use it up: with su, s goes to the first value and u to the second.
GVariant* bodyTuple(const Value::List& decoded, std::string_view sig) {
  std::vector<GVariant*> kids;
  for (const Value& v : decoded) {
    std::string_view t = firstType(sig);
    kids.push_back(toGVariant(v, t));
    sig.remove_prefix(t.size());
  }
  return g_variant_new_tuple(kids.data(), kids.size());
}

// ---- random messages ---------------------------------------------------------------------

struct Case {
  Message msg;            // program-form body
  Value::List decoded;    // the body as our decoder gives it back
  std::string signature;  // the body signature
};

// Builds a message with the header fields its type requires and optional ones at random. The body
// is kept in two forms side by side, as a program would pass it and as the decoder returns it.
Case randomMessage(RandomValues& r, bool withUnixFDs) {
  Case c;
  Message& m = c.msg;
  m.Type = static_cast<uint8_t>(r.pick(1, 4));
  m.Flags = static_cast<uint8_t>(r.pick(0, 7));
  m.SetSerial(static_cast<uint32_t>(r.pick(1, 1 << 30)));
  auto text = [](std::string s) { return MakeVariantOf(s); };
  if (m.Type == TypeMethodCall || m.Type == TypeSignal || r.chance(20)) {
    m.Headers.set(FieldPath, MakeVariantOf(ObjectPath(r.path())));
  }
  if (m.Type == TypeSignal || r.chance(50)) m.Headers.set(FieldInterface, text(r.interface()));
  if (m.Type == TypeMethodCall || m.Type == TypeSignal) m.Headers.set(FieldMember, text(r.name()));
  if (m.Type == TypeError) m.Headers.set(FieldErrorName, text(r.interface()));
  if (m.Type == TypeMethodReply || m.Type == TypeError) {
    m.Headers.set(FieldReplySerial, MakeVariantOf(static_cast<uint32_t>(r.pick(1, 1 << 30))));
  }
  if (r.chance(50)) m.Headers.set(FieldDestination, text(r.busName()));
  if (r.chance(50)) m.Headers.set(FieldSender, text(r.busName()));
  // The count announces descriptors the message does not hold, so only the test that writes with
  // our encoder asks for it.
  if (withUnixFDs && r.chance(20)) m.Headers.set(FieldUnixFDs, MakeVariantOf(static_cast<uint32_t>(r.pick(0, 9))));
  for (int k = r.pick(0, 4); k > 0; --k) {
    // A D-Bus signature has at most 255 characters, so each sample is offered what is left. The
    // loop goes on only at 200 or fewer, which leaves at least 55 for the next value.
    auto s = r.sample(r.pick(0, 5), 255 - c.signature.size());
    c.signature += s.sig;
    // Taken before the move below gives the value away.
    c.decoded.push_back(decodedForm(s.value));
    m.Body.push_back(std::move(s.value));
    if (c.signature.size() > 200) break;
  }
  // With an empty body the field is left out, which in D-Bus means an empty signature.
  if (!m.Body.empty()) m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked(c.signature)));
  return c;
}

// A fixed default makes runs repeatable; setting ZV_TEST_SEED explores other messages or replays a
// run. The second test adds 1 so that it does not start from the same seed as the first.
uint64_t seed() {
  const char* s = std::getenv("ZV_TEST_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20240611;
}

// Per test; both random tests alternate the byte order by the index, so each order gets 1500
// messages.
constexpr int kCases = 3000;

// Every header field of ours is present in the GDBus message with an equal value, and
// GDBus has no others.
void expectSameHeaders(const Message& ours, GDBusMessage* theirs) {
  for (const auto& [code, v] : ours.Headers.items()) {
    GVariant* h = g_dbus_message_get_header(theirs, static_cast<GDBusMessageHeaderField>(code));
    ASSERT_NE(h, nullptr) << "field " << int(code);
    GVariantRef want(toGVariant(decodedForm(v.value()), v.signature().String()));
    EXPECT_TRUE(g_variant_equal(h, want.v)) << "field " << int(code);
  }
  // The list of codes ends with a zero. As every field of ours was found above, an equal count
  // rules out extra ones.
  guchar* fields = g_dbus_message_get_header_fields(theirs);
  size_t n = 0;
  for (guchar* f = fields; *f; ++f) ++n;
  g_free(fields);
  EXPECT_EQ(n, ours.Headers.size());
}

using GDBusMessagePtr = std::unique_ptr<GDBusMessage, decltype(&g_object_unref)>;

GDBusMessagePtr parseBlob(const std::string& blob, GError** gerr) {
  return GDBusMessagePtr(g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(const_cast<char*>(blob.data())),
                                                      blob.size(), G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, gerr),
                         g_object_unref);
}

// The whole blob GDBus writes for a signal carrying `body` (a tuple; may be null).
std::string gdbusBlob(GVariant* body, bool big) {
  GDBusMessagePtr gm(g_dbus_message_new_signal("/a", "a.b", "c"), g_object_unref);
  if (body) g_dbus_message_set_body(gm.get(), g_variant_ref(body));
  g_dbus_message_set_byte_order(gm.get(), big ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN
                                              : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
  gsize size = 0;
  GError* gerr = nullptr;
  guchar* blob = g_dbus_message_to_blob(gm.get(), &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &gerr);
  EXPECT_NE(blob, nullptr) << (gerr ? gerr->message : "");
  std::string out(reinterpret_cast<char*>(blob), size);
  g_free(blob);
  return out;
}

// The body is the tail of a message, and its length is the 32-bit number at offset 4, in the order
// the first byte names. On a little-endian host a B message with length 5 reads as 0x05000000 and
// is swapped back to 5; the last 5 bytes are then returned.
std::string bodyBytes(const std::string& blob) {
  uint32_t len = 0;
  std::memcpy(&len, blob.data() + 4, 4);
  if ((blob[0] == 'B') != (nativeEndian == ByteOrder::Big)) len = __builtin_bswap32(len);
  return blob.substr(blob.size() - len);
}

// Whether GDBus reads back what it writes for this body. GLib 2.74 misreads some arrays
// of structures whose last element follows the one before without padding and is short
// (a(an) holding [([1, 2],), ([],)] comes back with one element): there only the bytes
// are compared.
bool gdbusRoundTrips(GVariant* body) {
  std::string blob = gdbusBlob(body, false);
  GError* gerr = nullptr;
  GDBusMessagePtr back = parseBlob(blob, &gerr);
  // A refusal is an answer here, not a test failure, so the error is just released.
  if (gerr) g_error_free(gerr);
  return back && g_variant_equal(g_dbus_message_get_body(back.get()), body);
}

TEST(GDBusDifferential, OurBlobsParseInGDBus) {
  RandomValues r(seed());
  int unreadable = 0;
  for (int i = 0; i < kCases; ++i) {
    Case c = randomMessage(r, true);
    const ByteOrder order = i % 2 ? ByteOrder::Big : ByteOrder::Little;
    std::string blob;
    StringSink sink(blob);
    Err e = c.msg.EncodeTo(sink, order, Checks::CodecOnly);  // random values hold unsent descriptors
    ASSERT_NO_ERR(e) << i << ": " << e.message();

    // The body bytes are the ones GDBus writes for the same values.
    GVariantRef want(c.decoded.empty() ? nullptr : bodyTuple(c.decoded, c.signature));
    // Only bodies are compared, as the headers differ. The body starts on an 8-byte boundary in
    // both blobs, so its padding does not depend on the header's length.
    ASSERT_EQ(bodyBytes(blob), bodyBytes(gdbusBlob(want.v, order == ByteOrder::Big)))
        << i << " sig " << c.signature << " values " << want.print();

    const bool readable = !want.v || gdbusRoundTrips(want.v);
    unreadable += !readable;
    GError* gerr = nullptr;
    GDBusMessagePtr parsed = parseBlob(blob, &gerr);
    // GDBus may have failed or misread the values, so nothing of the parsed message is checked;
    // the body bytes were already compared.
    if (!readable) {
      if (gerr) g_error_free(gerr);
      continue;
    }
    ASSERT_TRUE(parsed) << i << " sig " << c.signature << ": " << (gerr ? gerr->message : "");
    EXPECT_EQ(g_dbus_message_get_message_type(parsed.get()), c.msg.Type);
    EXPECT_EQ(static_cast<int>(g_dbus_message_get_flags(parsed.get())), c.msg.Flags);
    EXPECT_EQ(g_dbus_message_get_serial(parsed.get()), c.msg.Serial());
    EXPECT_EQ(g_dbus_message_get_byte_order(parsed.get()),
              order == ByteOrder::Big ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    expectSameHeaders(c.msg, parsed.get());

    GVariant* body = g_dbus_message_get_body(parsed.get());
    if (!want.v) {
      EXPECT_EQ(body, nullptr) << i;
      continue;
    }
    ASSERT_NE(body, nullptr) << i;
    GVariantRef got(g_variant_ref(body));
    ASSERT_TRUE(g_variant_equal(got.v, want.v))
        << i << " sig " << c.signature << "\n got  " << got.print() << "\n want " << want.print();
  }
  // The cases GDBus cannot read stay few, so the check above keeps its reach.
  EXPECT_LT(unreadable, kCases / 10);
  RecordProperty("gdbus_unreadable", unreadable);
}

TEST(GDBusDifferential, GDBusBlobsDecodeToTheSameValues) {
  RandomValues r(seed() + 1);
  for (int i = 0; i < kCases; ++i) {
    Case c = randomMessage(r, false);
    const bool big = i % 2;
    GDBusMessage* gm = g_dbus_message_new();
    std::unique_ptr<GDBusMessage, decltype(&g_object_unref)> hold(gm, g_object_unref);
    g_dbus_message_set_message_type(gm, static_cast<GDBusMessageType>(c.msg.Type));
    g_dbus_message_set_flags(gm, static_cast<GDBusMessageFlags>(c.msg.Flags));
    g_dbus_message_set_serial(gm, c.msg.Serial());
    for (const auto& [code, v] : c.msg.Headers.items()) {
      if (code == FieldSignature) continue;  // GDBus sets it from the body
      g_dbus_message_set_header(gm, static_cast<GDBusMessageHeaderField>(code),
                                toGVariant(decodedForm(v.value()), v.signature().String()));
    }
    if (!c.decoded.empty()) g_dbus_message_set_body(gm, bodyTuple(c.decoded, c.signature));
    g_dbus_message_set_byte_order(gm, big ? G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN
                                          : G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);
    gsize size = 0;
    GError* gerr = nullptr;
    guchar* blob = g_dbus_message_to_blob(gm, &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &gerr);
    ASSERT_NE(blob, nullptr) << i << " sig " << c.signature << ": " << (gerr ? gerr->message : "");
    std::string bytes(reinterpret_cast<char*>(blob), size);
    g_free(blob);

    MemorySource src(bytes);
    auto [m, err] = DecodeMessage(src);
    ASSERT_NO_ERR(err) << i << " sig " << c.signature << ": " << err.message();
    // The decoder has to stop exactly at the end of the blob, so that on a stream the next message
    // would start in the right place.
    EXPECT_EQ(src.consumed(), bytes.size());
    EXPECT_EQ(m.Type, c.msg.Type);
    EXPECT_EQ(m.Flags, c.msg.Flags);
    EXPECT_EQ(m.Serial(), c.msg.Serial());
    // Equal sizes plus the lookup of each field below mean the two sets match; the signature field
    // is in both only when there is a body.
    ASSERT_EQ(m.Headers.size(), c.msg.Headers.size()) << i;
    for (const auto& [code, v] : c.msg.Headers.items()) {
      const std::optional<Variant> got = m.Headers.find(code);
      ASSERT_TRUE(got.has_value()) << int(code);
      EXPECT_EQ(*got, v) << i << " field " << int(code);
    }
    ASSERT_EQ(m.Body.size(), c.decoded.size()) << i;
    for (size_t k = 0; k < c.decoded.size(); ++k) {
      // Compared with the decoded form, because c.msg.Body holds the values as a program passes
      // them, which the decoder need not return.
      ASSERT_EQ(m.Body[k], c.decoded[k]) << i << " sig " << c.signature << " value " << k;
    }
  }
}

// Deep nesting both ways: 32 arrays around 30 structures around a variant of a byte list,
// 64 containers in all.
TEST(GDBusDifferential, DeepNesting) {
  // The innermost variant and its byte array take 2 levels, so with 32 arrays and 30 structures
  // the total just meets D-Bus's limit of 64, while the arrays meet their own limit of 32.
  Value v(types::bytes(), std::string("\x01\x02", 2));
  v = toValue(MUST(MakeVariant(v)));
  // Built by hand next to the value and checked against SignatureOf below. It grows from 1
  // character by 3 for each structure and 1 for each array: 1 + 90 + 32 = 123, within the 255
  // allowed.
  std::string sig = "v";
  for (int i = 0; i < 30; ++i) {
    // Each level carries its own number, 0 innermost to 29 outermost, so a lost or swapped level
    // shows in the comparison.
    v = Value(Type::structOf({v.type(), Type::basic(Kind::Uint8)}), Value::List{v, toValue(uint8_t(i))});
    sig = "(" + sig + "y)";
  }
  for (int i = 0; i < 32; ++i) {
    v = Value(Type::listOf(v.type()), Value::List{v});
    sig = "a" + sig;
  }
  ASSERT_EQ(MUST(SignatureOf(v)).String(), sig);
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    Message m;
    m.Type = TypeSignal;
    m.SetSerial(5);
    m.Headers.set(FieldPath, MakeVariantOf(ObjectPath("/d")));
    m.Headers.set(FieldInterface, MakeVariantOf(std::string("d.e")));
    m.Headers.set(FieldMember, MakeVariantOf(std::string("F")));
    m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked(sig)));
    m.Body = {v};
    std::string blob;
    StringSink sink(blob);
    ASSERT_NO_ERR(m.EncodeTo(sink, order, Checks::CodecOnly));
    GError* gerr = nullptr;
    GDBusMessage* parsed = g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(blob.data()), blob.size(),
                                                        G_DBUS_CAPABILITY_FLAGS_NONE, &gerr);
    ASSERT_NE(parsed, nullptr) << (gerr ? gerr->message : "");
    std::unique_ptr<GDBusMessage, decltype(&g_object_unref)> hold(parsed, g_object_unref);
    Value::List decoded{decodedForm(v)};
    GVariantRef want(bodyTuple(decoded, sig));
    EXPECT_TRUE(g_variant_equal(g_dbus_message_get_body(parsed), want.v));

    gsize size = 0;
    // GDBus writes the parsed message back in the byte order it was read in, so our decoder gets
    // both orders too.
    guchar* again = g_dbus_message_to_blob(parsed, &size, G_DBUS_CAPABILITY_FLAGS_NONE, &gerr);
    ASSERT_NE(again, nullptr);
    MemorySource src(std::string_view(reinterpret_cast<char*>(again), size));
    auto [back, err] = DecodeMessage(src);
    // src reads from this memory, so it is freed only after decoding.
    g_free(again);
    ASSERT_NO_ERR(err);
    EXPECT_EQ(back.Body, decoded);
  }
}

}  // namespace
}  // namespace dbus1
