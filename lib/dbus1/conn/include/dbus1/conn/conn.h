// A connection to a message bus (or to any D-Bus server).
//
// A Conn owns its transport. After authentication one thread at a time reads: replies and
// errors complete the pending calls (never waiting for room in a full queue), signals go
// to the signal handler, and a method call goes to the handler on the thread that read it,
// while a standby thread takes over reading should the call take long (reader_pool.h); a
// call that has already waited behind others goes to another thread: calls run
// concurrently, and no call waits long for a slow one (docs/architecture.md, "The reading
// model").
//
// A connection that only makes calls (nothing exported, no signal subscriber, no handler
// of its own, no eavesdropping, no bus name asked for) lends its socket to the threads
// waiting in Object::Call and Await: a caller reads (and routes) everything until its own
// reply comes, so the reply wakes it directly rather than through the reading thread. The
// reading thread takes the socket back once no caller has begun reading for kLendTick,
// whenever a call is sent that no caller reads for, and when a caller leaves with calls of
// others pending. Anything that makes messages wanted at any time (wantMessages) has the
// reading thread keep the socket.
//
// Conns are shared: they are made and handed out as std::shared_ptr<Conn>. Conn is the
// interface; its state is the library's own and not part of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbus1/base/deadline.h"
#include "dbus1/base/err.h"
#include "dbus1/conn/bus_names.h"
#include "dbus1/conn/handles.h"
#include "dbus1/conn/match.h"
#include "dbus1/conn/object.h"
#include "dbus1/conn/serial.h"
#include "dbus1/conn/subscription.h"
#include "dbus1/export/export.h"
#include "dbus1/export/handler.h"
#include "dbus1/sync/chan.h"
#include "dbus1/sync/context.h"
#include "dbus1/sync/oneshot.h"
#include "dbus1/transport/auth.h"
#include "dbus1/transport/transport.h"
#include "dbus1/wire/bus_error.h"
#include "dbus1/wire/message.h"
#include "dbus1/wire/name_types.h"

namespace dbus1 {

class Conn;
using ConnPtr = std::shared_ptr<Conn>;
struct ConnectOptions;  // connect.h
using SignalQueue = Chan<Signal>;
using MessageQueue = Chan<Message>;

// An option applied to a new connection; it may fail.
using ConnOption = std::function<Err(Conn&)>;
ConnOption WithHandler(std::shared_ptr<Handler> handler);
ConnOption WithSignalHandler(std::shared_ptr<SignalHandler> handler);
ConnOption WithSerialGenerator(std::shared_ptr<SerialGenerator> gen);

// A step the connection's state does not allow now: "dbus: <what>" (a second Auth, say).
// Tested with err.as<ConnStateError>().
class ConnStateError : public ErrorInfo {
 public:
  explicit ConnStateError(std::string what) : what(std::move(what)) {}
  std::string message() const override { return "dbus: " + what; }
  std::string what;
};

// One-step connections (System, Session, At): connect.h. The steps one at a time follow.

// The shared, authenticated connection to the system bus, made once per process.
[[nodiscard]] std::pair<ConnPtr, Err> SystemBus();
// A new, unauthenticated connection to the system bus address.
[[nodiscard]] std::pair<ConnPtr, Err> SystemBusPrivate(std::vector<ConnOption> options = {});
// A new, unauthenticated connection to an address.
[[nodiscard]] std::pair<ConnPtr, Err> Dial(std::string_view address, std::vector<ConnOption> options = {});
// Dial, connecting by `deadline` (a TimeoutError "dbus: connect timed out" past it).
[[nodiscard]] std::pair<ConnPtr, Err> DialUntil(std::string_view address, Deadline deadline,
                                                std::vector<ConnOption> options = {});
// A connection to the bus at `address`, authenticated (with `methods`, null: the defaults)
// and greeted, every step by `deadline`; the waits are polls and queue waits, never the
// timer thread. On failure the connection is closed and its threads joined (CloseAndJoin),
// and the error of the step that failed is returned (a TimeoutError for the deadline).
[[nodiscard]] std::pair<ConnPtr, Err> ConnectUntil(std::string_view address, Deadline deadline,
                                                   const AuthList* methods = nullptr,
                                                   std::vector<ConnOption> options = {});
[[nodiscard]] std::pair<ConnPtr, Err> newConn(transportPtr t, std::vector<ConnOption> options = {});

// A connection to a bus or a peer: made ready by System, Session or At (connect.h), shared
// as a ConnPtr. Calls go through its objects (Object, or iface::Proxy); signals come
// through Subscribe; names, exports and subscriptions are handles that give themselves
// back. Every function may be called on any thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Authenticates with `methods` (null: DefaultAuthList, auth.h) and starts the reader.
  // Every read and write of the exchange is bounded by `deadline`. Runs once: a second
  // Auth (after a success or a failure) is a ConnStateError and touches nothing.
  virtual Err Auth(const AuthList* methods = nullptr, Deadline deadline = kNoDeadline) = 0;
  // Says Hello to the bus and learns the unique name; the reply is waited for until
  // `deadline` (a TimeoutError past it).
  virtual Err Hello(Deadline deadline = kNoDeadline) = 0;
  // Refuses further output, terminates the handlers, closes the eavesdrop queue and the
  // transport. Pending calls then fail with the reader's read error. Returns once reading
  // has ended, which takes no longer than a standby's tick or two whatever the threads of
  // the connection are doing (handlers still running, full completion queues, a caller
  // reading for itself); handlers still running may finish, and their replies are dropped.
  virtual Err Close() = 0;
  // Close, then waits until every thread the connection started has ended (the reading
  // thread, standby threads, threads still answering calls): for an owner that must leave
  // no thread behind when it returns, such as a module loaded into another program. On one
  // of the connection's own threads it only closes.
  virtual Err CloseAndJoin() = 0;

