#include "dbus1/wire/names.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dbus1/wire/name_types.h"
#include "dbus1/wire/quote.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

namespace {

using names_rules::memberChar;
using names_rules::isDigit;

#if defined(__SSE2__)
// Names of 17 bytes or more are checked 16 bytes at a time: bytes [1, n) in blocks, each
// with the byte before it (the last block overlaps the one before). A byte must be a
// member character or `sep`; a `sep` must not follow a `sep`; with kDigitRule, a digit
// must not follow a `sep`. `sawSep` tells whether any `sep` was met.
constexpr size_t kBlock = 16;

template <bool kDigitRule, bool kDash = false>
bool blocksValid(const char* p, size_t n, char sepChar, bool& sawSep) {
  const __m128i sepv = _mm_set1_epi8(sepChar);
  __m128i bad = _mm_setzero_si128();
  __m128i seps = _mm_setzero_si128();
  auto block = [&](size_t i) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 1));
    // x - lo <= span (unsigned) is the range check lo <= x <= lo + span.
    auto inRange = [](__m128i x, char lo, char span) {
      const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
      return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
    };
    const __m128i letter = inRange(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
    const __m128i digit = inRange(c, '0', 9);
    const __m128i sep = _mm_cmpeq_epi8(c, sepv);
    const __m128i afterSep = _mm_cmpeq_epi8(prev, sepv);
    __m128i ok = _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(sep, _mm_cmpeq_epi8(c, _mm_set1_epi8('_'))));
    if constexpr (kDash) ok = _mm_or_si128(ok, _mm_cmpeq_epi8(c, _mm_set1_epi8('-')));
    bad = _mm_or_si128(bad, _mm_andnot_si128(ok, _mm_set1_epi8(-1)));
    bad = _mm_or_si128(bad, _mm_and_si128(sep, afterSep));
    if constexpr (kDigitRule) bad = _mm_or_si128(bad, _mm_and_si128(digit, afterSep));
    seps = _mm_or_si128(seps, sep);
  };
  size_t i = 1;
  for (; n - i >= kBlock; i += kBlock) block(i);
  if (i < n) block(n - kBlock);
  sawSep = _mm_movemask_epi8(seps) != 0;
  return _mm_movemask_epi8(bad) == 0;
}
#endif

}  // namespace

bool ObjectPath::IsValid() const { return isValidObjectPath(path_); }

std::pair<ObjectPath, Err> ObjectPath::Parse(std::string text) {
  if (!isValidObjectPath(text)) return {ObjectPath(), Err::plain("invalid object path " + quote(text))};
  return {ObjectPath(std::move(text)), {}};
}

std::string NameError::message() const { return std::string("invalid ") + nameKindText(kind) + " " + quote(text); }

// Elements between slashes are non-empty runs of member characters.
bool isValidObjectPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  const size_t n = p.size();
  if (n == 1) return true;
#if defined(__SSE2__)
  if (n > kBlock) {
    bool sawSep;
    return blocksValid<false>(p.data(), n, '/', sawSep) && p[n - 1] != '/';
  }
#endif
  return names_rules::objectPath(p);
}

// At least two elements between dots, each a non-empty run of member characters that
// does not start with a digit.
bool isValidInterface(std::string_view name) {
  const size_t n = name.size();
  if (n == 0 || n > 255) return false;
#if defined(__SSE2__)
  if (n > kBlock) {
    bool sawDot;
    return memberChar(name[0]) && !isDigit(name[0]) && blocksValid<true>(name.data(), n, '.', sawDot) && sawDot &&
           name[n - 1] != '.';
  }
#endif
  return names_rules::interface(name);
}

bool isValidMember(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (isDigit(name[0])) return false;
#if defined(__SSE2__)
  if (name.size() > kBlock) {
    bool sawDot;
    return memberChar(name[0]) && blocksValid<false>(name.data(), name.size(), '.', sawDot) && !sawDot;
  }
#endif
  return names_rules::member(name);
}

bool isValidBusName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
#if defined(__SSE2__)
  const bool unique = name[0] == ':';
  const size_t n = name.size();
  if (n > kBlock) {
    // As an interface name, with '-' allowed; a unique name's elements may start with a
    // digit (its first byte, ':', is not examined by the blocks).
    bool sawDot;
    if (name[n - 1] == '.') return false;
    if (unique) return name[1] != '.' && blocksValid<false, true>(name.data(), n, '.', sawDot) && sawDot;
    return (memberChar(name[0]) || name[0] == '-') && !isDigit(name[0]) &&
           blocksValid<true, true>(name.data(), n, '.', sawDot) && sawDot;
  }
#endif
  return names_rules::busName(name);
}

}  // namespace dbus1
