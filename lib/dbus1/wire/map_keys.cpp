#include "map_keys.h"

#include <algorithm>
#include <bit>
#include <numeric>

namespace dbus1 {

namespace {

// An order of keys in which keys equal by value sit next to each other: by type, by
// payload kind, then by value. Floating point orders by bit pattern with -0 taken as +0;
// NaNs order somewhere but never equal anything.
int compareKeys(const Value& a, const Value& b) {
  if (a.type() != b.type()) return std::less<const Type*>()(a.type(), b.type()) ? -1 : 1;
  const Value::Payload& x = a.payload();
  const Value::Payload& y = b.payload();
  if (x.index() != y.index()) return x.index() < y.index() ? -1 : 1;
  if (const auto* s = std::get_if<std::string>(&x)) return s->compare(*std::get_if<std::string>(&y));
  if (const auto* i = std::get_if<int64_t>(&x)) {
    int64_t j = *std::get_if<int64_t>(&y);
    return *i < j ? -1 : *i > j;
  }
  if (const auto* u = std::get_if<uint64_t>(&x)) {
    uint64_t v = *std::get_if<uint64_t>(&y);
    return *u < v ? -1 : *u > v;
  }
  if (const auto* d = std::get_if<double>(&x)) {
    auto bits = [](double f) { return f == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(f); };
    uint64_t p = bits(*d), q = bits(*std::get_if<double>(&y));
    return p < q ? -1 : p > q;
  }
  return 0;  // other payloads: left in place, compared by == below
}

bool strictlyAscending(const Value::Entries& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    if (compareKeys(entries[i - 1].key, entries[i].key) >= 0) return false;
  }
  return true;
}

}  // namespace

void mergeDuplicateKeys(Value::Entries& entries) {
  const size_t n = entries.size();
  if (n < 2) return;
  // Keys in strictly ascending order are distinct.
  if (strictlyAscending(entries)) return;
  // Dropped entries lose their key: an empty key marks them.
  if (n <= 16) {
    for (size_t j = 1; j < n; ++j) {
      for (size_t i = 0; i < j; ++i) {
        if (!entries[i].key.empty() && entries[i].key == entries[j].key) {
          entries[i].value = std::move(entries[j].value);
          entries[j].key = Value();
          break;
        }
      }
    }
  } else {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return compareKeys(entries[a].key, entries[b].key) < 0;
    });
    for (size_t g = 0; g < n;) {
      size_t h = g + 1;
      while (h < n && entries[order[g]].key == entries[order[h]].key) ++h;
      if (h - g > 1) {
        entries[order[g]].value = std::move(entries[order[h - 1]].value);
        for (size_t k = g + 1; k < h; ++k) entries[order[k]].key = Value();
      }
      g = h;
    }
  }
  std::erase_if(entries, [](const Entry& e) { return e.key.empty(); });
}

}  // namespace dbus1
