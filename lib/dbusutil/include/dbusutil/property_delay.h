// A delay of property-change signals, as Service::DelayEmitPropertyChanged hands it out.
#pragma once

#include <functional>
#include <utility>

#include "dbus1/base/err.h"

namespace dbusutil {

// While a delay is held, EmitPropertyChanged of its object queues the changes; ending the
// delay sends them as one PropertiesChanged and lets the next delay of that object begin.
// A delay that is not ended explicitly ends when it is destroyed (the error of that sending
// is dropped), so a forgotten one cannot block its object's delays for ever. An empty delay
// (the object was not exported) ends nothing.
class PropertyDelay {
 public:
  PropertyDelay() = default;
  explicit PropertyDelay(std::function<dbus1::Err()> stop) : stop_(std::move(stop)) {}
  PropertyDelay(PropertyDelay&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  PropertyDelay& operator=(PropertyDelay&& other) noexcept {
    if (this != &other) {
      (void)End();
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  PropertyDelay(const PropertyDelay&) = delete;
  PropertyDelay& operator=(const PropertyDelay&) = delete;
  ~PropertyDelay() { (void)End(); }

  // Whether a delay is held (not empty, not yet ended).
  explicit operator bool() const { return static_cast<bool>(stop_); }

  // Ends the delay: the error of sending the queued changes. Later calls do nothing.
  dbus1::Err End() {
    auto stop = std::exchange(stop_, nullptr);
    return stop ? stop() : dbus1::Err();
  }
  // The same as End, for callers that hold the delay as its stop function.
  dbus1::Err operator()() { return End(); }

 private:
  std::function<dbus1::Err()> stop_;
};

}  // namespace dbusutil
