// Which data members are properties, and their access and emit rules.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dbus1/wire/type.h"
#include "dbusutil/describe.h"

namespace dbusutil {

enum accessType { accessRead = 1, accessWrite = 2, accessReadWrite = 3 };
enum emitType { emitFalse = 0, emitTrue = 1, emitInvalidates = 2 };
// "read", "write", "readwrite"; anything else "invalid(%d)".
std::string accessTypeString(int a);
// "false", "true", "invalidates"; anything else "invalid(%d)".
std::string emitTypeString(int e);

enum fieldPropValueType {
  fieldPropValueNotProp = 0,      // a plain member
  fieldPropValueImplProp = 1,     // the member's value is a Property
  fieldPropValuePtrImplProp = 2,  // the member's address is a Property
};

// A property's rules, the same for every object of one interface name.
struct fieldPropStatic {
  std::string name;
  const dbus1::Type* rType = nullptr;  // the value's type
  fieldPropValueType valueType = fieldPropValueNotProp;
  std::string signature;
  bool hasStruct = false;  // the signature holds a structure
  emitType emit = emitTrue;
  accessType access = accessRead;
};

// The parts of a prop:"..." value, separated by "," (blanks around a part and empty parts
// ignored): access:r|read|w|write|rw|readwrite and emit:true|false|invalidates, later parts
// overriding earlier ones. Other values of access or emit end the program with
// "invalid access %q" or "invalid emit %q", a part of any other form with
// "invalid prop part %q".
void parsePropParts(std::string_view prop, accessType& access, emitType& emit);

// Whether `m` is a property: public, not PropsMu, prop value not "-", and not named like
// the member before it (`prevName`) followed by "Mu".
bool isPropertyMember(const MemberInfo& m, const std::string& prevName);

// The property rules of a type, from the members of `obj` (whose description is `info`),
// in declaration order.
std::vector<fieldPropStatic> newStaticProps(const TypeInfo& info, Implementer& obj);

}  // namespace dbusutil
