// The stream printer of `nimbo run`.
#pragma once

#include <functional>
#include <utility>

#include "cmd/nimbo/command.h"
#include "internal/engine/prompt.h"

namespace nimbo::cli {

// Writes a turn's events as they come: "text" as is and a newline at
// "done" on the output, "\n> <tool>\n" for "tool_start" and
// "\nError: <text>\n" for "error" on the error stream; other events print
// nothing. Each piece is flushed at once so the answer shows as it streams.
// `on_lost_output` runs when a write to the output fails (a reader that
// closed its end of a pipe), after which nothing more goes there.
// On a terminal the process's streams show the text's controls instead of
// obeying them (TerminalStreams); into a pipe or file the bytes are exact.
class StreamPrinter {
 public:
  explicit StreamPrinter(IO io, std::function<void()> on_lost_output = {})
      : io_(io), on_lost_output_(std::move(on_lost_output)) {}
  void Print(const engine::StreamEvent& ev);

 private:
  void flushOut();

  IO io_;
  std::function<void()> on_lost_output_;
  bool lost_ = false;
};

}  // namespace nimbo::cli
