// A value made once and never destroyed, for the library's shared constants (error values,
// the type registry, built-in interface descriptions). Reading threads nobody joins may
// still be at work while the process exits; a constant destroyed by exit() under them would
// be used after it was freed.
#pragma once

#include <new>
#include <utility>

namespace dbus1 {

template <typename T>
class immortal {
 public:
  template <typename... A>
  explicit immortal(A&&... args) {
    new (storage_) T(std::forward<A>(args)...);
  }
  immortal(const immortal&) = delete;
  immortal& operator=(const immortal&) = delete;
  // No destructor runs: the value stays valid until the process is gone.

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace dbus1
