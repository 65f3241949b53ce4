// The threads a connection starts, and a way to wait until every one of them has ended.
//
// Each thread runs its function to the end on its own; a thread is joined, not detached, so
// that "ended" means the thread is gone rather than that its function has returned. A
// thread whose function has returned joins the group's threads that ended before it, so at
// most a few ended threads wait to be joined at any time; joinAll joins the rest, and waits
// for those still running.
//
// Each thread starts with every signal blocked, whatever the caller's mask: signals meant
// for the program (a PAM host's SIGINT) reach the program's own threads only.
//
// Every thread must hold an owner of the group (the connection) while its function runs:
// the group may then be destroyed by one of its own threads, as that thread lets go of the
// last owner after its function has returned; that thread is detached.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace dbus1 {

class threadGroup {
 public:
  threadGroup() = default;
  ~threadGroup();
  threadGroup(const threadGroup&) = delete;
  threadGroup& operator=(const threadGroup&) = delete;

  // Runs `fn` on a new thread of the group; false when the process has no thread to give.
  bool start(std::function<void()> fn);
  // Waits until every thread of the group, also one started meanwhile, has ended. From a
  // thread of the group (which could never end first) it waits for nothing: false.
  bool joinAll();
  // Whether the calling thread is one of the group's threads running its function.
  bool isMember();

 private:
  // The calling thread's function has returned: it joins the threads that ended before it.
  void finished();

  std::mutex m_;
  std::condition_variable ended_;
  std::map<std::thread::id, std::thread> running_;
  std::vector<std::thread> done_;  // their function has returned; not yet joined
};

}  // namespace dbus1
