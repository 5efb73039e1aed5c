// SIGINT/SIGTERM delivered to a waiting thread.
//
// The handler only writes the signal number to a self-pipe; a watcher thread
// reads it and runs the callback. No signal mask is blocked, so children
// started meanwhile inherit the default dispositions after exec.
//
//   SignalWatcher w({SIGINT, SIGTERM}, [&](int) { cancel(); });
//   ... // handlers restored when w goes out of scope
#pragma once

#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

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
  std::thread thread_;
  int stop_fd_ = -1;
};

}  // namespace nimbo::platform
