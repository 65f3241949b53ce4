// ParseSignature on any text. A text it accepts is kept unchanged, splits into complete
// types with validSingle, gives every type a decoder type, and can be decoded against.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dbus1/wire/decoder.h"
#include "dbus1/wire/signature.h"
#include "fuzz_check.h"

using namespace dbus1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [sig, err] = ParseSignature(text);
  if (err) {
    FUZZ_CHECK(err.as<SignatureError>() != nullptr);
    FUZZ_CHECK(sig.Empty());
    (void)err.message();
    return 0;
  }
  FUZZ_CHECK(sig.String() == text);
  FUZZ_CHECK(text.size() <= kMaxSignatureLength);

  size_t types = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view next;
    FUZZ_CHECK(!validSingle(rest, 0, next));
    FUZZ_CHECK(next.size() < rest.size());
    auto [t, terr] = typeFor(rest);
    FUZZ_CHECK(!terr && t != nullptr);
    ++types;
    rest = next;
  }
  FUZZ_CHECK(sig.Single() == (types == 1));

  // No bytes to decode: either every type takes no bytes, or the input ends early.
  decoder d(std::string_view(), ByteOrder::Little, 0);
  auto [values, derr] = d.Decode(text);
  if (!derr) FUZZ_CHECK(values.size() == types);
  return 0;
}
