// Driving a program in a real terminal (tmux) for end-to-end tests.
//
// Each session lives on a private tmux server socket (-L), so tests run in
// parallel without seeing each other; the server goes away with the object.
//
// tmux may drop what a program writes just before it exits (the pane dies
// before the last output is read). To check the screen a program leaves
// behind, start it through WithStatusLine and wait with WaitStatusLine.
//
//   auto t = TmuxSession::Start({"./demo"}, 80, 24);
//   ASSERT_TRUE(t) << t.error().What();
//   t->SendLiteral("hello");
//   t->SendKeys({"Enter"});
//   ASSERT_TRUE(t->WaitForText("hello", 5s)) << t->Capture();
//   t->SendKeys({"C-c"});
//   EXPECT_EQ(t->WaitExit(5s), 0);
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace nimbo::testing {

class TmuxSession {
 public:
  // Starts `argv` in a detached session of `width` by `height` cells, with
  // the extra "KEY=value" entries of `env` and TERM from the tmux default.
  static Result<TmuxSession> Start(const std::vector<std::string>& argv, int width, int height,
                                   const std::vector<std::string>& env = {});
  // True when tmux is on PATH.
  static bool Available();
  // `argv` run by a shell that then prints "exit status N" and lingers, so
  // everything the program wrote is on the screen when the line appears.
  static std::vector<std::string> WithStatusLine(const std::vector<std::string>& argv);

  TmuxSession(TmuxSession&& other) noexcept;
  TmuxSession& operator=(TmuxSession&& other) noexcept;
  ~TmuxSession();

  // tmux key names ("Enter", "C-c", "Escape", "M-Enter", "Up").
  Status SendKeys(const std::vector<std::string>& keys);
  // Text typed as it stands.
  Status SendLiteral(const std::string& text);
  // Text pasted as the terminal does it (bracketed when the program asked):
  // tmux turns each LF into CR, as a terminal sends Enter; `raw` passes the
  // bytes as they are (CR LF stays CR LF).
  Status Paste(const std::string& text, bool raw = false);
  Status Resize(int width, int height);
  // The visible pane; with `escapes` the SGR sequences are kept.
  std::string Capture(bool escapes = false) const;
  // Polls the pane until it shows `text` or `timeout` passes.
  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout) const;
  // A tmux format of the pane, e.g. "#{alternate_on}" or "#{cursor_flag}".
  std::string Query(const std::string& format) const;
  // The program's exit status once it has ended (-1 if killed by a signal),
  // nullopt when it is still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) const;
  // The N of the "exit status N" line of WithStatusLine (128+n after
  // signal n), nullopt when it has not appeared within `timeout`.
  std::optional<int> WaitStatusLine(std::chrono::milliseconds timeout) const;
  // The pane's process id (the shell's under WithStatusLine).
  int Pid() const;

 private:
  TmuxSession() = default;
  Result<std::string> Tmux(const std::vector<std::string>& args) const;
  std::string socket_;
  std::string tmpdir_;
};

}  // namespace nimbo::testing
