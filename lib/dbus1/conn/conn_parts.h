// The connection's own parts: the names it answers to, its pending calls, its output.
// Only the connection's implementation (conn_impl.h) uses them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbus1/base/err.h"
#include "dbus1/conn/object.h"
#include "dbus1/wire/message.h"

namespace dbus1 {

class connImpl;

// The bus names this connection answers to.
class nameTracker {
 public:
  void acquireUniqueConnectionName(const std::string& name);
  void acquireName(const std::string& name);
  void loseName(const std::string& name);
  bool uniqueNameIsKnown();
  bool isKnownName(const std::string& name);
  // The unique name first (even when still empty), then the owned names.
  std::vector<std::string> listKnownNames();

 private:
  std::shared_mutex lck;
  std::string unique;
  std::set<std::string> names;
};

// Method calls sent and waiting for their reply, by serial. Completing a call never waits:
// a call whose queue is full is parked in it until the caller makes room (Chan::post).
class callTracker {
 public:
  // `cancellable`: the call may also end from outside (its context can be cancelled or
  // run out), not only by a reply read from the connection.
  void track(uint32_t serial, std::shared_ptr<Call> call, bool cancellable = false);
  // Completes the call the reply answers, if it is pending (taking the reply's body);
  // returns the reply serial.
  uint32_t handleReply(Message& msg);
  uint32_t handleDBusError(Message& msg);
  // Fails the call sent as `msg` with `err`, if there is an error and the call is pending.
  void handleSendError(const Message& msg, const Err& err);
  // Fails the call sent with `serial`, if it is pending.
  void fail(uint32_t serial, const Err& err);
  void finalizeAllWithError(const Err& err);
  bool pending(uint32_t serial);
  bool empty();
  // Some pending call may end from outside.
  bool anyCancellable() const { return cancellable.load() > 0; }

 private:
  struct Entry {
    std::shared_ptr<Call> call;
    bool cancellable = false;
  };
  std::shared_ptr<Call> take(uint32_t serial);

  std::map<uint32_t, Entry> calls;
  std::atomic<size_t> cancellable{0};  // pending calls tracked as cancellable
  std::shared_mutex lck;
};

// One whole message at a time onto the transport; nothing once closed.
class outputHandler {
 public:
  explicit outputHandler(connImpl& conn) : conn(conn) {}
  // Sends, or runs `ifClosed` (with the closed flag held shared) and returns no error.
  Err sendAndIfClosed(Message& msg, const std::function<void()>& ifClosed);
  // Sends only if that cannot wait: nobody else is sending and the socket has room now.
  // true when the message went out.
  bool trySend(Message& msg);
  void close();

 private:
  connImpl& conn;
  std::mutex sendLck;
  struct {
    bool isClosed = false;
    std::shared_mutex lck;
  } closed;
};

}  // namespace dbus1
