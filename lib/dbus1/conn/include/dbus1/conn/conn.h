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
// Conns are shared: they are made and handed out as std::shared_ptr<Conn>.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbus1/base/deadline.h"
#include "dbus1/base/err.h"
#include "dbus1/conn/bus_names.h"
#include "dbus1/conn/detail/conn_parts.h"
#include "dbus1/conn/detail/reader_pool.h"
#include "dbus1/conn/detail/signal_routes.h"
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
#include "dbus1/sync/thread_group.h"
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

class Conn : public std::enable_shared_from_this<Conn> {
  struct Key {};  // only newConn makes connections

 public:
  Conn(Key, transportPtr t);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Authenticates with `methods` (null: DefaultAuthList, auth.h) and starts the reader.
  // Every read and write of the exchange is bounded by `deadline`. Runs once: a second
  // Auth (after a success or a failure) is a ConnStateError and touches nothing.
  Err Auth(const AuthList* methods = nullptr, Deadline deadline = kNoDeadline);
  // Says Hello to the bus and learns the unique name; the reply is waited for until
  // `deadline` (a TimeoutError past it).
  Err Hello(Deadline deadline = kNoDeadline);
  // Refuses further output, terminates the handlers, closes the eavesdrop queue and the
  // transport. Pending calls then fail with the reader's read error. Returns once reading
  // has ended, which takes no longer than a standby's tick or two whatever the threads of
  // the connection are doing (handlers still running, full completion queues, a caller
  // reading for itself); handlers still running may finish, and their replies are dropped.
  Err Close();
  // Close, then waits until every thread the connection started has ended (the reading
  // thread, standby threads, threads still answering calls): for an owner that must leave
  // no thread behind when it returns, such as a module loaded into another program. On one
  // of the connection's own threads it only closes.
  Err CloseAndJoin();

  // Fires when reading has ended: after Close, or when the connection was lost (the peer
  // went away, a read failed, the stream could not be followed). Only a connection whose
  // reader was started (Auth) fires it.
  const OneShot& Ended() const { return readerDone; }
  // Why reading ended, once Ended has fired: none after a Close of our own, else the error
  // that ended it.
  Err EndReason();

  dbus1::Object BusObject();
  dbus1::Object Object(std::string dest, ObjectPath path);
  std::vector<std::string> Names();
  bool SupportsUnixFDs() const { return unixFD; }

  // ---- signals ---------------------------------------------------------------------------
  // Subscribes `queue` to the signals that meet `rule` (match.h, subscription.h): adds the
  // rule to the bus and, for a rule naming a sender other than the bus, a rule for that
  // name's NameOwnerChanged and asks who owns the name; each answer is waited for until
  // `deadline` (a TimeoutError past it, the subscription undone). Needs a bus connection
  // that has said Hello. A signal that no subscription's rule meets reaches no
  // subscription's queue, unicast signals included.
  [[nodiscard]] std::pair<Subscription, Err> Subscribe(const MatchRule& rule, const SignalQueue& queue,
                                                       Deadline deadline = kNoDeadline);

  // The CATCH-ALL: every signal the connection receives goes to `ch` as well, from any
  // sender, unchecked (only with the default signal handler). For monitors and
  // peer-to-peer connections; a client that believes what a signal says uses Subscribe.
  // A ConnStateError with a signal handler of the program's own, ErrClosed once closed.
  [[nodiscard]] Err Signal(const SignalQueue& ch);
  void RemoveSignal(const SignalQueue& ch);
  // While set, every received message goes to `ch` (dropped when it is full) and nothing
  // is routed. A default (empty) queue clears it.
  void Eavesdrop(const MessageQueue& ch);

