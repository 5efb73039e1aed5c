// A program started for an end-to-end test, its standard output and error
// collected on a thread of its own as they come, so a chatty child never
// blocks on a full pipe while the test waits for it.
//
//   Child c({.argv = {NIMBO_BINARY, "run", "hi"}, .env = env, .dir = project});
//   ASSERT_TRUE(c.Started());
//   ASSERT_TRUE(c.WaitForOut("partial", 10s)) << c.Err();
//   c.Signal(SIGINT);
//   EXPECT_EQ(c.Wait(10s), 1) << c.Err();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/fd.h"
#include "internal/platform/mutex.h"

namespace nimbo::testing {

class Child {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is a path, not looked up on PATH
    std::vector<std::string> env;   // the whole environment, "KEY=value"
    std::string dir;                // the working directory
    // The reading end of standard output closes once this many bytes have
    // come, as `| head -c N` does.
    size_t out_limit = SIZE_MAX;
    // Standard output and standard error are each a pseudo-terminal of their
    // own, in raw mode (no "\r" added to line ends), instead of pipes.
    bool terminal = false;
  };

  explicit Child(Options o);
  // A child still running is killed (SIGKILL) and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const;
  // The exit status, -1 when ended by a signal.
  int Wait();
  // As Wait, or -2 when still running at `limit`.
  int Wait(std::chrono::milliseconds limit);
  std::string Out() const;
  std::string Err() const;
  // Waits until standard output holds `text`.
  bool WaitForOut(std::string_view text, std::chrono::milliseconds limit) const;

 private:
  void Read(platform::Fd out, platform::Fd err);
  int Reaped(int status);

  const size_t out_limit_;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::thread reader_;
  mutable platform::Mutex mu_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
};

}  // namespace nimbo::testing
