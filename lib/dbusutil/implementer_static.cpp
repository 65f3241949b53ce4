#include "dbusutil/implementer_static.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "dbus1/base/fatal.h"
#include "dbus1/base/immortal.h"
#include "annotation.h"

namespace dbusutil {

namespace {

namespace is = dbus1::introspect;

std::string signatureOf(const TypeInfo& info, const std::string& what, const dbus1::Type* t) {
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
  if (!info.hasMethodsMember) return out;
  for (const auto& [name, tag] : info.methodAnnotations) out[name] = parseMethodAnnotation(tag);
  return out;
}

std::vector<is::Method> methodRecords(const TypeInfo& info, const std::map<std::string, methodAnnotation>& notes) {
  std::vector<const MethodInfo*> sorted;
  for (const MethodInfo& m : info.methods) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });

  static const dbus1::immortal<methodAnnotation> none;
  std::vector<is::Method> out;
  for (const MethodInfo* m : sorted) {
    auto it = notes.find(m->name);
    const methodAnnotation& note = it == notes.end() ? *none : it->second;
    is::Method rec{m->name, {}, {}};
    size_t k = 0;
    for (size_t i = 0; i < m->params.size(); ++i) {
      if (m->injected[i]) continue;
      if (k >= note.In.size()) dbus1::fatal(fmt::format("failed to get {}.{} in[{}] argument name", info.name, m->name, k));
      rec.Args.push_back({note.In[k], signatureOf(info, m->name, m->params[i]), "in"});
      ++k;
    }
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
  for (fieldPropStatic& p : props) st->props.emplace(p.name, std::move(p));
  st->introspectInterface.Methods = methodRecords(info, methodAnnotations(info));
  return st;
}

namespace detail {

TypeInfo finishTypeInfo(TypeInfo info) {
  std::set<std::string> seen;
  for (const MethodInfo& m : info.methods)
    if (!seen.insert(m.name).second) dbus1::fatal(fmt::format("{}: method {} described twice", info.name, m.name));
  seen.clear();
  for (const MemberInfo& m : info.members)
    if (!seen.insert(m.name).second) dbus1::fatal(fmt::format("{}: member {} described twice", info.name, m.name));
  return info;
}

}  // namespace detail

}  // namespace dbusutil
