/*
 * Derives the static description of an interface from a TypeInfo: its property records and the
 * introspection data for signals, properties and methods. newImplementerStatic builds it from one
 * object, and withPropsOf extends a copy when a later object brings properties not yet recorded.
 * finishTypeInfo checks names, member order and annotations of a TypeInfo before it is used.
 * Mistakes found in a description go to fatal and are not returned as errors.
 */
#include "dbusutil/implementer_static.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "annotation.h"
#include "dbus1/base/fatal.h"
#include "dbus1/base/immortal.h"
#include "dbus1/wire/quote.h"

namespace dbusutil {

namespace {

namespace is = dbus1::introspect;

std::string signatureOf(const TypeInfo& info, const std::string& what, const dbus1::Type* t) {
  // The signature is read only from a valid type; `what` serves the message alone.
  if (t->invalid())
    dbus1::fatal(fmt::format("{}.{}: type {} has no bus signature", info.name, what, t->name()));
  return t->signature();
}

std::vector<is::Signal> signalRecords(const TypeInfo& info) {
  std::vector<is::Signal> out;
  for (const SignalInfo& s : info.signals) {
    is::Signal rec{s.name, {}, {}};
    for (const SignalArgInfo& a : s.args) rec.Args.push_back({a.name, signatureOf(info, s.name, a.type), ""});
    out.push_back(std::move(rec));
  }
  return out;
}

std::map<std::string, methodAnnotation> methodAnnotations(const TypeInfo& info) {
  std::map<std::string, methodAnnotation> out;
  // With an empty map, methodRecords accepts only methods that have no results and no parameters
  // other than injected ones.
  if (!info.hasMethodsMember) return out;
  for (const auto& [name, tag] : info.methodAnnotations) out[name] = parseMethodAnnotation(tag);
  return out;
}

std::vector<is::Method> methodRecords(const TypeInfo& info, const std::map<std::string, methodAnnotation>& notes) {
  std::vector<const MethodInfo*> sorted;
  for (const MethodInfo& m : info.methods) sorted.push_back(&m);
  // The introspection lists methods by name, whatever order they were described in. Sorting
  // pointers leaves info.methods as it is.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });

  static const dbus1::immortal<methodAnnotation> none;
  std::vector<is::Method> out;
  for (const MethodInfo* m : sorted) {
    auto it = notes.find(m->name);
    const methodAnnotation& note = it == notes.end() ? *none : it->second;
    is::Method rec{m->name, {}, {}};
    size_t k = 0;
    for (size_t i = 0; i < m->params.size(); ++i) {
      // Injected parameters are not bus arguments: they use up no name and leave k alone. With an
      // injected first parameter, two more and in:"a, b", i = 1 takes "a" and i = 2 takes "b".
      if (m->injected[i]) continue;
      // A missing name ends the program, while surplus names go unused.
      if (k >= note.In.size()) dbus1::fatal(fmt::format("failed to get {}.{} in[{}] argument name", info.name, m->name, k));
      rec.Args.push_back({note.In[k], signatureOf(info, m->name, m->params[i]), "in"});
      ++k;
    }
    // Results have no injected entries, so j indexes both the results and the names.
    for (size_t j = 0; j < m->results.size(); ++j) {
      if (j >= note.Out.size()) dbus1::fatal(fmt::format("failed to get {}.{} out[{}] argument name", info.name, m->name, j));
      rec.Args.push_back({note.Out[j], signatureOf(info, m->name, m->results[j]), "out"});
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

std::shared_ptr<const implementerStatic> newImplementerStatic(const TypeInfo& info, Implementer& obj,
                                                              const std::string& interfaceName) {
  auto st = std::make_shared<implementerStatic>();
  std::vector<fieldPropStatic> props = newStaticProps(info, obj);
  st->introspectInterface.Name = interfaceName;
  st->introspectInterface.Signals = signalRecords(info);
  for (const fieldPropStatic& p : props)
    st->introspectInterface.Properties.push_back({p.name, p.signature, accessTypeString(p.access), {}});
  // This loop moves the records out of props, so the introspection list has to be filled before
  // it.
  for (fieldPropStatic& p : props) st->props.emplace(p.name, std::move(p));
  st->introspectInterface.Methods = methodRecords(info, methodAnnotations(info));
  return st;
}

// Properties are matched by name alone: one that is already recorded keeps its first signature and
// access. Signals and methods also stay as they were in st.
std::shared_ptr<const implementerStatic> withPropsOf(std::shared_ptr<const implementerStatic> st,
                                                     const TypeInfo& info, Implementer& obj) {
  std::vector<fieldPropStatic> missing;
  for (fieldPropStatic& p : newStaticProps(info, obj))
    if (!st->props.count(p.name)) missing.push_back(std::move(p));
  // With nothing new the same record is handed back, so objects can go on sharing it.
  if (missing.empty()) return st;
  // st is const and may be held elsewhere, so the additions go into a copy.
  auto out = std::make_shared<implementerStatic>(*st);
  for (fieldPropStatic& p : missing) out->props.emplace(p.name, std::move(p));
  // The introspection lists the properties in member order, as for the first object.
  auto& listed = out->introspectInterface.Properties;
  // With A and C listed, members A, B, C and B newly added, the result is A, B, C.
  std::vector<is::Property> ordered;
  for (const MemberInfo& m : info.members) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const is::Property& p) { return p.Name == m.name; });
    if (it != listed.end()) {
      ordered.push_back(std::move(*it));
      // Taken entries are erased, so what remains after the loop is what no member of this type
      // names.
      listed.erase(it);
    } else if (auto sp = out->props.find(m.name); sp != out->props.end()) {
      // Recorded but not yet listed, as a property added above is, so its entry is made from the
      // static record.
      ordered.push_back({sp->second.name, sp->second.signature, accessTypeString(sp->second.access), {}});
    }
  }
  for (is::Property& p : listed) ordered.push_back(std::move(p));  // another type's, of the same interface
  listed = std::move(ordered);
  return out;
}

namespace detail {

// Takes the description by value and returns it unchanged once every check has passed.
TypeInfo finishTypeInfo(TypeInfo info) {
  std::set<std::string> seen;
  for (const MethodInfo& m : info.methods)
    if (!seen.insert(m.name).second) dbus1::fatal(fmt::format("{}: method {} described twice", info.name, m.name));
  // Cleared because a method and a member may share a name; duplicates count only within each
  // group.
  seen.clear();
  for (const MemberInfo& m : info.members)
    if (!seen.insert(m.name).second) dbus1::fatal(fmt::format("{}: member {} described twice", info.name, m.name));
  // The lock rules read the members in declaration order: a member listed out of it would
  // put a lock beside the wrong property.
  const MemberInfo* prev = nullptr;
  for (const MemberInfo& m : info.members) {
    // A member with a negative offset takes no part in the order check and does not become prev:
    // offsets 0, -1, 8 compare 8 with 0.
    if (m.offset < 0) continue;
    // Offsets 0, 8, 4 fail at the third member, as 4 lies before 8.
    if (prev && m.offset < prev->offset)
      dbus1::fatal(fmt::format("{}.{}: listed after {} but declared before it (members are listed in declaration order)",
                               info.name, m.name, prev->name));
    if (prev && m.offset == prev->offset)
      dbus1::fatal(fmt::format("{}.{}: the same member as {}", info.name, m.name, prev->name));
    // Comparing neighbours is enough: each accepted offset is above the last, so the whole
    // sequence rises.
    prev = &m;
  }
  // Annotations are read when the description is built, not when the first object is
  // exported: a text that cannot be read whole ends the program here.
  auto checkTag = [&](const std::string& what, const std::string& tag) {
    // This must pass before tagValue reads a member's tag below, since tagValue would silently
    // lose whatever follows a malformed piece.
    if (!wellFormedTag(tag))
      dbus1::fatal(fmt::format("{}.{}: malformed annotation {}", info.name, what, dbus1::quote(tag)));
  };
  for (const auto& [name, tag] : info.methodAnnotations) checkTag(name, tag);
  for (const MemberInfo& m : info.members) {
    checkTag(m.name, m.tag);
    std::string prop = tagValue(m.tag, "prop");
    // A member marked "-" has no property settings to parse, but its tag has still been checked
    // for form.
    if (prop == "-") continue;
    accessType access = accessRead;
    emitType emit = emitTrue;
    // access and emit start afresh for each member and are dropped after the call, so nothing
    // parsed here is stored in info.
    parsePropParts(prop, access, emit);
  }
  return info;
}

}  // namespace detail

}  // namespace dbusutil
