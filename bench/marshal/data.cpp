/*
 * Builds the source data that the runners send and their checks compare against. Each function
 * fills a local static on its first call and returns the same object afterwards, so references to
 * it stay valid while benchmarks run. The contents depend on the index alone and are the same in
 * every run.
 */
#include <fmt/format.h>

#include "marshal/cases.h"

namespace marshal {

const EnrollStatus& enrollStatus() {
  static const EnrollStatus s{"user1000", 2, "{\"progress\":40}"};
  return s;
}

const Props& props() {
  static const Props p = [] {
    Props out;
    for (int i = 0; i < 32; ++i) {
      std::string key = fmt::format("Property{:02}", i);
      // Each of the eight value types appears four times among the 32 entries.
      switch (i % 8) {
        case 0: out[key] = fmt::format("value number {}", i); break;
        case 1: out[key] = int32_t{-1000 * i}; break;
        case 2: out[key] = uint32_t(70000u * static_cast<unsigned>(i)); break;
        case 3: out[key] = i % 16 == 3; break;
        case 4: out[key] = 0.25 * i; break;
        // i is 5, 13, 21 or 29 here, so the values run from 2^25 to 2^49 and three of the four
        // need more than 32 bits.
        case 5: out[key] = int64_t{1} << (i + 20); break;
        case 6: out[key] = ObjPath{fmt::format("/com/zezovavaro/fprint/zv4471/item{}", i)}; break;
        case 7: out[key] = std::vector<std::string>{"first", "second", fmt::format("third{}", i)}; break;
      }
    }
    return out;
  }();
  return p;
}

const std::vector<std::string>& strings() {
  static const std::vector<std::string> s = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) out.push_back(fmt::format("string-{:09}", i));  // 16 bytes
    return out;
  }();
  return s;
}

const std::vector<Item>& items() {
  static const std::vector<Item> s = [] {
    std::vector<Item> out;
    for (int i = 0; i < 100; ++i) {
      out.push_back(Item{fmt::format("item-{:03}", i), i * 7, fmt::format("label of item {:02}", i),
                         {{"kind", "print"}, {"owner", fmt::format("user{}", 1000 + i)}}});
    }
    return out;
  }();
  return s;
}

const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> out(64 * 1024);
    // The cast keeps the low eight bits: i = 2 gives 269, stored as 13.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 131 + 7);
    return out;
  }();
  return b;
}

}  // namespace marshal
