// Building the records of one implementer: the interface's static description (once per
// interface name) and the object's live property table.
#include <fmt/format.h>

#include "dbus1/base/fatal.h"
#include "dbusutil/implementer_static.h"
#include "dbusutil/service.h"
#include "implementer_record.h"
#include "props.h"

namespace dbusutil {

using dbus1::Err;

namespace {

void buildLiveProps(implementer& impl, const implementerStatic& st) {
  const TypeInfo& info = *impl.info;
  Implementer& obj = *impl.core;
  std::shared_mutex* propsMu = nullptr;
  for (const MemberInfo& m : info.members) {
    if (m.name != "PropsMu" || !m.isPublic) continue;
    if (m.kind != MemberKind::Lock) dbus1::fatal(fmt::format("{}.PropsMu is not a reader-writer lock", info.name));
    propsMu = m.lock(obj);
  }

  std::string prevName;
  fieldProp* prevProp = nullptr;
  for (const MemberInfo& m : info.members) {
    if (prevProp && m.name == prevName + "Mu") {
      if (m.kind == MemberKind::Lock) prevProp->valueMu = m.lock(obj);
      prevName = m.name;
      prevProp = nullptr;
      continue;
    }
    prevName = m.name;
    prevProp = nullptr;
    auto it = st.props.find(m.name);
    if (it == st.props.end()) continue;
    auto fp = std::make_unique<fieldProp>();
    fp->member = &m;
    if (it->second.valueType == fieldPropValueNotProp) {
      if (m.kind != MemberKind::Value) continue;  // another type's member of that name
      fp->valueMu = propsMu;
    } else {
      if (!m.property) continue;
      fp->property = m.property(obj);
      if (!fp->property) continue;
    }
    if (m.declared) {
      // Guarded by the lock it was registered with, and by nothing else.
      fp->valueMu = m.guard ? m.guard(obj) : nullptr;
      impl.props.emplace(m.name, std::move(fp));
      continue;
    }
    prevProp = fp.get();
    impl.props.emplace(m.name, std::move(fp));
  }
}

}  // namespace

std::pair<std::shared_ptr<implementer>, Err> Service::newImplementer(Implementer* v, const std::string& iface,
                                                                         const dbus1::ObjectPath& path) {
  const TypeInfo* info = v ? v->GetTypeInfo() : nullptr;
  if (!info) return {nullptr, Err::plain("v is not a struct pointer")};
  // Its methods and members are reached through a cast to the described type.
  if (!info->isInstance || !info->isInstance(*v))
    return {nullptr, Err::plain(fmt::format("v is not of its described type {}", info->name))};
  auto impl = std::make_shared<implementer>();
  impl->core = v;
  impl->info = info;
  impl->path = path;

  std::shared_ptr<const implementerStatic> st;
  {
    std::unique_lock lk(mu_);
    auto& slot = implStaticMap_[iface];
    if (!slot) slot = newImplementerStatic(*info, *v, iface);
    else slot = withPropsOf(slot, *info, *v);
    st = slot;
  }
  buildLiveProps(*impl, *st);

  // Custom properties tell the framework about changes they make themselves.
  std::weak_ptr<implementer> weak = impl;
  for (auto& [name, fp] : impl->props) {
    if (!fp->property) continue;
    fp->property->SetNotifyChangedFunc([this, weak, name = name](const dbus1::Value& value) {
      if (auto rec = weak.lock()) propertyChanged(*this, *rec, name, value);
    });
  }
  return {impl, {}};
}

}  // namespace dbusutil
