// The stream printer of `nimbo run`.
#pragma once

#include "cmd/nimbo/command.h"
#include "internal/session/prompt.h"

namespace nimbo::cli {

// Writes a turn's events as they come: "text" as is and a newline at
// "done" on the output, "\n> <tool>\n" for "tool_start" and
// "\nError: <text>\n" for "error" on the error stream; other events print
// nothing. Each piece is flushed at once so the answer shows as it streams.
class StreamPrinter {
 public:
  explicit StreamPrinter(IO io) : io_(io) {}
  void Print(const session::StreamEvent& ev) const;

 private:
  IO io_;
};

}  // namespace nimbo::cli
