// The C++ type the generated code uses for a D-Bus signature: one for every type, so no
// annotation is needed.
//
//   y b n q i u x t d    uint8_t bool int16_t uint16_t int32_t uint32_t int64_t uint64_t double (std::)
//   s o g                ::std::string ::dbus1::ObjectPath ::dbus1::Signature
//   h                    ::dbus1::UniqueFD (an owned descriptor)
//   v                    ::dbus1::Variant
//   ay                   ::std::vector<::std::uint8_t> (bytes)
//   aT                   ::std::vector<T>
//   a{KV}                ::std::map<K, V> (a{sv}: a map of variants)
//   (T...)               ::std::tuple<T...>
#pragma once

#include <string>

namespace codegen {

// The C++ type of one complete, valid signature.
std::string CppType(const std::string& sig);
// How a generated function takes a value of the type: by value for numbers, as a const
// reference otherwise.
std::string CppParam(const std::string& sig);

}  // namespace codegen
