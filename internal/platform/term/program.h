// The program loop: model, update, view on the terminal.
//
// The application implements Model (model.h); Run owns the terminal for the loop's
// whole life. Messages reach Update one at a time on the calling (UI)
// thread; View is called after each update and its text drawn, clipped to
// the window, writing only what changed (screen.h). The terminal's own
// cursor stands where Cursor says, so an input's cursor blinks without a
// redraw. Commands returned by Init and Update run on long-lived worker
// threads and never touch the terminal; ticks are the loop's own timers.
// Nothing runs and nothing is written while no message comes.
//
//   class App : public term::Model { ... };
//   App app;
//   if (auto st = term::Run(app); !st) return FailWrap("TUI error", st.error());
//
// Adding a widget: a copyable value in this directory with
// `Cmd Update(const Msg&)` and `std::string View() const` that returns
// exactly its height in rows, and writes nothing itself. Its timer messages
// carry its id and a tag so that stale ticks are ignored (spinner.h), and it
// asks for a timer only while it needs one: idle costs nothing. A cursor is
// the terminal's own, reported through the model's Cursor, never drawn.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/term/model.h"

namespace nimbo::term {

struct ProgramOptions {
  bool alt_screen = true;
  // Presses, releases, wheel, and motion while a button is held (SGR form).
  bool mouse_cell_motion = true;
  int input_fd = 0;
  int output_fd = 1;
  // How long a lone ESC waits for the rest of a sequence before it is the
  // key "esc".
  std::chrono::milliseconds escape_wait{25};
  // What was read from the terminal before the loop (a probe that asked it
  // something first): keys typed meanwhile are in it, and it is decoded
  // before anything the loop reads. Read with the terminal's line ending
  // translation on (a typed CR arrives as LF), as pending input is.
  std::string typed_ahead;
  // Answers to queries asked before the loop that had not come by then:
  // they are awaited like the loop's own (an answer split by a slow link is
  // still an answer).
  int reports_owed = 0;
};

// Runs the loop until a QuitMsg, SIGTERM/SIGHUP or the end of input (a
// terminal that closed: after TerminateMsg reached Update), or an error.
// Nothing typed is lost: what was typed before the terminal was switched
// to raw mode is read first, in the order it was typed.
// Fails when input or output is not a terminal ("stdin is not a terminal",
// "stdout is not a terminal"), on a read error of the terminal other than
// its hang-up, or when Init, Update or View throws. The
// terminal's modes are restored on every way out, including crash signals.
Status Run(Model& model, const ProgramOptions& options = {});

}  // namespace nimbo::term
