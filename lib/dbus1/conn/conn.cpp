/*
 * Builds a connection from a transport and a list of options, then takes it through
 * authentication, the start of the reader, Hello and shutdown. Auth must come before Hello,
 * because the reply to Hello arrives through reading that Auth sets up. Close ends the senders,
 * signal routes and handlers before it closes the transport, then waits a bounded time for the
 * reader. The names the connection holds are kept under a shared lock, so lookups can run side by
 * side.
 */
#include "conn_impl.h"

#include <thread>

#include "dbus1/base/immortal.h"
#include "dbus1/export/default_handler.h"
#include "dbus1/export/default_signal_handler.h"

namespace dbus1 {

ConnOption WithHandler(std::shared_ptr<Handler> handler) {
  // Runs inside newConn, before the defaults are filled in, so a handler set here is kept.
  return [handler](Conn& conn) {
    connImpl& c = implOf(conn);
    c.handler = handler;
    c.wantMessages();
    return Err();
  };
}
ConnOption WithSignalHandler(std::shared_ptr<SignalHandler> handler) {
  return [handler](Conn& conn) {
    connImpl& c = implOf(conn);
    c.signalHandler = handler;
    c.wantMessages();
    return Err();
  };
}
ConnOption WithSerialGenerator(std::shared_ptr<SerialGenerator> gen) {
  return [gen](Conn& conn) {
    implOf(conn).serialGen = gen;
    return Err();
  };
}

// ---- creating --------------------------------------------------------------------------

connImpl::connImpl(transportPtr t)
    : transport(std::move(t)),
      busObj(this, "org.freedesktop.DBus", ObjectPath("/org/freedesktop/DBus")),
      outHandler(*this) {}

connImpl::~connImpl() = default;

std::pair<ConnPtr, Err> newConn(transportPtr t, std::vector<ConnOption> options) {
  auto c = std::make_shared<connImpl>(std::move(t));
  // The first failing option ends the setup, and its error is returned with a null connection.
  for (auto& opt : options)
    if (Err e = opt(*c)) return {nullptr, e};
  if (!c->handler) c->handler = std::make_shared<defaultHandler>();
  if (!c->signalHandler) c->signalHandler = std::make_shared<defaultSignalHandler>();
  // False for the default signal handler and for classes derived from it, even when the program
  // passed one in itself.
  c->ownSignalHandler = !std::dynamic_pointer_cast<defaultSignalHandler>(c->signalHandler);
  if (!c->serialGen) c->serialGen = std::make_shared<serialGenerator>();
  return {c, {}};
}

std::pair<ConnPtr, Err> Dial(std::string_view address, std::vector<ConnOption> options) {
  auto [t, err] = getTransport(address);
  if (err) return {nullptr, err};
  return newConn(std::move(t), std::move(options));
}

// The deadline bounds only the opening of the transport; Auth and Hello take deadlines of their
// own.
std::pair<ConnPtr, Err> DialUntil(std::string_view address, Deadline deadline, std::vector<ConnOption> options) {
  auto [t, err] = getTransport(address, deadline);
  if (err) return {nullptr, err};
  return newConn(std::move(t), std::move(options));
}

std::pair<ConnPtr, Err> SystemBusPrivate(std::vector<ConnOption> options) {
  return Dial(getSystemBusPlatformAddress(), std::move(options));
}

namespace {
std::mutex systemBusLck;
// Guarded by systemBusLck; kept once made, even after it closes.
immortal<ConnPtr> systemBus;
}  // namespace

std::pair<ConnPtr, Err> SystemBus() {
  // Held through Auth and Hello, so callers racing for the first connection wait and then share
  // it. A failed attempt stores nothing, and the next call starts afresh.
  std::lock_guard<std::mutex> lk(systemBusLck);
  if (*systemBus) return {*systemBus, {}};
  auto [c, err] = SystemBusPrivate();
  if (err) return {nullptr, err};
  if (Err e = c->Auth()) {
    (void)c->Close();  // the failure to report is Auth's
    return {nullptr, e};
  }
  if (Err e = c->Hello()) {
    (void)c->Close();  // the failure to report is Hello's
    return {nullptr, e};
  }
  *systemBus = c;
  return {c, {}};
}

// ---- life ------------------------------------------------------------------------------

Err connImpl::Auth(const AuthList* methods, Deadline deadline) {
  // The exchange lets exactly one call through, even among several threads. A failed attempt uses
  // it up too, so trying again takes a new connection.
  if (authBegun.exchange(true)) return Err::make<ConnStateError>("the connection has been authenticated already");
  authResult r;
  if (Err e = authenticate(*transport, methods, r, deadline)) return e;
  return startReading(r);
}

Err connImpl::startReading(const authResult& r) {
  uuid = r.uuid;
  unixFD = r.unixFD;
  // Set before the reader starts, so that code running on the new thread already finds it true;
  // taken back if no thread could be had.
  readerStarted = true;
  if (!startReader()) {
    readerStarted = false;
    return Err::plain("dbus: no thread for the connection's reader");
  }
  return {};
}

Err connImpl::Hello(Deadline deadline) {
  std::shared_ptr<dbus1::Call> call = busObj.CallUntil(deadline, "org.freedesktop.DBus.Hello", 0);
  std::string unique;
  if (Err e = call->Store(unique)) return e;
  // The unique name is recorded only after a successful reply, so until then uniqueNameIsKnown
  // answers false.
  names.acquireUniqueConnectionName(unique);
  return {};
}

Err connImpl::Close() {
  {
    std::lock_guard<std::mutex> lk(endLck);
    // Our close counts as the cause only if no reason was recorded earlier. A connection that
    // broke and is closed afterwards still reports the break from EndReason.
    if (!endReason) closedByUs = true;
  }
  outHandler.close();
  routes.closeAll();
  if (auto t = std::dynamic_pointer_cast<Terminator>(signalHandler)) t->Terminate();
  if (auto t = std::dynamic_pointer_cast<Terminator>(handler)) t->Terminate();
  {
    std::lock_guard<std::mutex> lk(eavesdroppedLck);
    // Closed and replaced by an empty queue under the lock, so a second Close finds nothing left
    // to close.
    if (eavesdropped) {
      eavesdropped.close();
      eavesdropped = MessageQueue();
    }
  }
  Err err = transport->Close();
  // The reading thread cannot wait for its own end, so a Close called on it skips the wait.
  if (readerStarted && !onReadingThread()) {
    beforeWaiting();  // a handler closing its own connection
    readToTheEnd();   // a connection nobody reads now: the reading thread meets the end
    // Whoever reads meets the end of the stream at once: the reading thread never waits
    // on anything but the socket (completions are parked, program code runs with a
    // standby watching). The bound only covers a process out of threads for a standby.
    readerDone.WaitFor(kCloseBound);
  }
  return err;
}

// Waits for a call's completion and returns what its Done queue delivers, or the call itself if
// the queue yields nothing. With a deadline of 50 ms and no reply by then, the call is failed with
// a timeout error and received from the queue like any other completion.
std::shared_ptr<Call> connImpl::AwaitUntil(const std::shared_ptr<Call>& call, Deadline deadline) {
  std::optional<std::shared_ptr<Call>> done;
  beforeWaiting();  // a handler waiting on its own connection
  if (deadline == kNoDeadline) {
    done = call->Done.recv();
  } else if (SelectUntil({call->Done.Recv(done)}, deadline).index < 0) {
    // Completed here with the timeout, unless its reply was just read: either way it is
    // in its queue now.
    calls.fail(call->Serial, errTimeout(call->Method));
    // Cannot hang: whichever side took the call out of the tracker, the reply or the timeout,
    // posts it, and only one of them can take it.
    done = call->Done.recv();
  }
  return done && *done ? *done : call;
}

Err connImpl::CloseAndJoin() {
  Err err = Close();
  // Close waits for the reader only up to a bound; this step joins the threads, and Close's error
  // is still the result.
  threads.joinAll();
  return err;
}

// ---- state -----------------------------------------------------------------------------

Err connImpl::EndReason() {
  std::lock_guard<std::mutex> lk(endLck);
  return closedByUs ? Err() : endReason;
}

// Hands out a new object made with shared_from_this, unlike the member busObj, which was built
// from a plain this. The connection must therefore be owned by a shared_ptr, as newConn arranges.
dbus1::Object connImpl::BusObject() { return dbus1::Object(shared_from_this(), busObj.Destination(), busObj.Path()); }

dbus1::Object connImpl::Object(std::string dest, ObjectPath path) {
  return dbus1::Object(shared_from_this(), std::move(dest), std::move(path));
}

std::vector<std::string> connImpl::Names() { return names.listKnownNames(); }

Err connImpl::Signal(const SignalQueue& ch) {
  // The cast also accepts classes derived from the default handler; any other handler gives a
  // state error before anything is changed.
  auto h = std::dynamic_pointer_cast<defaultSignalHandler>(signalHandler);
  if (!h) return Err::make<ConnStateError>("a catch-all queue needs the default signal handler");
  wantMessages();
  catchAll.store(true);
  if (!h->addSignal(ch)) return ErrClosed();
  return {};
}

void connImpl::RemoveSignal(const SignalQueue& ch) {
  if (auto h = std::dynamic_pointer_cast<defaultSignalHandler>(signalHandler)) h->removeSignal(ch);
}

void connImpl::Eavesdrop(const MessageQueue& ch) {
  // An empty queue switches eavesdropping off, which calls for no messages.
  if (ch) wantMessages();
  std::lock_guard<std::mutex> lk(eavesdroppedLck);
  eavesdropped = ch;
}

// ---- names -----------------------------------------------------------------------------

void nameTracker::acquireUniqueConnectionName(const std::string& name) {
  std::unique_lock<std::shared_mutex> lk(lck);
  unique = name;
}
void nameTracker::acquireName(const std::string& name) {
  std::unique_lock<std::shared_mutex> lk(lck);
  names.insert(name);
}
void nameTracker::loseName(const std::string& name) {
  std::unique_lock<std::shared_mutex> lk(lck);
  names.erase(name);
}
bool nameTracker::uniqueNameIsKnown() {
  std::shared_lock<std::shared_mutex> lk(lck);
  return !unique.empty();
}
bool nameTracker::isKnownName(const std::string& name) {
  std::shared_lock<std::shared_mutex> lk(lck);
  return name == unique || names.count(name) > 0;
}
std::vector<std::string> nameTracker::listKnownNames() {
  std::shared_lock<std::shared_mutex> lk(lck);
  // The unique name always comes first, as an empty string while Hello has not succeeded.
  std::vector<std::string> out{unique};
  out.insert(out.end(), names.begin(), names.end());
  return out;
}

}  // namespace dbus1
