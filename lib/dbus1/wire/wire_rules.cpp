#include "dbus1/wire/wire_rules.h"

#include <cstring>

namespace dbus1 {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The length of the run of bytes 1 to 0x7F at the start of [p, p + n): eight bytes a
// step. A byte over 0x7F sets its high bit in w; a zero byte sets it in w - kOnes (and a
// borrow only ever starts at a zero byte, which ends the run anyway).
size_t plainRun(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w | (w - kOnes)) & kHighs) break;
  }
  while (i < n && p[i] != 0 && p[i] < 0x80) ++i;
  return i;
}

// The length of the well-formed multi-byte character at p (1 to n bytes left), or 0.
size_t multiByte(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // No overlong forms (E0 A0..), no surrogates (ED 80..9F).
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // No overlong forms (F0 90..), nothing past U+10FFFF (F4 80..8F).
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Walks the text: null, or the first problem.
template <bool kZeroAllowed>
const char* walkText(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  for (;;) {
    i += plainRun(p + i, n - i);
    if (i == n) return nullptr;
    if (p[i] == 0) {
      if (!kZeroAllowed) return "text contains a zero byte";
      ++i;
      continue;
    }
    const size_t len = multiByte(p + i, n - i);
    if (len == 0) return "text is not valid UTF-8";
    i += len;
  }
}

bool isBasicCode(char c) {
  switch (c) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x': case 't': case 'd':
    case 's': case 'o': case 'g': case 'h':
      return true;
    default:
      return false;
  }
}

// Reads one complete type at p, with `structs` structures and `dicts` dictionary entries
// around it; null or the problem.
const char* oneType(const char*& p, const char* end, int structs, int dicts) {
  int arrays = 0;
  while (p < end && *p == 'a') {
    if (++arrays > kMaxWireNesting) return "more than 32 nested arrays";
    ++p;
  }
  if (p == end) return arrays ? "array without an element type" : "missing type";
  const char c = *p++;
  if (isBasicCode(c) || c == 'v') return nullptr;
  if (c == '(') {
    if (structs + 1 > kMaxWireNesting) return "more than 32 nested structures";
    if (p < end && *p == ')') return "empty structure";
    for (;;) {
      if (p == end) return "unmatched '('";
      if (*p == ')') {
        ++p;
        return nullptr;
      }
      if (const char* e = oneType(p, end, structs + 1, dicts)) return e;
    }
  }
  if (c == '{') {
    if (arrays == 0) return "dictionary entry outside an array";
    if (dicts + 1 > kMaxWireNesting) return "more than 32 nested dictionary entries";
    if (p == end || !isBasicCode(*p)) return "dictionary key is not a basic type";
    ++p;
    if (p == end || *p == '}') return "dictionary entry without a value";
    if (const char* e = oneType(p, end, structs, dicts + 1)) return e;
    if (p == end || *p != '}') return "dictionary entry with more than two types";
    ++p;
    return nullptr;
  }
  return "invalid type code";
}

}  // namespace

const char* textProblem(std::string_view s) { return walkText<false>(s); }

bool isValidUtf8(std::string_view s) { return walkText<true>(s) == nullptr; }

const char* signatureProblem(std::string_view sig) {
  if (sig.size() > 255) return "signature longer than 255 bytes";
  const char* p = sig.data();
  const char* end = p + sig.size();
  while (p < end) {
    if (const char* e = oneType(p, end, 0, 0)) return e;
  }
  return nullptr;
}

const char* singleTypeProblem(std::string_view sig) {
  if (sig.size() > 255) return "signature longer than 255 bytes";
  const char* p = sig.data();
  const char* end = p + sig.size();
  if (const char* e = oneType(p, end, 0, 0)) return e;
  return p == end ? nullptr : "more than one type";
}

}  // namespace dbus1
