// Store of decoded values into typed program variables. The values come from the decoder
// run on a fuzzed signature and data (layout in fuzz_input.h); each one is stored into a
// set of destinations, empty and already holding something. Store either fills the
// destination or returns an error, and storing into the any-value always succeeds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbus1/wire/decoder.h"
#include "dbus1/wire/store.h"
#include "dbus1/wire/variant.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace zvfuzz {
struct Finger {
  std::string Name;
  int32_t Index = 0;
  std::vector<uint8_t> Data;
  std::map<std::string, dbus1::Variant> Props;
};
struct Pair {
  uint32_t Id = 0;
  std::vector<Finger> Fingers;
};
// Fields that are left out of the wire form, a reference, and loosely typed fields.
struct Loose {
  std::string Skipped;
  std::shared_ptr<int64_t> Ref;
  int hidden = 0;
  dbus1::Value Any;
  dbus1::Variant Var;
  dbus1::Int Word;
};
}  // namespace zvfuzz

DBUS1_RECORD(zvfuzz::Finger, dbus1::field("Name", &zvfuzz::Finger::Name),
             dbus1::field("Index", &zvfuzz::Finger::Index), dbus1::field("Data", &zvfuzz::Finger::Data),
             dbus1::field("Props", &zvfuzz::Finger::Props));
DBUS1_RECORD(zvfuzz::Pair, dbus1::field("Id", &zvfuzz::Pair::Id),
             dbus1::field("Fingers", &zvfuzz::Pair::Fingers));
DBUS1_RECORD(zvfuzz::Loose, dbus1::field("Skipped", &zvfuzz::Loose::Skipped, R"(dbus:"-")"),
             dbus1::field("Ref", &zvfuzz::Loose::Ref), dbus1::hiddenField("hidden", &zvfuzz::Loose::hidden),
             dbus1::field("Any", &zvfuzz::Loose::Any), dbus1::field("Var", &zvfuzz::Loose::Var),
             dbus1::field("Word", &zvfuzz::Loose::Word));

using namespace dbus1;
using zvfuzz::Finger;
using zvfuzz::Loose;
using zvfuzz::Pair;

namespace {

// Stores `src` into a fresh destination and into one holding `start`.
template <class T>
void storeInto(const Value& src, const T& start) {
  const Value::List one{src};
  T fresh{};
  Err err = Store(one, fresh);
  if (err) FUZZ_CHECK(err.message().rfind("dbus.Store: ", 0) == 0 || err.as<InvalidTypeError>());
  T filled = start;
  (void)Store(one, filled);
}

void storeEverywhere(const Value& src) {
  storeInto<int32_t>(src, 7);
  storeInto<double>(src, 1.5);
  storeInto<bool>(src, true);
  storeInto<std::string>(src, "x");
  storeInto<ObjectPath>(src, ObjectPath("/a"));
  storeInto<std::vector<std::string>>(src, {"a", "b", "c"});
  storeInto<std::vector<uint8_t>>(src, {1, 2, 3, 4});
  storeInto<std::vector<int32_t>>(src, {1, 2});
  storeInto<std::map<std::string, Variant>>(src, {{"k", MakeVariantOf(int32_t{1})}});
  storeInto<std::map<uint32_t, std::vector<std::string>>>(src, {{1, {"a"}}});
  storeInto<Finger>(src, Finger{"f", 2, {9}, {{"p", MakeVariantOf(std::string("v"))}}});
  storeInto<std::vector<Finger>>(src, {Finger{}, Finger{}});
  storeInto<Pair>(src, Pair{3, {Finger{}}});
  storeInto<std::shared_ptr<int32_t>>(src, std::make_shared<int32_t>(4));
  storeInto<Variant>(src, MakeVariantOf(int32_t{5}));
  storeInto<uint8_t>(src, 9);
  storeInto<int16_t>(src, -9);
  storeInto<Uint>(src, Uint{9});
  storeInto<Signature>(src, Signature::Unchecked("i"));
  storeInto<UnixFDIndex>(src, UnixFDIndex{2});
  storeInto<std::array<int32_t, 2>>(src, {1, 2});
  storeInto<std::vector<Value>>(src, {toValue(int32_t{1})});
  storeInto<std::vector<Variant>>(src, {MakeVariantOf(std::string("x"))});
  storeInto<std::vector<std::vector<uint32_t>>>(src, {{1}, {2, 3}});
  storeInto<std::map<std::string, Value>>(src, {{"a", toValue(true)}});
  storeInto<std::map<double, std::string>>(src, {{-0.0, "z"}, {1.5, "y"}});
  storeInto<std::map<int64_t, Variant>>(src, {{-1, MakeVariantOf(int32_t{1})}});
  storeInto<std::map<ObjectPath, std::map<std::string, std::map<std::string, Variant>>>>(
      src, {{ObjectPath("/a"), {{"i.f", {{"P", MakeVariantOf(uint64_t{1})}}}}}});
  storeInto<Loose>(src, Loose{"s", std::make_shared<int64_t>(1), 1, toValue(std::string("a")),
                              MakeVariantOf(int32_t{1}), Int{3}});
  storeInto<std::vector<Loose>>(src, {Loose{}});

  Value any;
  FUZZ_CHECK(!Store(Value::List{src}, any));
  FUZZ_CHECK(!any.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zvfuzz::SplitInput in = zvfuzz::splitInput(data, size);
  decoder d(in.data, in.order, in.pos);
  auto [values, err] = d.Decode(in.sig);
  if (err) return 0;
  for (const Value& v : values) storeEverywhere(v);
  if (values.size() == 2) {
    std::string s;
    Finger f;
    (void)Store(values, s, f);
  }
  // The dynamic form with descriptors: every value into an any-value slot.
  std::vector<Value> slots(values.size());
  std::vector<StoreDest> dests;
  for (Value& slot : slots) dests.push_back(StoreDest{Type::any(), &slot});
  FUZZ_CHECK(!StoreValues(values, dests));
  return 0;
}