  // Fires when reading has ended: after Close, or when the connection was lost (the peer
  // went away, a read failed, the stream could not be followed). Only a connection whose
  // reader was started (Auth) fires it.
  virtual const OneShot& Ended() const = 0;
  // Why reading ended, once Ended has fired: none after a Close of our own, else the error
  // that ended it.
  virtual Err EndReason() = 0;

  // The bus itself (org.freedesktop.DBus at /org/freedesktop/DBus), and another peer's
  // object: calls go through these (object.h).
  virtual dbus1::Object BusObject() = 0;
  virtual dbus1::Object Object(std::string dest, ObjectPath path) = 0;
  // The unique name first (empty before Hello), then the names the bus says it owns.
  virtual std::vector<std::string> Names() = 0;
  // Whether descriptors may be passed (agreed while authenticating).
  virtual bool SupportsUnixFDs() const = 0;

  // ---- signals ---------------------------------------------------------------------------
  // Subscribes `queue` to the signals that meet `rule` (match.h, subscription.h): adds the
  // rule to the bus and, for a rule naming a sender other than the bus, a rule for that
  // name's NameOwnerChanged and asks who owns the name; each answer is waited for until
  // `deadline` (a TimeoutError past it, the subscription undone). Needs a bus connection
  // that has said Hello. A signal that no subscription's rule meets reaches no
  // subscription's queue, unicast signals included.
  [[nodiscard]] virtual std::pair<Subscription, Err> Subscribe(const MatchRule& rule, const SignalQueue& queue,
                                                               Deadline deadline = kNoDeadline) = 0;

  // The CATCH-ALL: every signal the connection receives goes to `ch` as well, from any
  // sender, unchecked (only with the default signal handler). For monitors and
  // peer-to-peer connections; a client that believes what a signal says uses Subscribe.
  // A ConnStateError with a signal handler of the program's own, ErrClosed once closed.
  [[nodiscard]] virtual Err Signal(const SignalQueue& ch) = 0;
  virtual void RemoveSignal(const SignalQueue& ch) = 0;
  // While set, every received message goes to `ch` (dropped when it is full) and nothing
  // is routed. A default (empty) queue clears it.
  virtual void Eavesdrop(const MessageQueue& ch) = 0;

  // Sends a message with a new serial (written into `msg`). A method call expecting a
  // reply completes through `ch` (a new queue of capacity 5 when none is given); any
  // other message gives a completed Call whose Err is the send's error (ErrClosed, a
  // message that may not leave the process, a failed write).
  virtual std::shared_ptr<Call> Send(Message& msg, CallQueue ch = {}) = 0;
  virtual std::shared_ptr<Call> SendWithContext(const Context& ctx, Message& msg, CallQueue ch = {}) = 0;
  // The next call completed into `done` (calls of this connection, from Go or Send), or
  // null once `done` is closed and empty. Like Object::Call, the waiting thread reads for
  // itself while the connection lends its socket: a pipelining caller (Go, Await, Go,
  // ...) then runs on its own thread alone, with no reading thread to wake it. The socket
  // stays lent to it between one Await and the next; its calls wait for a reading thread
  // only if it stops awaiting them (for about two kLendTick). A waiting thread reads for
  // itself only while no pending call of the connection can end from outside (a
  // cancellable context): such an end would otherwise wait for the next message.
  virtual std::shared_ptr<Call> Await(const CallQueue& done) = 0;
  // Waits for `call` (sent by this connection, its Done queue its own) until `deadline`:
  // the completed call, or, past the deadline, the call failed with a TimeoutError naming
  // its method (taken off the pending calls: a late reply is dropped). Waits on the queue
  // only (SelectUntil), never with the timer thread.
  virtual std::shared_ptr<Call> AwaitUntil(const std::shared_ptr<Call>& call, Deadline deadline) = 0;