  // Sends a message with a new serial (written into `msg`). A method call expecting a
  // reply completes through `ch` (a new queue of capacity 5 when none is given); any
  // other message gives a completed Call whose Err is the send's error (ErrClosed, a
  // message that may not leave the process, a failed write).
  std::shared_ptr<Call> Send(Message& msg, CallQueue ch = {});
  std::shared_ptr<Call> SendWithContext(const Context& ctx, Message& msg, CallQueue ch = {});
  // The next call completed into `done` (calls of this connection, from Go or Send), or
  // null once `done` is closed and empty. Like Object::Call, the waiting thread reads for
  // itself while the connection lends its socket: a pipelining caller (Go, Await, Go,
  // ...) then runs on its own thread alone, with no reading thread to wake it. The socket
  // stays lent to it between one Await and the next; its calls wait for a reading thread
  // only if it stops awaiting them (for about two kLendTick). A waiting thread reads for
  // itself only while no pending call of the connection can end from outside (a
  // cancellable context): such an end would otherwise wait for the next message.
  std::shared_ptr<Call> Await(const CallQueue& done);
  // Waits for `call` (sent by this connection, its Done queue its own) until `deadline`:
  // the completed call, or, past the deadline, the call failed with a TimeoutError naming
  // its method (taken off the pending calls: a late reply is dropped). Waits on the queue
  // only (SelectUntil), never with the timer thread.
  std::shared_ptr<Call> AwaitUntil(const std::shared_ptr<Call>& call, Deadline deadline);

