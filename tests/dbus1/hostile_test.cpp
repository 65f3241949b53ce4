// Hostile input: every malformed message ends in an error (never a crash or a hang), and
// lengths claimed by the peer cost memory only when the bytes are really there. The
// program's allocations are watched through a replaced operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "dbus1/wire/decoder.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/variant.h"
#include "err_checks.h"
#include "hex.h"
#include "random_values.h"
#include "raw_message.h"

namespace {
// The largest single request, in bytes, since the last reset to 0; it is not a running total.
std::atomic<size_t> largestAllocation{0};

void* allocate(size_t n) {
  size_t seen = largestAllocation.load(std::memory_order_relaxed);
  // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once n is
  // stored or a value at least as large is there. This precedes malloc, so a request that fails is
  // counted too.
  while (n > seen && !largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, while operator new must return a pointer or throw, so zero is asked
  // for as one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These take memory from malloc, so the delete forms below must all use free; the set has to be
// changed together.
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace dbus1 {
namespace {

using testhex::unhex;
using testing::RandomValues;
using testing::RawMessage;
using testing::rawCall;

constexpr size_t kMiB = 1 << 20;

// Decodes a message and reports the largest single allocation made meanwhile.
struct Outcome {
  Err err;
  size_t largest;
};
// The input is built before the reset, so its own allocations do not count. The decoded message is
// dropped: callers see only the error and the peak.
Outcome decodeWatched(std::string_view bytes) {
  largestAllocation = 0;
  MemorySource src(bytes);
  auto [m, err] = DecodeMessage(src);
  return {err, largestAllocation.load()};
}

std::string le32(uint32_t x) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(x >> (8 * i)));
  return s;
}

// A fixed header claiming these lengths (little-endian), then `rest`.
std::string claim(uint32_t headerLen, uint32_t bodyLen, const std::string& rest = "") {
  // The first four bytes are the byte order 'l', type 1 (method call), no flags and protocol
  // version 1. With the body length, serial 1 and the header length they make 16 bytes.
  return unhex("6c 01 00 01") + le32(bodyLen) + le32(1) + le32(headerLen) + rest;
}

TEST(Hostile, ClaimedLengthsCostNoMemoryUntilTheBytesArrive) {
  // Stays below the message limit, so the expected errors are about missing bytes and not about
  // size.
  const uint32_t big = static_cast<uint32_t>(kMaxMessageSize) - 64;
  std::string senders;  // sender fields of 16 bytes each
  // One field is a code byte, a 3-byte signature, a 4-byte length, "x" with its NUL and 6 bytes of
  // padding: 16 in all, 320000 for the whole text. These fields are valid, so the decoder runs out
  // of input only after parsing them.
  for (int i = 0; i < 20000; ++i) senders += unhex("07 017300 01000000 78 00 000000000000");
  // Puts the false length inside the body, where the value decoder meets it, instead of in the
  // fixed header.
  auto body = [](const std::string& sig, const std::string& bytes) {
    RawMessage m = rawCall().field(FieldSignature, Signature::Unchecked(sig));
    m.body = bytes;
    return m.bytes();
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"header array of almost 2^27 bytes, 320 KiB sent", claim(big, 0, senders),
       "dbus: wire format error: unexpected EOF"},
      {"body of almost 2^27 bytes", rawCall().bytes().substr(0, 4) + le32(big) + rawCall().bytes().substr(8), "EOF"},
      {"body of almost 2^27 bytes, a few sent",
       rawCall().bytes().substr(0, 4) + le32(big) + rawCall().bytes().substr(8) + "abc", "unexpected EOF"},
      {"text of 2^32-1 bytes", body("s", le32(0xffffffff) + "abc"), "dbus: wire format error: unexpected EOF"},
      {"byte list of 2^32-1 bytes", body("ay", le32(0xffffffff) + "abc"), "dbus: wire format error: unexpected EOF"},
      {"int list of 2^32-4 bytes", body("ai", le32(0xfffffffc) + le32(1) + le32(2)),
       "dbus: wire format error: unexpected EOF"},
      {"structure list of 2^31 bytes", body("a(ii)", le32(0x80000000) + le32(0) + le32(1) + le32(2)),
       "dbus: wire format error: unexpected EOF"},
      {"dictionary of 2^32-8 bytes", body("a{sv}", le32(0xfffffff8) + le32(0)), "dbus: wire format error: unexpected EOF"},
      {"variant holding a long list", body("v", unhex("02 6178 00") + le32(0x7ffffff8)),
       "dbus: wire format error: unexpected EOF"},
      {"header text of 2^32-1 bytes", claim(16, 0, unhex("07 017300") + le32(0xffffffff) + std::string(8, 'x')),
       "dbus: wire format error: unexpected EOF"},
  };
  for (const Case& c : cases) {
    Outcome o = decodeWatched(c.bytes);
    EXPECT_EQ(o.err.message(), c.want) << c.what;
    EXPECT_LT(o.largest, kMiB) << c.what;
  }
}

TEST(Hostile, ElementsOfNoSizeAreRefusedNotLoopedOver) {
  // Lists of 2^26 bytes of empty structures, alone and inside other containers.
  const std::string empties = le32(1 << 26) + std::string(4, '\0');
  // Such elements never advance the read position, so a loop up to the claimed end would not
  // finish. The four zero bytes in empties pad the length to the 8-byte alignment of structures.
  // In "aa()" the outer length 8 covers empties; in "a{sa()}" 16 covers the 8-byte padded key "k"
  // and empties.
  const std::pair<const char*, std::string> cases[] = {
      {"a()", empties},
      {"a(())", empties},
      {"aa()", le32(8) + empties},
      {"a{sa()}", le32(16) + std::string(4, '\0') + unhex("01000000 6b00 0000") + empties},
  };
  for (const auto& [sig, bytes] : cases) {
    RawMessage m = rawCall().field(FieldSignature, Signature::Unchecked(sig));
    m.body = bytes;
    Outcome o = decodeWatched(m.bytes());
    EXPECT_EQ(o.err.message(), "dbus: wire format error: array elements occupy no bytes") << sig;
  }
}

TEST(Hostile, DeepNestingEndsAtTheLimit) {
  // 100000 variants, each holding the next: refused at depth 64, not by exhausting the stack.
  std::string deep;
  // Three bytes a level: signature length 1, "v" and its NUL, which makes 300000 bytes.
  for (int i = 0; i < 100000; ++i) deep += unhex("017600");
  RawMessage m = rawCall().field(FieldSignature, Signature::Unchecked("v"));
  m.body = deep;
  EXPECT_EQ(decodeWatched(m.bytes()).err.message(), "dbus: wire format error: input exceeds container depth limit");
  // The same inside a header field.
  std::string bytes = claim(static_cast<uint32_t>(deep.size() + 1), 0, "\x07" + deep);
  EXPECT_EQ(decodeWatched(bytes).err.message(), "dbus: wire format error: input exceeds container depth limit");
  // Nesting in the signature itself is bounded by the signature rules.
  RawMessage s = rawCall().field(FieldSignature, Signature::Unchecked(std::string(65, 'a') + "y"));
  // Zero bytes would read as an empty outer list, so the refusal must come from the signature and
  // not from the body.
  s.body = std::string(300, '\0');
  Outcome o = decodeWatched(s.bytes());
  const auto* se = o.err.as<SignatureError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Reason, "container nesting too deep");
}

TEST(Hostile, InvalidSignaturesAndHeaderTypes) {
  // In turn: no element type, an unclosed structure, a dictionary entry outside an array, an
  // unclosed entry with a variant key, a stray bracket and an unknown code.
  for (const char* sig : {"a", "(", "{sv}", "a{vs", "ii)", "z"}) {
    RawMessage m = rawCall().field(FieldSignature, Signature::Unchecked(sig));
    m.body = std::string(16, '\0');
    Err e = decodeWatched(m.bytes()).err;
    EXPECT_TRUE(e.as<SignatureError>()) << sig << ": " << e.message();
  }
  // A header field of each code holding a value of a wrong type.
  for (uint8_t code = 1; code < fieldMax; ++code) {
    RawMessage m = rawCall();
    if (code == FieldPath || code == FieldSignature) {
      m.field(code, uint32_t{1});
    } else if (code == FieldReplySerial || code == FieldUnixFDs) {
      // Differs from the right type only in its type code; the four value bytes are the same.
      m.field(code, int32_t{1});
    } else {
      // The other fields hold strings, and an object path is laid out like one, so again only the
      // type code gives it away.
      m.field(code, ObjectPath("/a"));
    }
    EXPECT_EQ(decodeWatched(m.bytes()).err.message(), "dbus: invalid message: invalid type of header field")
        << int(code);
  }
}

// Random damage to valid messages: flipped bytes, overwritten length words, cut ends. Each
// ends in an error or a message; memory stays in proportion to the input.
TEST(Hostile, DamagedMessages) {
  RandomValues r(7);
  std::mt19937_64 rng(11);
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    Message m;
    m.Type = TypeSignal;
    m.SetSerial(1);
    m.Headers.set(FieldPath, MakeVariantOf(ObjectPath("/p")));
    m.Headers.set(FieldInterface, MakeVariantOf(std::string("i.f")));
    m.Headers.set(FieldMember, MakeVariantOf(std::string("M")));
    std::string sig;
    for (int k = r.pick(1, 3); k > 0 && sig.size() < 150; --k) {
      auto s = r.sample(4, 200 - sig.size());
      sig += s.sig;
      m.Body.push_back(s.value);
    }
    m.Headers.set(FieldSignature, MakeVariantOf(Signature::Unchecked(sig)));
    std::string wire;
    StringSink sink(wire);
    ASSERT_NO_ERR(m.EncodeTo(sink, i % 2 ? ByteOrder::Big : ByteOrder::Little, Checks::CodecOnly));
    // A cut at position 0 leaves nothing to damage, so the loop also stops on empty input, which
    // keeps the modulo below from dividing by zero.
    for (int k = r.pick(1, 4); k > 0 && !wire.empty(); --k) {
      size_t at = rng() % wire.size();
      switch (r.pick(0, 3)) {
        case 0: wire[at] = static_cast<char>(rng()); break;
        case 1: wire[at] ^= static_cast<char>(1 << (rng() % 8)); break;
        case 2:  // a length-like word of any size at an aligned place
          // Rounds down to a multiple of 4, such as 13 to 12. In a 14-byte message the word would
          // then end at 16, so it is not written.
          at &= ~size_t{3};
          if (at + 4 <= wire.size()) {
            uint32_t x = static_cast<uint32_t>(rng() >> r.pick(0, 32));
            std::memcpy(wire.data() + at, &x, 4);
          }
          break;
        default: wire.resize(at); break;
      }
    }
    Outcome o = decodeWatched(wire);
    failures += o.err ? 1 : 0;
    // The allowance grows with the input because decoded values take more room than their bytes:
    // 1000 bytes may cost up to 1048576 + 128000.
    EXPECT_LT(o.largest, kMiB + 128 * wire.size()) << i;
  }
  // Damage may leave a message valid, so no single round has to fail, but some must.
  EXPECT_GT(failures, 0);
}

TEST(Hostile, RandomBytesForRandomSignatures) {
  RandomValues r(3);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 3000; ++i) {
    std::string sig = r.signature(4);
    std::string bytes(static_cast<size_t>(rng() % 200), '\0');
    // About three bytes in four are 0, 1 or 2, so length words are often small enough to be
    // believed and decoding gets past the first one.
    for (char& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 3);
    largestAllocation = 0;
    decoder d(bytes, i % 2 ? ByteOrder::Big : ByteOrder::Little);
    // An error and a result are both accepted here; what is held to is the memory used and that no
    // more is consumed than was given.
    auto [values, err] = d.Decode(sig);
    EXPECT_LT(largestAllocation.load(), kMiB) << sig;
    EXPECT_LE(d.consumed(), bytes.size());
  }
}

}  // namespace
}  // namespace dbus1
