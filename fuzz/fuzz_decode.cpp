// The decoder against a fuzzed signature and fuzzed data (layout in fuzz_input.h).
// Decoding never fails in any way but an error; decoded values have the shape of their
// signature and render as text; and where
// decoded values re-encode to their own signature (no structures, no variants), encoding,
// decoding and encoding again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbus1/wire/decoder.h"
#include "dbus1/wire/encoder.h"
#include "dbus1/wire/variant.h"
#include "decoded_shape.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

using namespace dbus1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zvfuzz::SplitInput in = zvfuzz::splitInput(data, size);
  decoder d(in.data, in.order, in.pos);
  auto [values, err] = d.Decode(in.sig);
  if (err) {
    FUZZ_CHECK(values.empty());
    (void)err.message();
    return 0;
  }
  FUZZ_CHECK(d.consumed() <= in.data.size());
  zvfuzz::checkShapes(values, in.sig);

  for (const Value& v : values) {
    // An error: a map whose key kind has no D-Bus type (an empty a{vs} decodes).
    auto [var, verr] = MakeVariant(v);
    if (!verr) (void)var.String();
  }

  if (in.sig.find_first_of("(v") != std::string_view::npos) return 0;
  std::string first;
  encoder e1(first, in.order, in.pos);
  if (e1.EncodeValues(values)) return 0;  // such a map again
  decoder d2(first, in.order, in.pos);
  auto [again, err2] = d2.Decode(in.sig);
  if (err2) std::fprintf(stderr, "re-decode: %s\n", err2.message().c_str());
  FUZZ_CHECK(!err2);
  FUZZ_CHECK(d2.consumed() == first.size());
  std::string second;
  encoder e2(second, in.order, in.pos);
  FUZZ_CHECK(!e2.EncodeValues(again));
  FUZZ_CHECK(first == second);
  return 0;
}
