#include "dbus1/message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <typeinfo>

#include "dbus1/decoder.h"
#include "dbus1/encoder.h"
#include "dbus1/names.h"
#include "dbus1/signature.h"

namespace dbus1 {

// ---- HeaderMap --------------------------------------------------------------------------

namespace {
// The first item whose code is not below `code`. A message has a handful of fields, so a
// scan beats a binary search.
std::vector<HeaderMap::Item>::const_iterator lowerBound(const std::vector<HeaderMap::Item>& items, uint8_t code) {
  auto it = items.begin();
  while (it != items.end() && it->first < code) ++it;
  return it;
}
}  // namespace

const Variant* HeaderMap::find(uint8_t code) const {
  auto it = lowerBound(items_, code);
  return it != items_.end() && it->first == code ? &it->second : nullptr;
}

void HeaderMap::set(uint8_t code, Variant v) {
  // Fields usually come in ascending order: the new one then goes last.
  if (items_.empty() || items_.back().first < code) {
    // Room for the fields a message usually has, in one allocation.
    if (items_.capacity() == 0) items_.reserve(8);
    items_.emplace_back(code, std::move(v));
    return;
  }
  auto it = lowerBound(items_, code);
  if (it != items_.end() && it->first == code) {
    items_[static_cast<size_t>(it - items_.begin())].second = std::move(v);
  } else {
    items_.insert(it, Item{code, std::move(v)});
  }
}

void HeaderMap::erase(uint8_t code) {
  auto it = lowerBound(items_, code);
  if (it != items_.end() && it->first == code) items_.erase(it);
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

// The exact type the variant of each header field must hold.
const Type* fieldType(uint8_t code) {
  switch (code) {
    case FieldPath: return types::objectPath();
    case FieldInterface:
    case FieldMember:
    case FieldErrorName:
    case FieldDestination:
    case FieldSender: return types::string();
    case FieldReplySerial:
    case FieldUnixFDs: return Type::basic(Kind::Uint32);
    case FieldSignature: return types::signature();
    default: return nullptr;
  }
}

// The fields each message type must carry, ending at the first 0.
const uint8_t* requiredFields(uint8_t type) {
  static constexpr uint8_t table[typeMax][4] = {
      {0},
      {FieldPath, FieldMember, 0},
      {FieldReplySerial, 0},
      {FieldErrorName, FieldReplySerial, 0},
      {FieldPath, FieldInterface, FieldMember, 0},
  };
  return table[type < typeMax ? type : 0];
}

}  // namespace

Err Message::IsValid() const {
  if (Flags & ~(FlagNoReplyExpected | FlagNoAutoStart | FlagAllowInteractiveAuthorization)) {
    return invalid("invalid flags");
  }
  if (Type == 0 || Type >= typeMax) return invalid("invalid message type");
  // The type of each field code, looked up once.
  static const std::array<const dbus1::Type*, fieldMax> kFieldTypes = [] {
    std::array<const dbus1::Type*, fieldMax> t{};
    for (uint8_t code = 1; code < fieldMax; ++code) t[code] = fieldType(code);
    return t;
  }();
  // One pass over the fields; the checks below look them up by code.
  const Variant* field[fieldMax] = {};
  for (const auto& [code, v] : Headers) {
    if (code == 0 || code >= fieldMax) return invalid("invalid header");
    const Value& held = v.value();
    if (held.empty() || held.type() != kFieldTypes[code]) return invalid("invalid type of header field");
    field[code] = &v;
  }
  for (const uint8_t* code = requiredFields(Type); *code; ++code) {
    if (!field[*code]) return invalid("missing required header");
  }
  auto text = [&](uint8_t code) -> const std::string* { return field[code] ? &field[code]->value().str() : nullptr; };
  if (const std::string* p = text(FieldPath); p && !isValidObjectPath(*p)) return invalid("invalid path name");
  if (const std::string* i = text(FieldInterface); i && !isValidInterface(*i)) {
    return invalid("invalid interface name");
  }
  if (const std::string* m = text(FieldMember); m && !isValidMember(*m)) return invalid("invalid member name");
  if (const std::string* e = text(FieldErrorName); e && !isValidInterface(*e)) return invalid("invalid error name");
  if (!Body.empty() && !field[FieldSignature]) return invalid("missing signature");
  return {};
}

// ---- EncodeTo ---------------------------------------------------------------------------

namespace {

// The encoded buffer with the byte lists left out of it put back in their places, as
// shared pieces: runs of the buffer (now shared) between the byte lists themselves.
Err writePieces(Sink& sink, std::string&& buffer, const std::vector<encoder::Apart>& apart) {
  auto owner = std::make_shared<const std::string>(std::move(buffer));
  const Bytes all(owner, owner->data(), owner->size());
  std::vector<Bytes> pieces;
  pieces.reserve(2 * apart.size() + 1);
  size_t from = 0;
  for (const encoder::Apart& a : apart) {
    if (a.at > from) pieces.push_back(all.slice(from, a.at - from));
    pieces.push_back(a.bytes);
    from = a.at;
  }
  if (all.size() > from) pieces.push_back(all.slice(from, all.size() - from));
  return sink.WritePieces(pieces.data(), pieces.size());
}

}  // namespace

Err Message::EncodeTo(Sink& sink, ByteOrder order) const {
  if (Err e = IsValid()) return e;
  if (order != ByteOrder::Little && order != ByteOrder::Big) return Err::plain("dbus: invalid byte order");

  // Header first, then the body straight after it: the header ends on a multiple of 8, so
  // an encoder started there at position 0 lays out the body as it would alone.
  std::string msg;
  msg.reserve(256);
  encoder h(msg, order);
  Err headerErr = h.Run([&] {
    h.putByte(order == ByteOrder::Little ? 'l' : 'B');
    h.putByte(Type);
    h.putByte(Flags);
    h.putByte(protoVersion);
    h.putUint32(0);  // the body length, filled in below
    h.putUint32(serial_);
    encoder::ArrayMark m = h.beginArray(8);
    for (const auto& [code, v] : Headers) {
      h.align(8);
      h.putByte(code);
      h.encodeVariant(v, 2);  // array at depth 0, record at 1, its fields at 2
    }
    h.endArray(m);
    h.align(8);
  });
  const size_t headerSize = msg.size();
  // Large byte lists of the body stay where they are when the sink takes pieces.
  std::vector<encoder::Apart> apart;
  size_t bytesApart = 0;
  if (!Body.empty()) {
    encoder b(msg, order);
    if (sink.TakesPieces()) b.collectPieces(&apart);
    if (Err e = b.EncodeValues(Body)) return e;
    bytesApart = b.bytesApart();
  }
  if (headerErr) return headerErr;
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

// The header fields: the header array from its length word (message position 12). The
// variants of the fields share one allocation (a message has a handful of them: fields
// past the block's room get one each).
Err decodeHeaderFields(decoder&& hd, Message& m) {
  return hd.Run([&] {
    const uint32_t len = hd.readUint32();
    hd.align(8);
    const int64_t end = hd.pos() + len;
    // Each field takes 8 bytes at least (its last one padding aside).
    const size_t room = std::min<size_t>((size_t{len} + 7) / 8, 6);
    std::optional<Variant::Block> block;
    if (room > 0) block.emplace(room);
    size_t used = 0;
    while (hd.pos() < end) {
      hd.align(8);
      uint8_t code = hd.readByte();
      if (used < room) {
        hd.decodeVariantInto(2, *block, used);
        m.Headers.set(code, block->take(used++));
      } else {
        m.Headers.set(code, hd.decodeVariant(2));
      }
    }
    hd.align(8);
  });
}

// Validates the message and decodes the body (all the decoder reads) by its signature.
Err decodeBody(decoder&& d, Message& m) {
  if (Err e = m.IsValid()) return e;
  const Variant* sig = m.Headers.find(FieldSignature);
  if (sig && !sig->value().signature().Empty()) {
    auto [values, err] = d.Decode(sig->value().signature().String());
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
    (void)d.Run([&] {
      for (char& c : fixed) c = static_cast<char>(d.readByte());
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

  if (typeid(src) == typeid(MemorySource)) {
    auto& mem = static_cast<MemorySource&>(src);
    std::pair<Message, Err> out;
    const std::string_view all = mem.unread();
    if (size_t used = decodeInPlace(InMemory{all, nullptr, 0, 0, all.size()}, out)) {
      mem.skip(used);
      return out;
    }
  } else if (typeid(src) == typeid(PieceSource)) {
    auto& ps = static_cast<PieceSource&>(src);
    std::pair<Message, Err> out;
    const std::vector<Bytes>& pieces = ps.pieces();
    InMemory in{{}, pieces.data() + ps.pieceAt(), pieces.size() - ps.pieceAt(), ps.offsetAt(), ps.unreadSize()};
    if (size_t used = decodeInPlace(in, out)) {
      ps.skip(used);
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
    return failed(invalid("invalid byte order"));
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
  Err fe = fixed.Run([&] {
    m.Type = fixed.readByte();
    m.Flags = fixed.readByte();
    (void)fixed.readByte();  // protocol version: any is accepted
    bodyLen = fixed.readUint32();
    m.SetSerial(fixed.readUint32());
  });
  if (fe) return failed(fe);
  if (re) return failed(readFullError(re, have - 11));
  uint32_t headerLen;
  std::memcpy(&headerLen, buf.data() + 11, 4);
  if (order != nativeEndian) headerLen = byteSwap(headerLen);

  const uint64_t total = uint64_t{headerLen} + bodyLen + 16;
  if (total > kMaxMessageSize) return failed(invalid("message is too long"));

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
