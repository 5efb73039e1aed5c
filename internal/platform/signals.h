// SIGINT/SIGTERM (or any other asynchronous signal) delivered to a waiting
// thread.
//
// The handler only writes the signal number to a self-pipe; a watcher thread
// reads it and runs the callback. The watched signals are blocked in the
// thread that makes the watcher, and so in every thread it (or they) start
// afterwards; only the watcher thread takes them. So a thread blocked in a
// restartable call (an accept loop) is never the one interrupted, and a
// sanitizer that defers handlers until its thread next calls into it does
// not hold a signal back. Children started meanwhile get an empty mask and
// the default dispositions after exec (RunProcess sets both).
//
//   SignalWatcher w({SIGINT, SIGTERM}, [&](int) { cancel(); });
//   ... // handlers and the thread's mask restored when w goes out of scope
//
// Make and destroy a watcher on the same thread. A signal that reaches that
// thread alone (raise) waits until the watcher is gone and then takes its
// default course; send it to the process (kill) instead.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include "internal/platform/fd.h"

namespace nimbo::platform {

class SignalWatcher {
 public:
  SignalWatcher(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::vector<int> signals_;
  std::function<void(int)> on_signal_;
  sigset_t set_{};
  sigset_t old_mask_{};  // the making thread's mask before
  std::thread thread_;
  Fd stop_fd_;  // the write end of the watcher's stop pipe
};

// Blocks in the calling thread the signals that watchers take (SIGINT,
// SIGTERM, SIGHUP, SIGWINCH), for threads that live long and are started
// wherever: they then never take one in a watcher's place.
void BlockWatchedSignals();

}  // namespace nimbo::platform
