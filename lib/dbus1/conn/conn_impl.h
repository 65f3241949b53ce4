// The connection's implementation: Conn (conn.h) is its interface, and every Conn is one of
// these, made by newConn. Its state, its reading threads and the parts it is made of
// (conn_parts.h, reader_pool.h, signal_routes.h) are the library's own: not installed.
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

#include "conn_parts.h"
#include "dbus1/conn/conn.h"
#include "dbus1/sync/thread_group.h"
#include "dbus1/transport/auth.h"
#include "reader_pool.h"
#include "signal_routes.h"

namespace dbus1 {

class connImpl final : public Conn {
 public:
  explicit connImpl(transportPtr t);
  ~connImpl() override;

  // What Conn's functions say (conn.h).
  Err Auth(const AuthList* methods = nullptr, Deadline deadline = kNoDeadline) override;
  Err Hello(Deadline deadline = kNoDeadline) override;
  Err Close() override;
  Err CloseAndJoin() override;
  const OneShot& Ended() const override { return readerDone; }
  Err EndReason() override;
  dbus1::Object BusObject() override;
  dbus1::Object Object(std::string dest, ObjectPath path) override;
  std::vector<std::string> Names() override;
  bool SupportsUnixFDs() const override { return unixFD; }
  std::pair<Subscription, Err> Subscribe(const MatchRule& rule, const SignalQueue& queue,
                                         Deadline deadline = kNoDeadline) override;
  [[nodiscard]] Err Signal(const SignalQueue& ch) override;
  void RemoveSignal(const SignalQueue& ch) override;
  void Eavesdrop(const MessageQueue& ch) override;
  std::shared_ptr<Call> Send(Message& msg, CallQueue ch = {}) override;
  std::shared_ptr<Call> SendWithContext(const Context& ctx, Message& msg, CallQueue ch = {}) override;
  std::shared_ptr<Call> Await(const CallQueue& done) override;
  std::shared_ptr<Call> AwaitUntil(const std::shared_ptr<Call>& call, Deadline deadline) override;
  std::pair<RequestNameReply, Err> RequestName(const std::string& name, uint32_t flags) override;
  std::pair<ReleaseNameReply, Err> ReleaseName(const std::string& name) override;
  std::pair<OwnedName, Err> OwnName(const BusName& name, uint32_t flags = NameFlagDoNotQueue,
                                    Deadline deadline = kNoDeadline) override;
  std::pair<ExportHandle, Err> ExportScoped(const MethodTable& methods, const ObjectPath& path,
                                            const InterfaceName& iface) override;
  using Conn::ExportScoped;  // the template form
  Err ExportMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface) override;
  Err ExportSubtreeMethodTable(const MethodTable& methods, const ObjectPath& path, const std::string& iface) override;
  Err Emit(const ObjectPath& path, const std::string& name, const Value::List& values = {}) override;
  [[nodiscard]] Err Reply(const Message& call, const Value::List& values = {}) override;
  [[nodiscard]] Err ReplyError(const Message& call, const Err& err) override;
  const std::string& ServerID() const override { return uuid; }

  // This connection, shared (its threads hold it while they run).
  std::shared_ptr<connImpl> self() { return std::static_pointer_cast<connImpl>(shared_from_this()); }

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
  std::pair<ExportHandle, Err> scoped(Err err, const ObjectPath& path, const InterfaceName& iface) override;
  // Where every export form ends; no methods (nullopt) removes the interface.
  Err exportMethods(std::optional<MethodMap> methods, const ObjectPath& path, const std::string& iface,
                    bool subtree) override;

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

// The implementation of a connection (every Conn is one).
inline connImpl& implOf(Conn& c) { return static_cast<connImpl&>(c); }

}  // namespace dbus1
