// DecodeMessage on any bytes. A message it returns is valid, renders as text, and encodes;
// when its body holds no structures or variants (which decode to other types than they
// were sent as), the encoding decodes to a message that encodes to the same bytes.
// A source that hands out the bytes a few at a time gives the same outcome, and so do the
// bytes cut into shared pieces; a source that fails before the message is complete never
// gives a message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dbus1/wire/message.h"
#include "decoded_shape.h"
#include "fuzz_check.h"

using namespace dbus1;

namespace {

// Hands out one to five bytes per read, and fails with an error of its own once `failAt`
// bytes are out.
class ChunkSource : public Source {
 public:
  ChunkSource(std::string_view data, size_t failAt) : data_(data), failAt_(failAt) {}
  Err Read(uint8_t* buf, size_t n, size_t& got) override {
    got = 0;
    if (n == 0) return {};
    if (pos_ >= failAt_) return Err::plain("fuzz: source failed");
    if (pos_ >= data_.size()) return errEOF();
    const size_t step = 1 + calls_++ % 5;
    got = std::min({n, step, data_.size() - pos_, failAt_ - pos_});
    std::memcpy(buf, data_.data() + pos_, got);
    pos_ += got;
    return {};
  }
  size_t consumed() const { return pos_; }

 private:
  std::string_view data_;
  size_t failAt_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

std::string encode(const Message& m, ByteOrder order) {
  std::string out;
  StringSink sink(out);
  Err err = m.EncodeTo(sink, order, Checks::CodecOnly);  // the codec; fuzz_outgoing checks the rules
  if (err) return {};
  FUZZ_CHECK(!out.empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemorySource src(bytes);
  auto [m, err] = DecodeMessage(src);
  FUZZ_CHECK(src.consumed() <= bytes.size());

  ChunkSource chunks(bytes, SIZE_MAX);
  auto [mc, errc] = DecodeMessage(chunks);
  FUZZ_CHECK(chunks.consumed() == src.consumed());
  FUZZ_CHECK(errc.message() == err.message());

  // The same bytes as three shared pieces, cut where the input's length says.
  const size_t cut1 = size / 3, cut2 = size - size / 5;
  PieceSource pieces({Bytes::copy(data, cut1), Bytes::copy(data + cut1, cut2 - cut1),
                      Bytes::copy(data + cut2, size - cut2)});
  auto [mp, errp] = DecodeMessage(pieces);
  FUZZ_CHECK(pieces.consumed() == src.consumed());
  FUZZ_CHECK(errp.message() == err.message());
  if (err) return 0;
  FUZZ_CHECK(mp.String() == m.String());  // (the body text: a NaN never equals itself)
  FUZZ_CHECK(!m.IsValid());
  for (const auto& [code, v] : m.Headers.items()) zvfuzz::checkShape(Value(types::variant(), v));
  const std::string sig(m.Headers.text(FieldSignature).value_or(""));
  if (m.Headers.text(FieldSignature)) zvfuzz::checkShapes(m.Body, sig);
  const std::string text = m.String();
  FUZZ_CHECK(mc.String() == text);

  for (size_t failAt : {src.consumed() / 2, src.consumed() - 1}) {
    ChunkSource failing(bytes, failAt);
    FUZZ_CHECK(DecodeMessage(failing).second);
  }

  const ByteOrder order = bytes[0] == 'B' ? ByteOrder::Big : ByteOrder::Little;
  const std::string first = encode(m, order);
  if (first.empty()) return 0;  // a body value with no D-Bus type (an empty a{vs})
  if (sig.find_first_of("(v") != std::string::npos) return 0;

  MemorySource again(first);
  auto [m2, err2] = DecodeMessage(again);
  if (err2) std::fprintf(stderr, "re-decode: %s\n", err2.message().c_str());
  FUZZ_CHECK(!err2);
  FUZZ_CHECK(again.consumed() == first.size());
  FUZZ_CHECK(m2.Type == m.Type && m2.Flags == m.Flags && m2.Serial() == m.Serial());
  FUZZ_CHECK(encode(m2, order) == first);
  // The other byte order carries the same message.
  const ByteOrder other = order == ByteOrder::Little ? ByteOrder::Big : ByteOrder::Little;
  const std::string swapped = encode(m, other);
  MemorySource third(swapped);
  auto [m3, err3] = DecodeMessage(third);
  FUZZ_CHECK(!err3);
  FUZZ_CHECK(encode(m3, order) == first);
  return 0;
}
