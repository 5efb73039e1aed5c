// Running outside programs. One runner for the whole system: argument
// vectors (no shell unless the argv says "bash -c"), its own process group,
// stdin from /dev/null unless given, the whole group killed on time-out or
// cancellation, output captured with an optional cap.
//
//   Command c{.argv = {"git", "status", "--porcelain"}, .dir = work_dir};
//   auto r = RunProcess(ctx, c);
//   if (!r) ...              // could not start: exec: "git": executable file not found in $PATH
//   if (r->exit_error) ...   // "exit status 128", "signal: killed"
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::platform {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it has a "/"
  std::string dir;                // working directory; empty = the process's own
  // Extra "KEY=value" entries over the inherited environment (which never
  // passes NIMBO_SERVER_TOKEN on).
  std::vector<std::string> env;
  std::optional<std::string> stdin_data;  // nullopt: /dev/null
  // Stdout and stderr into one stream in write order (captured in `out`).
  bool combine_output = false;
  // Kill the group after this long (zero: no limit but the context).
  std::chrono::milliseconds timeout{0};
  // Cap on each captured stream; past it the head and the tail are kept and
  // `truncated` set. Zero: no cap.
  size_t max_output = 0;
  // Start the child in a session of its own, without a controlling terminal,
  // so a program that asks for a password cannot take over the terminal.
  bool new_session = false;
};

struct ProcessResult {
  std::string out;  // stdout (or both streams when combined)
  std::string err;  // stderr when not combined
  int exit_code = 0;  // -1 when ended by a signal
  bool timed_out = false;   // killed by Command::timeout
  bool canceled = false;    // killed because the context ended
  bool truncated = false;
  // Set when the program did not exit with 0: "exit status 2" or
  // "signal: killed".
  std::optional<Error> exit_error;
};

// Fails only when the program cannot be started.
Result<ProcessResult> RunProcess(const Context& ctx, const Command& cmd);

// PATH lookup that skips empty and relative entries. Error:
// exec: "name": executable file not found in $PATH
Result<std::string> LookPath(const std::string& name);

}  // namespace nimbo::platform
