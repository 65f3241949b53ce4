// Remote objects and the calls made on them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus1/base/deadline.h"
#include "dbus1/base/err.h"
#include "dbus1/sync/chan.h"
#include "dbus1/sync/context.h"
#include "dbus1/wire/bridge.h"
#include "dbus1/wire/store.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

class Conn;
struct Call;
using CallQueue = Chan<std::shared_ptr<Call>>;

// One method call that was sent; completed once, through its Done queue. A completed call
// waits in its queue until it is taken, so take every call you start: a call left in its
// own queue keeps itself (and the queue) alive.
struct Call {
  std::string Destination;
  ObjectPath Path;
  std::string Method;
  Value::List Args;  // the body that was sent
  CallQueue Done;    // none for messages that expect no reply
  dbus1::Err Err;    // set when the call failed
  Value::List Body;  // the reply body when it succeeded
  FDSetPtr FDs;      // the descriptors the reply body names, open while the call is held
  dbus1::Context ctx;
  CancelFunc ctxCanceler;
  uint32_t Serial = 0;  // the serial it was sent with (0: not sent)

  // The call's error, or the reply body stored into the destinations.
  template <class... D>
  dbus1::Err Store(D&... dests) const {
    if (Err) return Err;
    return dbus1::Store(Body, dests...);
  }
  // The call's context, or the background context.
  dbus1::Context Context() const { return ctx ? ctx : dbus1::Context::Background(); }
  void ContextCancel() const {
    if (ctxCanceler) ctxCanceler();
  }
};

// One condition of a match rule.
struct MatchOption {
  std::string key;
  std::string value;
};
inline MatchOption WithMatchOption(std::string key, std::string value) { return {std::move(key), std::move(value)}; }

// The arguments of a call, each by its own type: Args(int32_t(1), std::string("x")).
template <class... A>
Value::List Args(const A&... args) {
  return Value::List{toValue(args)...};
}

// The operations of a remote object.
class BusObject {
 public:
  virtual ~BusObject() = default;
  virtual std::shared_ptr<dbus1::Call> AddMatchSignal(const std::string& iface, const std::string& member,
                                               const std::vector<MatchOption>& options = {}) = 0;
  virtual std::shared_ptr<dbus1::Call> Call(std::string_view method, uint8_t flags, Value::List args = {}) = 0;
  virtual std::shared_ptr<dbus1::Call> CallWithContext(const Context& ctx, std::string_view method, uint8_t flags,
                                                       Value::List args = {}) = 0;
  virtual const std::string& Destination() const = 0;
  [[nodiscard]] virtual std::pair<Variant, Err> GetProperty(std::string_view name) = 0;
  virtual std::shared_ptr<dbus1::Call> Go(std::string_view method, uint8_t flags, CallQueue ch,
                                          Value::List args = {}) = 0;
  virtual std::shared_ptr<dbus1::Call> GoWithContext(const Context& ctx, std::string_view method, uint8_t flags,
                                                     CallQueue ch, Value::List args = {}) = 0;
  virtual const ObjectPath& Path() const = 0;
  virtual std::shared_ptr<dbus1::Call> RemoveMatchSignal(const std::string& iface, const std::string& member,
                                                         const std::vector<MatchOption>& options = {}) = 0;
};

// An object of another peer: connection, destination and path. Immutable.
class Object : public BusObject {
 public:
  Object(std::shared_ptr<Conn> conn, std::string dest, ObjectPath path)
      : keep_(std::move(conn)), conn_(keep_.get()), dest_(std::move(dest)), path_(std::move(path)) {}
  // An object that does not keep its connection alive (the connection's own bus object).
  Object(Conn* conn, std::string dest, ObjectPath path) : conn_(conn), dest_(std::move(dest)), path_(std::move(path)) {}

  std::shared_ptr<dbus1::Call> AddMatchSignal(const std::string& iface, const std::string& member,
                                              const std::vector<MatchOption>& options = {}) override;
  std::shared_ptr<dbus1::Call> Call(std::string_view method, uint8_t flags, Value::List args = {}) override;
  std::shared_ptr<dbus1::Call> CallWithContext(const Context& ctx, std::string_view method, uint8_t flags,
                                               Value::List args = {}) override;
  const std::string& Destination() const override { return dest_; }
  [[nodiscard]] std::pair<Variant, dbus1::Err> GetProperty(std::string_view name) override;
  std::shared_ptr<dbus1::Call> Go(std::string_view method, uint8_t flags, CallQueue ch, Value::List args = {}) override;
  std::shared_ptr<dbus1::Call> GoWithContext(const Context& ctx, std::string_view method, uint8_t flags, CallQueue ch,
                                             Value::List args = {}) override;
  const ObjectPath& Path() const override { return path_; }
  std::shared_ptr<dbus1::Call> RemoveMatchSignal(const std::string& iface, const std::string& member,
                                                 const std::vector<MatchOption>& options = {}) override;

  // Bounded forms: the reply is waited for until `deadline` (Conn::AwaitUntil): past it the
  // call has failed with a TimeoutError. No timer thread is involved.
  std::shared_ptr<dbus1::Call> CallUntil(Deadline deadline, std::string_view method, uint8_t flags,
                                         Value::List args = {});
  [[nodiscard]] std::pair<Variant, dbus1::Err> GetProperty(std::string_view name, Deadline deadline);

 private:
  // Builds, registers and sends a call. Unless the caller will read for it
  // (`callerReads`), the connection is asked to read until it is answered.
  std::shared_ptr<dbus1::Call> createCall(const Context& ctx, std::string_view method, uint8_t flags, CallQueue ch,
                                          Value::List args, bool callerReads = false);

  std::shared_ptr<Conn> keep_;
  Conn* conn_;
  std::string dest_;
  ObjectPath path_;
};

// The match rule text: type='signal',interface='I',member='M' and the options, as given.
std::string matchRule(const std::string& iface, const std::string& member, const std::vector<MatchOption>& options);

}  // namespace dbus1
