// A loop without a terminal, for tests of models.
//
// Runs the same message handling as Run (batches, sequences, quit, worker
// threads for commands, the loop's timers) but the test thread is the UI
// thread: it feeds messages and processes what commands return and timers
// fire, and reads the frames.
//
//   Headless h(app, 80, 24);          // Init, then WindowSizeMsg{80, 24}
//   h.Send(KeyMsg{"ctrl+n"});
//   ASSERT_TRUE(h.WaitFor([&] { return app.done; }, 2s));
//   EXPECT_THAT(h.Frame(), HasSubstr("Session created"));
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/term/msg.h"
#include "internal/platform/term/program.h"

namespace nimbo::term {

class Headless {
 public:
  // Calls Init, then delivers WindowSizeMsg{width, height}.
  Headless(Model& model, int width, int height);
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // Delivers `msg` to Update now (unpacking batches, sequences and quit as
  // the loop does), then redraws.
  void Send(const Msg& msg);
  // Changes the size and delivers the WindowSizeMsg.
  void Resize(int width, int height);
  // Processes messages that commands return until `done` holds (checked
  // after each) or `timeout` passes; returns `done()`.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Processes what commands have returned by now, and what they return
  // within `quiet` of each other; returns the number of messages.
  int Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

  // The last frame, clipped, with its escape sequences.
  std::string Frame() const;
  // The last frame without escape sequences, rows joined by "\n".
  std::string PlainFrame() const;
  // Where the model put the cursor in the last frame (none: hidden).
  std::optional<CursorPos> Cursor() const;
  // Every byte the loop would have written to the terminal since the start.
  const std::string& Output() const;
  bool Quit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbo::term
