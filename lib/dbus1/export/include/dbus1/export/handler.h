// What a connection hands incoming method calls and signals to.
//
// Incoming method calls are resolved through three lookups: the Handler finds the object
// for a path, the object (ServerObject) finds an interface by name, the interface finds a
// Method by member name. Signals go to the SignalHandler. Either handler may also be a
// Terminator, which the connection calls when it closes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "dbus1/base/err.h"
#include "dbus1/wire/fd.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/value.h"

namespace dbus1 {

class Conn;

// One callable exported method.
class Method {
 public:
  virtual ~Method() = default;
  virtual size_t NumArguments() const = 0;
  // A default value of the i-th parameter's type: it tells the dispatcher that type.
  virtual Value ArgumentValue(size_t i) const = 0;
  // The reply values and the method's error (none on success). Descriptors that the
  // method's results owned (a UniqueFD, a list of them) are closed by the time it returns:
  // the connection answers a call with Answer, which keeps them.
  [[nodiscard]] virtual std::pair<Value::List, Err> Call(const Value::List& args) = 0;
  // What the connection sends for a call: the reply values and the descriptors they name
  // that the method's results owned, which the reply holds until it has been sent and then
  // closes. By default Call's values, holding none (descriptors they name stay the method's).
  struct Results {
    Value::List values;
    FDSetPtr fds;
  };
  [[nodiscard]] virtual std::pair<Results, Err> Answer(const Value::List& args) {
    auto [values, err] = Call(args);
    return {{std::move(values), nullptr}, std::move(err)};
  }
  virtual size_t NumReturns() const = 0;
  virtual Value ReturnValue(size_t i) const = 0;
};

// A Method that decodes its own arguments.
class ArgumentDecoder {
 public:
  virtual ~ArgumentDecoder() = default;
  [[nodiscard]] virtual std::pair<Value::List, Err> DecodeArguments(Conn& conn, const std::string& sender, const Message& msg,
                                                      const Value::List& body) = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::pair<std::shared_ptr<Method>, bool> LookupMethod(const std::string& name) = 0;
};

class ServerObject {
 public:
  virtual ~ServerObject() = default;
  // An empty name gives an interface that searches every interface of the object.
  virtual std::pair<std::shared_ptr<Interface>, bool> LookupInterface(const std::string& name) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::pair<std::shared_ptr<ServerObject>, bool> LookupObject(const ObjectPath& path) = 0;
};

// A received signal.
struct Signal {
  std::string Sender;  // empty when the message had none
  ObjectPath Path;
  std::string Name;  // interface "." member
  Value::List Body;
  FDSetPtr FDs;  // the descriptors the body names, open while the signal is held
  uint32_t Serial = 0;  // the message's serial: its sender's order (the bus keeps it)
};

class SignalHandler {
 public:
  virtual ~SignalHandler() = default;
  // Called on a thread of the connection, like a method handler: it may wait, or call out
  // on the same connection, while another thread reads on. Signals that come while one is
  // being handled may be delivered at the same time, on other threads. (The default
  // handler only fills queues, and runs on the reading thread.)
  virtual void DeliverSignal(const std::string& iface, const std::string& name, const Signal& signal) = 0;
};

class Terminator {
 public:
  virtual ~Terminator() = default;
  virtual void Terminate() = 0;
};

}  // namespace dbus1
