#include "dbus1/wire/message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "dbus1/wire/decoder.h"
#include "dbus1/wire/encoder.h"
#include "dbus1/wire/names.h"
#include "dbus1/wire/signature.h"
#include "dbus1/wire/wire_rules.h"

namespace dbus1 {

// ---- HeaderMap --------------------------------------------------------------------------

namespace {
// The first item whose code is not below `code`. A message has a handful of fields, so a
// scan beats a binary search.
std::vector<HeaderMap::Item>::iterator lowerBound(std::vector<HeaderMap::Item>& items, uint8_t code) {
  auto it = items.begin();
  while (it != items.end() && it->first < code) ++it;
  return it;
}
}  // namespace

void HeaderMap::dropOther(uint8_t code) {
  if (others_.empty()) return;
  auto it = lowerBound(others_, code);
  if (it != others_.end() && it->first == code) others_.erase(it);
}

HeaderMap::HeaderMap(const HeaderMap& o) : used_(o.used_), typed_(o.typed_), others_(o.others_) {
  std::copy(std::begin(o.slots_), std::end(o.slots_), std::begin(slots_));
  if (used_ > kSmall) {
    heap_ = std::make_unique_for_overwrite<char[]>(used_);
    room_ = used_;
  }
  std::memcpy(texts(), o.texts(), used_);
}

HeaderMap::HeaderMap(HeaderMap&& o) noexcept { *this = std::move(o); }

HeaderMap& HeaderMap::operator=(const HeaderMap& o) {
  if (this != &o) *this = HeaderMap(o);
  return *this;
}

HeaderMap& HeaderMap::operator=(HeaderMap&& o) noexcept {
  if (this == &o) return *this;
  heap_ = std::move(o.heap_);
  used_ = o.used_;
  room_ = o.room_;
  typed_ = o.typed_;
  others_ = std::move(o.others_);
  std::copy(std::begin(o.slots_), std::end(o.slots_), std::begin(slots_));
  if (!heap_) std::memcpy(small_, o.small_, used_);
  o.used_ = 0;
  o.room_ = kSmall;
  o.typed_ = 0;
  o.others_.clear();
  return *this;
}

std::unique_ptr<char[]> HeaderMap::grow(size_t more) {
  size_t live = 0;
  for (uint8_t code = 0; code < fieldMax; ++code) {
    if (isTyped(code) && isText(code)) live += slots_[code].len + size_t{1};
  }
  // At most nine texts under kMaxMessageSize each (setText): the room fits 32 bits.
  const size_t room = std::max<size_t>(2 * kSmall, 2 * live + more);
  auto fresh = std::make_unique_for_overwrite<char[]>(room);
  const char* from = texts();
  uint32_t at = 0;
  for (uint8_t code = 0; code < fieldMax; ++code) {
    if (!isTyped(code) || !isText(code)) continue;
    Slot& slot = slots_[code];
    std::memcpy(fresh.get() + at, from + slot.at, slot.len + size_t{1});
    slot.at = at;
    at += slot.len + 1;
  }
  used_ = at;
  room_ = static_cast<uint32_t>(room);
  std::swap(fresh, heap_);
  return fresh;
}

// A text that replaces one, needs more room or is kept as a variant.
void HeaderMap::setTextElsewhere(uint8_t code, std::string_view text) {
  if (fieldCode(code) == 0 || !isText(code)) {
    set(code, Variant(Signature::Unchecked("s"), Value(types::string(), std::string(text))));
    return;
  }
  if (text.size() >= kMaxMessageSize) {
    // Too long for a typed slot (and for any message): kept as a variant of the field's
    // own type, which no message can carry ("message is too long").
    const char sig[2] = {fieldCode(code), 0};
    const dbus1::Type* t = sig[0] == 'o' ? types::objectPath() : types::string();
    if (sig[0] == 'g') {
      setOther(code, Variant(Signature::Unchecked(sig), Value(types::signature(), Signature::Unchecked(std::string(text)))));
    } else {
      setOther(code, Variant(Signature::Unchecked(sig), Value(t, std::string(text))));
    }
    return;
  }
  dropOther(code);
  const uint32_t n = static_cast<uint32_t>(text.size());
  Slot& slot = slots_[code];
  if (isTyped(code) && slot.len >= n) {
    // Where the old text was (it may be the very text given).
    std::char_traits<char>::move(texts() + slot.at, text.data(), n);
    texts()[slot.at + n] = '\0';
    slot.len = n;
    return;
  }
  typed_ &= static_cast<uint16_t>(~(1u << code));
  // The old buffer lives until the text is copied: it may be a view of one of its texts.
  std::unique_ptr<char[]> old;
  if (room_ - used_ < n + size_t{1}) old = grow(n + size_t{1});
  appendText(code, text);
}

void HeaderMap::setNumber(uint8_t code, uint32_t value) {
  if (fieldCode(code) != 'u') {
    set(code, Variant(Signature::Unchecked("u"), Value(Type::basic(Kind::Uint32), uint64_t{value})));
    return;
  }
  dropOther(code);
  slots_[code] = Slot{value, 0};
  typed_ |= static_cast<uint16_t>(1u << code);
}

std::optional<Variant> HeaderMap::find(uint8_t code) const {
  if (isTyped(code)) {
    switch (fieldCode(code)) {
      case 'o': return Variant(Signature::Unchecked("o"), Value(types::objectPath(), std::string(*text(code))));
      case 's': return Variant(Signature::Unchecked("s"), Value(types::string(), std::string(*text(code))));
      case 'g': {
        return Variant(Signature::Unchecked("g"), Value(types::signature(), Signature::Unchecked(std::string(*text(code)))));
      }
      default: return Variant(Signature::Unchecked("u"), Value(Type::basic(Kind::Uint32), uint64_t{*number(code)}));
    }
  }
  for (const Item& it : others_) {
    if (it.first == code) return it.second;
  }
  return std::nullopt;
}

bool HeaderMap::has(uint8_t code) const {
  if (isTyped(code)) return true;
  for (const Item& it : others_) {
    if (it.first == code) return true;
  }
  return false;
}

void HeaderMap::set(uint8_t code, Variant v) {
  // A known field of its own type goes to its slot.
  const Value& held = v.value();
  if (const char want = fieldCode(code); want != 0 && !held.empty()) {
    const dbus1::Type* t = held.type();
    if (want == 'u' && t == Type::basic(Kind::Uint32)) return setNumber(code, static_cast<uint32_t>(held.uint64()));
    if (want == 's' && t == types::string()) return setText(code, held.str());
    if (want == 'o' && t == types::objectPath()) return setText(code, held.str());
    if (want == 'g' && t == types::signature()) return setText(code, held.signature().String());
  }
  setOther(code, std::move(v));
}

void HeaderMap::setOther(uint8_t code, Variant v) {
  if (isTyped(code)) typed_ &= static_cast<uint16_t>(~(1u << code));
  auto it = lowerBound(others_, code);
  if (it != others_.end() && it->first == code) {
    it->second = std::move(v);
  } else {
    others_.insert(it, Item{code, std::move(v)});
  }
}

void HeaderMap::erase(uint8_t code) {
  if (isTyped(code)) {
    typed_ &= static_cast<uint16_t>(~(1u << code));
    return;
  }
  dropOther(code);
}

size_t HeaderMap::size() const { return static_cast<size_t>(__builtin_popcount(typed_)) + others_.size(); }

std::vector<HeaderMap::Item> HeaderMap::items() const {
  std::vector<Item> out;
  out.reserve(size());
  visit([&](uint8_t code) { out.emplace_back(code, *find(code)); },
        [&](uint8_t code, const Variant& v) { out.emplace_back(code, v); });
  return out;
}

std::string MessageTypeString(uint8_t type) {
  switch (type) {
    case TypeMethodCall: return "method call";
    case TypeMethodReply: return "reply";
    case TypeError: return "error";
    case TypeSignal: return "signal";
    default: return "invalid";
  }
}

// ---- IsValid ----------------------------------------------------------------------------

namespace {

Err invalid(const char* text) { return Err::make<InvalidMessageError>(text); }

// The fields each message type must carry, as bits by code.
uint16_t requiredFields(uint8_t type) {
  constexpr auto bit = [](uint8_t code) { return static_cast<uint16_t>(1u << code); };
  switch (type) {
    case TypeMethodCall: return bit(FieldPath) | bit(FieldMember);
    case TypeMethodReply: return bit(FieldReplySerial);
    case TypeError: return bit(FieldErrorName) | bit(FieldReplySerial);
    case TypeSignal: return bit(FieldPath) | bit(FieldInterface) | bit(FieldMember);
    default: return 0;
  }
}

}  // namespace

Err Message::IsValid() const {
  if (Flags & ~(FlagNoReplyExpected | FlagNoAutoStart | FlagAllowInteractiveAuthorization)) {
    return invalid("invalid flags");
  }
  if (Type == 0 || Type >= typeMax) return invalid("invalid message type");
  // A field that is not typed is an unknown code or a known one of the wrong type; the
  // first in code order decides.
  Err bad;
  Headers.visit([](uint8_t) {},
                [&](uint8_t code, const Variant& v) {
                  if (bad) return;
                  const char want = HeaderMap::fieldCode(code);
                  // A text of the field's own type too long for its slot is of the right type.
                  if (want != 0 && v.signature().String() == std::string_view(&want, 1) && !v.value().empty()) {
                    const dbus1::Type* t = v.value().type();
                    if ((want == 's' && t == types::string()) || (want == 'o' && t == types::objectPath()) ||
                        (want == 'g' && t == types::signature())) {
                      return;
                    }
                  }
                  bad = invalid(want == 0 ? "invalid header" : "invalid type of header field");
                });
  if (bad) return bad;
  for (uint16_t need = requiredFields(Type); need != 0; need &= static_cast<uint16_t>(need - 1)) {
    if (!Headers.has(static_cast<uint8_t>(__builtin_ctz(need)))) return invalid("missing required header");
  }
  if (auto p = Headers.text(FieldPath); p && !isValidObjectPath(*p)) return invalid("invalid path name");
  if (auto i = Headers.text(FieldInterface); i && !isValidInterface(*i)) return invalid("invalid interface name");
  if (auto m = Headers.text(FieldMember); m && !isValidMember(*m)) return invalid("invalid member name");
  if (auto e = Headers.text(FieldErrorName); e && !isValidInterface(*e)) return invalid("invalid error name");
  if (!Body.empty() && !Headers.text(FieldSignature)) return invalid("missing signature");
  return {};
}

// ---- EncodeTo ---------------------------------------------------------------------------

namespace {

// The encoded buffer with the byte lists left out of it put back in their places, as
// shared pieces: runs of the buffer (now shared) between the byte lists themselves.
Err writePieces(Sink& sink, std::string&& buffer, const std::vector<encoder::Apart>& apart) {
  auto owner = std::make_shared<const std::string>(std::move(buffer));
  const Bytes all(owner, owner->data(), owner->size());
  // A message has a byte list or two: their pieces fit on the stack.
  constexpr size_t kOnStack = 7;
  const size_t most = 2 * apart.size() + 1;
  std::vector<Bytes> onHeap;
  Bytes onStack[kOnStack];
  Bytes* pieces = onStack;
  if (most > kOnStack) {
    onHeap.resize(most);
    pieces = onHeap.data();
  }
  size_t n = 0;
  size_t from = 0;
  for (const encoder::Apart& a : apart) {
    if (a.at > from) pieces[n++] = all.slice(from, a.at - from);
    pieces[n++] = a.bytes;
    from = a.at;
  }
  if (all.size() > from) pieces[n++] = all.slice(from, all.size() - from);
  return sink.WritePieces(pieces, n);
}

}  // namespace

const char* Message::outgoingHeaderProblem() const {
  if (auto d = Headers.text(FieldDestination); d && !isValidBusName(*d)) return "invalid destination";
  if (auto s = Headers.text(FieldSender); s && !isValidBusName(*s)) return "invalid sender";
  // Names kept for messages a library makes up itself; a bus refuses every name that
  // begins with them.
  if (Headers.text(FieldPath).value_or("").starts_with("/org/freedesktop/DBus/Local")) return "reserved path";
  if (Headers.text(FieldInterface).value_or("").starts_with("org.freedesktop.DBus.Local")) return "reserved interface";
  if (serial_ == 0) return "serial 0";
  if (Headers.number(FieldReplySerial) == 0u) return "reply serial 0";
  return nullptr;
}

Err Message::EncodeTo(Sink& sink, ByteOrder order, Checks checks) const {
  if (Err e = IsValid()) return e;
  const bool outgoing = checks == Checks::Outgoing;
  const uint32_t fds = Headers.number(FieldUnixFDs).value_or(0);
  if (outgoing) {
    if (const char* why = outgoingHeaderProblem()) return invalid(why);
  }
  if (order != ByteOrder::Little && order != ByteOrder::Big) return Err::plain("dbus: invalid byte order");

  // Header first, then the body straight after it: the header ends on a multiple of 8, so
  // an encoder started there at position 0 lays out the body as it would alone.
  std::string msg;
  msg.reserve(256);
  encoder h(msg, order);
  if (outgoing) h.checkOutgoing(fds);
  Err headerErr = h.Run([&](encoder::Steps& s) {
    s.putByte(order == ByteOrder::Little ? 'l' : 'B');
    s.putByte(Type);
    s.putByte(Flags);
    s.putByte(protoVersion);
    s.putUint32(0);  // the body length, filled in below
    s.putUint32(serial_);
    encoder::ArrayMark m = s.beginArray(8);
    // Each field: its code and a variant (a one-character signature for a typed field).
    Headers.visit(
        [&](uint8_t code) {
          s.align(8);
          const char type = HeaderMap::fieldCode(code);
          const char field[4] = {static_cast<char>(code), 1, type, 0};
          s.putBytes(field, 4);
          if (type == 'u') {
            s.putUint32(*Headers.number(code));
          } else if (type == 'g') {
            s.putSignature(*Headers.text(code));
          } else {
            s.putText(*Headers.text(code));
          }
        },
        [&](uint8_t code, const Variant& v) {
          s.align(8);
          s.putByte(code);
          s.encodeVariant(v, 2);  // array at depth 0, record at 1, its fields at 2
        });
    s.endArray(m);
    s.align(8);
  });
  const size_t headerSize = msg.size();
  // Large byte lists of the body stay where they are when the sink takes pieces.
  std::vector<encoder::Apart> apart;
  size_t bytesApart = 0;
  if (headerErr) return headerErr;
  if (!Body.empty() || outgoing) {
    encoder b(msg, order);
    if (sink.TakesPieces()) b.collectPieces(&apart);
    if (outgoing) b.checkOutgoing(fds);
    if (Err e = b.EncodeBody(Body, Headers.text(FieldSignature).value_or(std::string_view()))) return e;
    bytesApart = b.bytesApart();
  }
  const size_t total = msg.size() + bytesApart;
  if (total > kMaxMessageSize) return invalid("message is too long");
  uint32_t bodyLen = static_cast<uint32_t>(total - headerSize);
  if (order != nativeEndian) bodyLen = byteSwap(bodyLen);
  std::memcpy(msg.data() + 4, &bodyLen, 4);
  if (!apart.empty()) return writePieces(sink, std::move(msg), apart);
  return sink.WriteOwned(std::move(msg));
}

// ---- DecodeMessage ----------------------------------------------------------------------

namespace {

bool isEOF(const Err& e) { return e.as<EOFError>() || e.as<UnexpectedEOFError>(); }

// Reads until `n` bytes are in buf (after its existing content) or the source fails;
// `have` counts the bytes added. Room grows with the bytes that arrive, so a length
// claimed by the peer costs memory only once the peer has sent that much.
Err readUpTo(Source& src, std::string& buf, size_t n, size_t& have) {
  const size_t base = buf.size();
  have = 0;
  constexpr size_t kFirstChunk = 64 * 1024;
  while (have < n) {
    if (base + have == buf.size()) {
      size_t room = std::min(n - have, std::max(kFirstChunk, have));
      buf.resize(buf.size() + room);
    }
    size_t got = 0;
    Err e = src.Read(reinterpret_cast<uint8_t*>(buf.data()) + base + have, buf.size() - base - have, got);
    have += got;
    if (e && have < n) {
      buf.resize(base + have);
      return e;
    }
  }
  buf.resize(base + have);
  return {};
}

// The error ReadFull gives for a source error after `have` of the bytes asked for.
Err readFullError(const Err& e, size_t have) {
  if (e.as<EOFError>() && have > 0) return errUnexpectedEOF();
  return e;
}

// The header fields: the header array from its length word (message position 12). A field
// of its own type is read straight into its slot (its texts all go to one buffer); any
// other is decoded as a variant.
Err decodeHeaderFields(decoder&& hd, Message& m) {
  return hd.Run([&](decoder::Steps& s) {
    const uint32_t len = s.readUint32();
    s.align(8);
    const int64_t end = s.pos() + len;
    while (s.pos() < end) {
      s.align(8);
      const uint8_t code = s.readByte();
      const char type = HeaderMap::fieldCode(code);
      if (type == 0 || !s.skipSingleSignature(type)) {
        m.Headers.set(code, s.decodeVariant(2));
      } else if (type == 'u') {
        m.Headers.setNumber(code, s.readUint32());
      } else if (type == 'g') {
        const std::string_view sig = s.readSignatureText();
        if (Err e = CheckSignature(sig)) throw e;
        m.Headers.setText(code, sig);
      } else {
        m.Headers.setText(code, s.readText());
      }
    }
    s.align(8);
  });
}

// Validates the message and decodes the body (all the decoder reads) by its signature.
Err decodeBody(decoder&& d, Message& m) {
  if (Err e = m.IsValid()) return e;
  const std::optional<std::string_view> sig = m.Headers.text(FieldSignature);
  if (sig && !sig->empty()) {
    auto [values, err] = d.Decode(*sig);
    if (err) return err;
    m.Body = std::move(values);
  }
  return {};
}

// The padded size of the header array after its length word.
size_t headerRegionSize(uint32_t headerLen) { return headerLen + (8 - (16 + uint64_t{headerLen}) % 8) % 8; }

// A message that lies whole in memory is decoded where it lies. The bytes are the same
// as the general path below would read, and so are the results; anything short or
// oversized goes the general way, which reports it. The bytes are one run (a
// MemorySource) or shared pieces (a PieceSource: large byte lists become slices of them).
struct InMemory {
  std::string_view flat;
  const Bytes* pieces = nullptr;
  size_t count = 0;
  size_t skip = 0;  // into the pieces
  size_t size = 0;
  decoder at(size_t off, size_t len, ByteOrder order, int64_t pos) const {
    if (pieces == nullptr) return decoder(flat.substr(off, len), order, pos);
    return decoder(pieces, count, skip + off, len, order, pos);
  }
};

// Decodes the message at the start of `in` into `out`, or returns 0 (nothing read); else
// the bytes the message took.
size_t decodeInPlace(const InMemory& in, std::pair<Message, Err>& out) {
  if (in.size < 16) return 0;
  // The fixed part and the header array's length word.
  char fixed[16];
  if (in.pieces == nullptr) {
    std::memcpy(fixed, in.flat.data(), 16);
  } else if (in.pieces[0].size() >= in.skip + 16) {
    std::memcpy(fixed, in.pieces[0].data() + in.skip, 16);
  } else {
    decoder d = in.at(0, 16, nativeEndian, 0);
    (void)d.Run([&](decoder::Steps& s) {
      for (char& c : fixed) c = static_cast<char>(s.readByte());
    });
  }
  if (fixed[0] != 'l' && fixed[0] != 'B') return 0;
  const ByteOrder order = fixed[0] == 'l' ? ByteOrder::Little : ByteOrder::Big;
  auto u32 = [&](size_t at) {
    uint32_t x;
    std::memcpy(&x, fixed + at, 4);
    return order != nativeEndian ? byteSwap(x) : x;
  };
  Message& m = out.first;
  m.Type = static_cast<uint8_t>(fixed[1]);
  m.Flags = static_cast<uint8_t>(fixed[2]);
  // fixed[3], the protocol version: any is accepted
  const uint32_t bodyLen = u32(4);
  m.SetSerial(u32(8));
  const uint32_t headerLen = u32(12);
  if (uint64_t{headerLen} + bodyLen + 16 > kMaxMessageSize) return 0;
  const size_t headerRegion = headerRegionSize(headerLen);
  if (in.size - 16 < headerRegion + bodyLen) return 0;
  Err e = decodeHeaderFields(in.at(12, 4 + headerRegion, order, 12), m);
  if (!e) e = decodeBody(in.at(16 + headerRegion, bodyLen, order, 0), m);
  if (e) out = {Message(), std::move(e)};
  return 16 + headerRegion + bodyLen;
}

}  // namespace

std::pair<Message, Err> DecodeMessage(Source& src) {
  auto failed = [](Err e) { return std::pair<Message, Err>(Message(), std::move(e)); };

  if (MemorySource* mem = src.asMemory()) {
    std::pair<Message, Err> out;
    const std::string_view all = mem->unread();
    if (size_t used = decodeInPlace(InMemory{all, nullptr, 0, 0, all.size()}, out)) {
      mem->skip(used);
      return out;
    }
  } else if (PieceSource* ps = src.asPieces()) {
    std::pair<Message, Err> out;
    const std::vector<Bytes>& pieces = ps->pieces();
    InMemory in{{}, pieces.data() + ps->pieceAt(), pieces.size() - ps->pieceAt(), ps->offsetAt(), ps->unreadSize()};
    if (size_t used = decodeInPlace(in, out)) {
      ps->skip(used);
      return out;
    }
  }

  uint8_t first = 0;
  size_t got = 0;
  if (Err e = src.Read(&first, 1, got)) return failed(e);
  if (got != 1) return failed(errEOF());
  ByteOrder order;
  if (first == 'l') {
    order = ByteOrder::Little;
  } else if (first == 'B') {
    order = ByteOrder::Big;
  } else {
    return failed(Err::make<FramingError>("invalid byte order"));
  }

  // The rest of the fixed header (type, flags, version, body length, serial) and the
  // header array's length word.
  std::string buf;  // 15 bytes fit without an allocation
  size_t have = 0;
  Err re = readUpTo(src, buf, 15, have);
  if (re && have < 11) return failed(isEOF(re) ? formatError(formatText::eof) : re);
  Message m;
  uint32_t bodyLen = 0;
  decoder fixed(std::string_view(buf).substr(0, 11), order, 1);
  Err fe = fixed.Run([&](decoder::Steps& s) {
    m.Type = s.readByte();
    m.Flags = s.readByte();
    (void)s.readByte();  // protocol version: any is accepted
    bodyLen = s.readUint32();
    m.SetSerial(s.readUint32());
  });
  if (fe) return failed(fe);
  if (re) return failed(readFullError(re, have - 11));
  uint32_t headerLen;
  std::memcpy(&headerLen, buf.data() + 11, 4);
  if (order != nativeEndian) headerLen = byteSwap(headerLen);

  const uint64_t total = uint64_t{headerLen} + bodyLen + 16;
  // Not skipped: a stream that announced this much cannot be followed further.
  if (total > kMaxMessageSize) return failed(Err::make<FramingError>("message is too long"));

  // Header array, padding to 8 and body, in one buffer after the length word.
  const size_t headerRegion = headerRegionSize(headerLen);
  buf.erase(0, 11);  // keep the length word: the header decoder starts at it
  re = readUpTo(src, buf, headerRegion + bodyLen, have);

  Err he = decodeHeaderFields(decoder(std::string_view(buf).substr(0, 4 + std::min(have, headerRegion)), order, 12), m);
  if (he) {
    // The decoder met the end of the bytes that arrived: the source's own failure, if
    // it was not the end of input, is what stopped the header.
    if (re && !isEOF(re) && he.as<FormatError>() &&
        he.as<FormatError>()->text() == formatText::eof) {
      return failed(re);
    }
    return failed(he);
  }
  if (re) return failed(readFullError(re, have > headerRegion ? have - headerRegion : 0));
  if (Err e = decodeBody(decoder(std::string_view(buf).substr(4 + headerRegion, bodyLen), order, 0), m)) return failed(e);
  return {std::move(m), Err()};
}

}  // namespace dbus1