  // Asks the bus for a name (flags: RequestNameFlags) and gives one back. A failed call
  // or an unreadable reply gives that error and the reply value 0.
  [[nodiscard]] std::pair<RequestNameReply, Err> RequestName(const std::string& name, uint32_t flags);
  [[nodiscard]] std::pair<ReleaseNameReply, Err> ReleaseName(const std::string& name);
  // Asks the bus for `name` (flags: RequestNameFlags; by default not queued) and holds it
  // while the handle lives (handles.h). The answer is waited for until `deadline`. A name
  // owned by another connection (not queued) or by this one already is a NameTakenError.
  [[nodiscard]] std::pair<OwnedName, Err> OwnName(const BusName& name, uint32_t flags = NameFlagDoNotQueue,
                                                  Deadline deadline = kNoDeadline);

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
  [[nodiscard]] std::pair<ExportHandle, Err> ExportScoped(const MethodTable& methods, const ObjectPath& path,
                                                          const InterfaceName& iface);
  // Exports every entry of the table that holds an exportable function, under its key.
  Err ExportMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface);
  Err ExportSubtreeMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface);

  // Sends the signal `name` (interface "." member) from `path` with `values` as its body.
  // Fails with ErrClosed once the connection is closed, and with the send's error: a
  // signal that may not leave the process (Checks::Outgoing, message.h) is not sent.
  Err Emit(const ObjectPath& path, const std::string& name, const Value::List& values = {});

  // Answers a method call received as a message (through Eavesdrop, say): a reply with
  // `values`, or an error reply for `err` (a bus error keeps its name and body, any other
  // error goes out as org.freedesktop.DBus.Error.Failed with its text: BusErrorOf,
  // bus_error.h). Nothing is sent, and no error returned, for a call that asked for no
  // reply. The error is the send's: ErrClosed once the connection is closed (nothing
  // sent), the outgoing check's for a reply that may not leave the process (the caller is
  // then answered with Failed saying why), or the write's.
  [[nodiscard]] Err Reply(const Message& call, const Value::List& values = {});
  [[nodiscard]] Err ReplyError(const Message& call, const Err& err);

  // The server's GUID, learnt while authenticating (32 hex digits).
  const std::string& ServerID() const { return uuid; }

 private:
  friend std::pair<ConnPtr, Err> newConn(transportPtr, std::vector<ConnOption>);
  friend std::pair<ConnPtr, Err> AcceptPeer(UniqueFD, ConnectOptions);  // authenticates as the server
  friend ConnOption WithHandler(std::shared_ptr<Handler> handler);
  friend ConnOption WithSignalHandler(std::shared_ptr<SignalHandler> handler);
  friend ConnOption WithSerialGenerator(std::shared_ptr<SerialGenerator> gen);
  // Calls made through a remote object send, read and wait through the connection's own
  // parts (object.cpp).
  friend class dbus1::Object;
  friend class outputHandler;  // writes to the transport
  friend class Subscription;   // cancels its route

  // Authentication is done (`r`): starts the reader.
  Err startReading(const authResult& r);

  // ---- sending, reading and dispatching, for Conn's own parts and Object ------------------
  // Replies; a body without a signature is answered with Failed saying why.
  [[nodiscard]] Err sendReply(const std::string& dest, uint32_t serial, const Value::List& values);
  // An error reply for `err` (errorReply); `nameless` is the name of an error that has none.
  [[nodiscard]] Err sendError(const dbus1::Err& err, std::string_view nameless, const std::string& dest,
                              uint32_t serial);
  // Sends a reply or an error reply; one that may not leave the process (or fails to be
  // written) is answered instead with org.freedesktop.DBus.Error.Failed saying why. The
  // send's error (ErrClosed when closed).
  [[nodiscard]] Err sendMessage(Message& msg);
  // The common path of every send: the send's error (none when closed: then `ifClosed`
  // ran). A message that may not leave the process is refused with its
  // InvalidMessageError before anything is written; the connection stays up.
  Err sendMessageAndIfClosed(Message& msg, const std::function<void()>& ifClosed);
  // Dispatches one incoming method call to the handler, on the thread that read it.
  void handleCall(const Message& msg);
  // Called before this thread waits for something only this connection's reading brings
  // (a reply): when the thread is answering a call it read, reading is taken over now.
  void beforeWaiting();
  // Messages are wanted at any time from now on (something was exported, subscribed or
  // named): the reading thread reads whether or not calls are pending.
  void wantMessages();
  // A call was sent that no caller reads for: someone reads until it is answered.
  void needReading();
  // The connection is closing: the reading thread reads (and meets the end of the stream)
  // even when nothing is pending.
  void readToTheEnd();
  // Reads for a caller waiting for `done` to fill (its call's queue), when no other thread
  // reads now; false (nothing done) when another does, has been asked to, or messages are
  // always wanted. `Lend::Keep`: the caller has calls of its own still pending and comes
  // back for them (Await), so leaving with calls pending does not wake the reading thread.
  enum class Lend { Return, Keep };
  bool readFor(const CallQueue& done, Lend after = Lend::Return);
  // The standard argument decoding: the body stored into the method's parameter types,
  // with Sender and Message parameters filled from the call.
  [[nodiscard]] std::pair<Value::List, dbus1::Err> decodeArguments(Method& m, const std::string& sender, const Message& msg);

  transportPtr transport;
  dbus1::Object busObj;
  bool unixFD = false;
  std::string uuid;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<SignalHandler> signalHandler;
  std::shared_ptr<SerialGenerator> serialGen;
  nameTracker names;
  callTracker calls;
  outputHandler outHandler;
  signalRoutes routes;  // the subscriptions

  // Work that runs program code or writes to the socket, which the reading thread only does
  // with a standby watching (or hands to another thread): a method call to answer, a
  // signal for the program's own signal handler, or an error reply for a message refused
  // on its own.
  struct Incoming {
    enum Kind { Call, Signal, Refusal } kind;
    Message msg;
  };
  // A new reading thread (or, with `standby`, one that first stands by); each runs
  // inWorker. false when the process has no thread to give.
  bool startReader(bool standby = false);
  // Reads until work comes, does it (or hands it to another thread) and reads on; when
  // reading was taken over meanwhile, the thread waits for work or stands by (idle).
  void inWorker();
  // A thread without a turn at reading: runs the jobs handed to it until it is made the
  // standby (true once it has taken over reading) or has nothing more to do (false).
  bool idle();
  // Hands `in` to another thread (a waiting one, else a new one) so that the reading
  // thread reads on: false when no thread could take it.
  bool handOff(Incoming& in);
  // Does the work (on whatever thread).
  void answer(Incoming& in);
  // Work done by the reading thread took `took`.
  void noteInlineCost(std::chrono::steady_clock::duration took);
  // The work could get no thread to watch for it: a reply goes out only if the socket
  // takes it now; a signal for the program's handler is dropped.
  void refuseWithoutThread(Incoming& in);
  // Reads and routes messages until work comes (returned) or reading ends (none: the
  // connection is closed, pending calls failed, readerDone fired).
  std::optional<Incoming> readUntilWork();
  // Reading met an error other than an invalid message, or a message whose framing leaves
  // the stream out of step (FramingError): closes the connection and fails every pending
  // call with the error (the closed error for a framing fault).
  void failOnReadError(const Err& err);
  // Reading met an error: true when reading must end (failOnReadError has run), false when
  // the stream is still in step; a message refused on its own that needs an answer leaves
  // it in `reply`.
  bool readErrorEnds(const Err& err, std::optional<Incoming>& reply);
  // Routes one received message: work to do with it (a method call, a signal for the
  // program's own handler), or none when routing has dealt with it.
  std::optional<Incoming::Kind> route(Message& msg);
  // The reading thread's turn: true when it reads now (or has work handed back by a
  // caller, left in `handedBack`); false when reading has ended.
  bool awaitReadingTurn(std::optional<Incoming>& handedBack);
  // Someone must read now: messages are always wanted, the reading thread was asked to,
  // or calls are pending (readLck held).
  bool readingWanted();
  // The reading thread leaves the socket to the caller that asked for it (Await): a call
  // of that caller's has just completed, so it wakes and reads on for itself (readLck held).
  bool yieldsToAsker();
  // Whether this thread is reading for this connection right now.
  bool onReadingThread() const;
  // Sends GetNameOwner for the route's sender; the answer sets the route's owner.
  std::shared_ptr<dbus1::Call> askOwner(const std::shared_ptr<signalRoute>& r);
  // Stops routing to `r` and removes its rules from the bus (not waiting).
  void unsubscribe(const std::shared_ptr<signalRoute>& r);
  // Keeps track of the names the bus says this connection gained or lost.
  void noteBusSignal(const Message& msg);
  void deliverSignal(const Message& msg);
  // An error reply (not sent yet; its serial is taken): the name and body BusErrorOf(err,
  // nameless) gives, the one conversion every error reply of the library goes through.
  Message errorReply(const dbus1::Err& err, std::string_view nameless, const std::string& dest, uint32_t serial);
  // The handle of an export that `err` says was made.
  std::pair<ExportHandle, Err> scoped(Err err, const ObjectPath& path, const InterfaceName& iface);
  // Where every export form ends; no methods (nullopt) removes the interface.
  Err exportMethods(std::optional<MethodMap> methods, const ObjectPath& path, const std::string& iface, bool subtree);

  MessageQueue eavesdropped;
  std::mutex eavesdroppedLck;
  // The reading thread fires readerDone when reading ends; Close from any thread that is
  // not reading waits for it, so nothing of the connection reads on after its owner has
  // closed it and gone (a process that returns from main right after Close would otherwise
  // race the reader). Threads still answering calls hold the connection until they end.
  std::atomic<bool> readerStarted{false};
  std::atomic<bool> authBegun{false};  // Auth runs once
  // Who reads now: the reading threads (Pool), a waiting caller, or nobody (the socket is
  // lent to callers). poolWanted asks the reading thread to take its turn now; lent counts
  // the callers' turns; readingEnded tells the reading thread that a caller met the end of
  // the stream.
  enum class Reading { Nobody, Pool, Caller };
  std::mutex readLck;
  std::condition_variable readCv;
  Reading reading = Reading::Nobody;
  bool poolWanted = false;
  bool readingEnded = false;
  uint64_t lent = 0;
  // A thread in Await that found the reading thread reading, and its queue: the reading
  // thread leaves it the socket once a call has completed into that queue. lentTo: the
  // thread the socket is lent to between its Awaits; the calls it sends do not wake the
  // reading thread.
  CallQueue asking;
  std::thread::id askingThread;
  std::thread::id lentTo;
  // Work a caller reading for itself came upon, for the reading thread to do (readLck).
  std::deque<Incoming> handedBack;
  // How long work may have waited (transport::ReadSince) and still be done by the
  // reading thread itself rather than handed to another thread; and how long recent work
  // must have taken on average (inlineCostNs) for that hand-over to pay: quicker work is
  // answered here whatever its wait, since handing it over would take longer.
  static constexpr std::chrono::microseconds kInlineBudget{1000};
  static constexpr std::chrono::microseconds kHandOffCost{50};
  std::atomic<int64_t> inlineCostNs{0};
  // A signal handler of the program's own (not the default one): it runs under the same
  // watch as a method call, since it may wait or call out on this connection.
  bool ownSignalHandler = false;
  // How long the socket stays lent to callers after the last one began reading.
  static constexpr std::chrono::milliseconds kLendTick{10};
  // The longest Close waits for reading to end.
  static constexpr std::chrono::seconds kCloseBound{1};
  std::atomic<bool> alwaysRead{false};
  // A catch-all queue was given (Signal): only then is every signal made a Signal for the
  // default handler.
  std::atomic<bool> catchAll{false};
  OneShot readerDone;  // see readerStarted
  std::mutex endLck;
  Err endReason;        // the read error that closed the connection (endLck)
  bool closedByUs = false;  // Close was called before any read error (endLck)
  readerPool readers;
  threadGroup threads;  // every reading thread; each holds the connection while it runs
};

}  // namespace dbus1
