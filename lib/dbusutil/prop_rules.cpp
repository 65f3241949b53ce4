/*
 * Derives the property rules of an implementer from the description of its members: access, emit
 * rule, bus type and signature. newStaticProps walks the members in order, isPropertyMember
 * filters them, and parsePropParts reads each remaining member's prop tag. propTag goes the other
 * way and writes such a tag from typed rules. A bad tag or a member without a usable bus type is
 * reported through dbus1::fatal, not as an error to the caller.
 */
#include "dbusutil/prop_rules.h"

#include <fmt/format.h>

#include "annotation.h"
#include "dbus1/base/fatal.h"
#include "dbus1/wire/quote.h"
#include "dbus1/wire/signature.h"

namespace dbusutil {

std::string accessTypeString(int a) {
  switch (a) {
    case accessRead: return "read";
    case accessWrite: return "write";
    case accessReadWrite: return "readwrite";
    default: return fmt::format("invalid({})", a);
  }
}

std::string emitTypeString(int e) {
  switch (e) {
    case emitFalse: return "false";
    case emitTrue: return "true";
    case emitInvalidates: return "invalidates";
    default: return fmt::format("invalid({})", e);
  }
}

// Only a part that is present overwrites its output, so access and emit must come in holding their
// defaults: "emit:false" leaves access as it was. If a part is repeated, the last one wins.
void parsePropParts(std::string_view prop, accessType& access, emitType& emit) {
  while (true) {
    size_t comma = prop.find(',');
    std::string_view part = prop.substr(0, comma);
    size_t first = part.find_first_not_of(' ');
    // Spaces are trimmed around the whole part but not after its colon: " access:rw " is accepted,
    // "access: rw" is an invalid access.
    part = first == std::string_view::npos ? std::string_view() : part.substr(first, part.find_last_not_of(' ') - first + 1);
    if (part.empty()) {
      // an empty part (a trailing comma) says nothing
    } else if (part.starts_with("access:")) {
      std::string_view v = part.substr(7);
      if (v == "r" || v == "read") access = accessRead;
      else if (v == "w" || v == "write") access = accessWrite;
      else if (v == "rw" || v == "readwrite") access = accessReadWrite;
      else dbus1::fatal(fmt::format("invalid access {}", dbus1::quote(v)));
    } else if (part.starts_with("emit:")) {
      std::string_view v = part.substr(5);
      if (v == "true") emit = emitTrue;
      else if (v == "false") emit = emitFalse;
      else if (v == "invalidates") emit = emitInvalidates;
      else dbus1::fatal(fmt::format("invalid emit {}", dbus1::quote(v)));
    } else {
      // A misspelt part would otherwise leave the property read-only without a word.
      dbus1::fatal(fmt::format("invalid prop part {}", dbus1::quote(part)));
    }
    if (comma == std::string_view::npos) break;
    prop.remove_prefix(comma + 1);
  }
}

namespace detail {

// Read and True are the fallbacks, so a value outside the named rules comes out as "r" or "true".
std::string propTag(const PropertyRules& rules) {
  const char* access = rules.access == Access::ReadWrite ? "rw" : rules.access == Access::Write ? "w" : "r";
  const char* emit = rules.emit == EmitRule::False ? "false" : rules.emit == EmitRule::Invalidates ? "invalidates" : "true";
  return fmt::format("prop:\"access:{},emit:{}\"", access, emit);
}

}  // namespace detail

// A declared member counts whatever its name or tag. For the others the name before matters: right
// after Level, a member LevelMu is taken for its lock and skipped, while elsewhere in the list it
// would count as a property.
bool isPropertyMember(const MemberInfo& m, const std::string& prevName) {
  if (m.declared) return true;
  if (!m.isPublic || m.name == "PropsMu") return false;
  if (tagValue(m.tag, "prop") == "-") return false;
  return m.name != prevName + "Mu";
}

std::vector<fieldPropStatic> newStaticProps(const TypeInfo& info, Implementer& obj) {
  std::vector<fieldPropStatic> out;
  std::string prev;
  for (const MemberInfo& m : info.members) {
    std::string prevName = prev;
    // Updated before the filter, so a skipped member still serves as the predecessor of the next
    // one.
    prev = m.name;
    if (!isPropertyMember(m, prevName)) continue;
    fieldPropStatic p;
    p.name = m.name;
    parsePropParts(tagValue(m.tag, "prop"), p.access, p.emit);
    switch (m.kind) {
      case MemberKind::PropertyValue:
      case MemberKind::PropertyAddress: {
        Property* prop = m.property(obj);
        if (!prop) continue;  // an unset reference: nothing to read the type from
        p.valueType = m.kind == MemberKind::PropertyValue ? fieldPropValueImplProp : fieldPropValuePtrImplProp;
        p.rType = prop->GetType();
        if (m.declared && m.type && p.rType && p.rType->signature() != m.type->signature())
          dbus1::fatal(fmt::format("{}.{}: declared of type {} but its property has type {}", info.name, m.name,
                                   m.type->signature(), p.rType->signature()));
        break;
      }
      case MemberKind::Value:
        p.rType = m.type;
        break;
      case MemberKind::Lock:
      case MemberKind::Other:
        dbus1::fatal(fmt::format("{}.{}: a property member without a bus type", info.name, m.name));
    }
    if (!p.rType || p.rType->invalid())
      dbus1::fatal(fmt::format("{}.{}: property type {} has no bus signature", info.name, m.name,
                               p.rType ? p.rType->name() : std::string("(none)")));
    p.signature = p.rType->signature();
    // Looks anywhere in the signature, so a nested struct such as a(si) counts too. propSet uses
    // this to convert the incoming value to the declared type first.
    p.hasStruct = p.signature.find('(') != std::string::npos;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace dbusutil
