// The program loop: model, update, view on the terminal.
//
// The application implements Model; Run owns the terminal for the loop's
// whole life. Messages reach Update one at a time on the calling (UI)
// thread; View is called after each update and its text drawn, clipped to
// the window, redrawing only the rows that changed. Commands returned by
// Init and Update run on worker threads and never touch the terminal.
//
//   class App : public term::Model { ... };
//   App app;
//   if (auto st = term::Run(app); !st) return FailWrap("TUI error", st.error());
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/term/msg.h"

namespace nimbo::term {

// The application's side of the loop. All three are called on the UI thread
// only. An exception escaping them ends the loop with an error after the
// terminal is restored.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

struct ProgramOptions {
  bool alt_screen = true;
  // Presses, releases, wheel, and motion while a button is held (SGR form).
  bool mouse_cell_motion = true;
  int input_fd = 0;
  int output_fd = 1;
  // How long a lone ESC waits for the rest of a sequence before it is the
  // key "esc".
  std::chrono::milliseconds escape_wait{25};
};

// Runs the loop until a QuitMsg, SIGTERM/SIGHUP or the end of input (a
// terminal that closed: after TerminateMsg reached Update), or an error.
// Fails when input or output is not a terminal ("stdin is not a terminal",
// "stdout is not a terminal"), on a read error of the terminal other than
// its hang-up, or when Init, Update or View throws. The
// terminal's modes are restored on every way out, including crash signals.
Status Run(Model& model, const ProgramOptions& options = {});

}  // namespace nimbo::term
