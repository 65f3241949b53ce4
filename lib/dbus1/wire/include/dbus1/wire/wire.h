// What the encoder and decoder share: their error kind, the wire alignment of a type and
// byte-order helpers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/wire/io.h"
#include "dbus1/wire/type.h"

namespace dbus1 {

// Bytes that do not follow the wire format, or values that cannot be written in it.
class FormatError : public ErrorInfo {
 public:
  explicit FormatError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return "dbus: wire format error: " + text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The texts of FormatError.
namespace formatText {
inline constexpr const char* depth = "input exceeds container depth limit";
inline constexpr const char* boolean = "invalid value for boolean";
inline constexpr const char* emptyVariant = "variant signature is empty";
inline constexpr const char* multiVariant = "variant signature has multiple types";
inline constexpr const char* eof = "unexpected EOF";
inline constexpr const char* emptyElements = "array elements occupy no bytes";
inline constexpr const char* longSignature = "signature longer than 255 bytes";
inline constexpr const char* longArray = "array longer than 4294967295 bytes";
inline constexpr const char* longText = "text longer than 4294967295 bytes";
}  // namespace formatText

inline Err formatError(const char* text) { return Err::make<FormatError>(text); }

// Containers at this depth or deeper are refused; a dictionary counts two levels.
constexpr int kMaxContainerDepth = 64;

// The wire alignment of values of a program type: 1, 2, 4 or 8.
inline int alignment(const Type* t) { return t->alignment(); }

inline bool swapsBytes(ByteOrder order) { return order != nativeEndian; }

inline uint16_t byteSwap(uint16_t x) { return __builtin_bswap16(x); }
inline uint32_t byteSwap(uint32_t x) { return __builtin_bswap32(x); }
inline uint64_t byteSwap(uint64_t x) { return __builtin_bswap64(x); }

}  // namespace dbus1
