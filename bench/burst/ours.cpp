// Our library's two servers: Work exported with Conn::Export (the library decides which
// thread runs it), and the thread-per-call baseline on the same connection type, which
// eavesdrops on everything it receives and starts a thread per call.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "burst/common.h"
#include "dbus1/conn/conn.h"
#include "harness/server_process.h"

namespace burst {

namespace {

using namespace dbus1;

// Room for every message of the largest burst: an eavesdrop queue drops what does not fit.
constexpr size_t kQueued = 4096;

ConnPtr connect(const std::string& address) {
  auto [c, err] = Dial(address);
  if (err) die("server: dial: " + err.message());
  if (Err e = c->Auth()) die("server: auth: " + e.message());
  if (Err e = c->Hello()) die("server: hello: " + e.message());
  return c;
}

void requestName(Conn& conn, const std::string& name) {
  auto [reply, err] = conn.RequestName(name, NameFlagDoNotQueue);
  if (err || reply != RequestNameReplyPrimaryOwner) die("server: RequestName " + name);
}

struct WorkServer {
  std::pair<uint64_t, Err> Work(uint64_t /*sentNs*/, uint32_t ms) {
    uint64_t started = nowNs();
    sleepMs(ms);
    return {started, Err()};
  }
  static Methods<WorkServer> dbusMethods() { return {{kWork, &WorkServer::Work}}; }
};

// The threads of the calls, each joinable until it is joined: the finished ones when
// reap() is called, the others when the set goes.
class CallThreads {
 public:
  template <class F>
  void start(F f) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back({std::jthread([f = std::move(f), finished] {
                            f();
                            finished->store(true, std::memory_order_release);
                          }),
                          finished});
    } catch (const std::system_error& e) {
      die(std::string("thread per call: no thread: ") + e.what());
    }
  }
  void reap() {
    std::erase_if(threads_, [](const Entry& e) { return e.finished->load(std::memory_order_acquire); });
  }

 private:
  struct Entry {
    std::jthread thread;  // joined when the entry goes
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Entry> threads_;
};

// Answers every Work call that comes to `calls` on a thread of its own (any other call
// with UnknownMethod), until the queue is closed; returns once every thread has ended.
void dispatch(Conn& conn, const MessageQueue& calls) {
  CallThreads threads;
  for (;;) {
    Message m;
    if (calls.tryRecv(m) != ChanStatus::Ok) {
      threads.reap();  // nothing waiting: between bursts, or a gap within one
      std::optional<Message> next = calls.recv();
      if (!next) break;
      m = std::move(*next);
    }
    if (m.Type != TypeMethodCall) continue;  // NameAcquired and such
    if (m.Headers.text(FieldMember) != kWork || m.Headers.text(FieldSignature) != "tu") {
      (void)conn.ReplyError(m, ErrMsgUnknownMethod());  // the benchmark's client never sends another
      continue;
    }
    auto ms = static_cast<uint32_t>(m.Body[1].uint64());
    threads.start([&conn, call = std::move(m), ms] {
      uint64_t started = nowNs();
      sleepMs(ms);
      (void)conn.Reply(call, Args(started));  // a lost reply shows as a missing completion
    });
  }
}

}  // namespace

int serveOurs(const std::string& address, const std::string& name) {
  ConnPtr conn = connect(address);
  WorkServer server;
  if (Err e = conn->Export(&server, ObjectPath(kPath), kIface)) die("ours: Export: " + e.message());
  requestName(*conn, name);
  bench::serverReady();
  for (;;) ::pause();
}

int serveThreadPerCall(const std::string& address, const std::string& name) {
  // SIGTERM is taken by sigwait below; blocked before any thread starts, so all inherit it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ConnPtr conn = connect(address);
  requestName(*conn, name);
  MessageQueue calls(kQueued);
  conn->Eavesdrop(calls);  // from now on every message comes here; nothing is routed
  bench::serverReady();
  std::thread dispatcher([&] { dispatch(*conn, calls); });
  int sig = 0;
  sigwait(&stop, &sig);
  (void)conn->Close();  // closes the queue: the dispatcher ends once its call threads have
  dispatcher.join();
  return 0;
}

}  // namespace burst