  // Asks the bus for a name (flags: RequestNameFlags) and gives one back. A failed call
  // or an unreadable reply gives that error and the reply value 0.
  [[nodiscard]] virtual std::pair<RequestNameReply, Err> RequestName(const std::string& name, uint32_t flags) = 0;
  [[nodiscard]] virtual std::pair<ReleaseNameReply, Err> ReleaseName(const std::string& name) = 0;
  // Asks the bus for `name` (flags: RequestNameFlags; by default not queued) and holds it
  // while the handle lives (handles.h). The answer is waited for until `deadline`. A name
  // owned by another connection (not queued) or by this one already is a NameTakenError.
  [[nodiscard]] virtual std::pair<OwnedName, Err> OwnName(const BusName& name, uint32_t flags = NameFlagDoNotQueue,
                                                          Deadline deadline = kNoDeadline) = 0;

  // ---- exporting (export.h) -------------------------------------------------------------
  // Exports the exportable methods of `v` (a pointer, a shared_ptr or nullptr) as interface
  // `iface` at `path`, replacing an earlier export of that interface there. A null `v`
  // removes the interface (and the path with its last interface). A method keeps its own
  // name unless `mapping` renames it. The Subtree forms also answer for the paths below
  // that have no object of their own.
  template <ObjectRef V>
  Err Export(const V& v, const ObjectPath& path, const std::string& iface) {
    return exportMethods(objectMethods(v, {}), path, iface, false);
  }
  template <ObjectRef V>
  Err ExportWithMap(const V& v, const NameMap& mapping, const ObjectPath& path, const std::string& iface) {
    return exportMethods(objectMethods(v, mapping), path, iface, false);
  }
  template <ObjectRef V>
  Err ExportSubtree(const V& v, const ObjectPath& path, const std::string& iface) {
    return exportMethods(objectMethods(v, {}), path, iface, true);
  }
  template <ObjectRef V>
  Err ExportSubtreeWithMap(const V& v, const NameMap& mapping, const ObjectPath& path, const std::string& iface) {
    return exportMethods(objectMethods(v, mapping), path, iface, true);
  }
  // Export, held by the handle: the interface is removed from the path when the handle
  // goes (whatever is exported under that interface and path then).
  template <ObjectRef V>
  [[nodiscard]] std::pair<ExportHandle, Err> ExportScoped(const V& v, const ObjectPath& path,
                                                          const InterfaceName& iface) {
    return scoped(exportMethods(objectMethods(v, {}), path, iface.String(), false), path, iface);
  }
  [[nodiscard]] virtual std::pair<ExportHandle, Err> ExportScoped(const MethodTable& methods, const ObjectPath& path,
                                                                  const InterfaceName& iface) = 0;
  // Exports every entry of the table that holds an exportable function, under its key.
  virtual Err ExportMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface) = 0;
  virtual Err ExportSubtreeMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface) = 0;

  // Sends the signal `name` (interface "." member) from `path` with `values` as its body.
  // Fails with ErrClosed once the connection is closed, and with the send's error: a
  // signal that may not leave the process (Checks::Outgoing, message.h) is not sent.
  virtual Err Emit(const ObjectPath& path, const std::string& name, const Value::List& values = {}) = 0;

  // Answers a method call received as a message (through Eavesdrop, say): a reply with
  // `values`, or an error reply for `err` (a bus error keeps its name and body, any other
  // error goes out as org.freedesktop.DBus.Error.Failed with its text: BusErrorOf,
  // bus_error.h). Nothing is sent, and no error returned, for a call that asked for no
  // reply. The error is the send's: ErrClosed once the connection is closed (nothing
  // sent), the outgoing check's for a reply that may not leave the process (the caller is
  // then answered with Failed saying why), or the write's.
  [[nodiscard]] virtual Err Reply(const Message& call, const Value::List& values = {}) = 0;
  [[nodiscard]] virtual Err ReplyError(const Message& call, const Err& err) = 0;

  // The server's GUID, learnt while authenticating (32 hex digits).
  virtual const std::string& ServerID() const = 0;

 protected:
  Conn() = default;  // every connection is made by newConn

 private:
  // The handle of an export that `err` says was made.
  [[nodiscard]] virtual std::pair<ExportHandle, Err> scoped(Err err, const ObjectPath& path, const InterfaceName& iface) = 0;
  // Where every export form ends; no methods (nullopt) removes the interface.
  virtual Err exportMethods(std::optional<MethodMap> methods, const ObjectPath& path, const std::string& iface,
                            bool subtree) = 0;
};

}  // namespace dbus1
