#include "internal/tool/bash.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

constexpr int64_t kDefaultTimeoutSeconds = 120;
// Far beyond any real command, yet small enough that the deadline stays in
// range of the clock's nanosecond count.
constexpr int64_t kMaxTimeoutSeconds = int64_t{1} << 30;
constexpr size_t kOutputCap = 102400;
constexpr size_t kKeep = 51200;  // bytes kept at each end of a longer output
constexpr std::string_view kTruncationMarker = "\n\n... (output truncated) ...\n\n";

// `out` and `err` are the runner's captures, each capped at kOutputCap: whole
// when short, else its first and last kKeep bytes. Either way each holds the
// true first and last min(kKeep, length) bytes of its stream, which is all
// the capped answer needs, so a command that never stops printing cannot
// exhaust memory.
std::string BuildOutput(const platform::ProcessResult& r) {
  std::string text = r.out;
  if (!r.err.empty()) {
    text += '\n';
    text += r.err;
  }
  // A stream that outgrew its own cap makes the whole text outgrow it too.
  if (!r.truncated && text.size() <= kOutputCap) return text;
  std::string capped = text.substr(0, kKeep);
  capped += kTruncationMarker;
  capped += std::string_view(text).substr(text.size() - kKeep);
  return capped;
}

Result<ToolResult> ExecuteBash(const Context& ctx, const ToolContext& tctx, const Json& input) {
  std::string command = InputString(input, "command").value_or("");
  if (command.empty()) return ErrorResult("Error: command is required");
  const int64_t seconds = InputPositiveInt(input, "timeout").value_or(kDefaultTimeoutSeconds);

  const auto failed = [](int code, std::string_view output) {
    return ErrorResult(fmt::format("Command failed (exit code {}):\n{}", code, output));
  };
  // Cut short by the turn's cancellation: no failure of the command's own.
  const auto cancelled = [](std::string_view output) {
    return ErrorResult(fmt::format("Command cancelled:\n{}", output));
  };
  const auto timed_out = [seconds](std::string_view output) {
    return ErrorResult(
        fmt::format("Command timed out after {} seconds.\nPartial output:\n{}", seconds, output));
  };

  // A fraction of a second is cut to zero: the time is up before anything
  // could start.
  if (seconds == 0) {
    if (ctx.Done()) return cancelled("");
    return timed_out("");
  }

  platform::Command cmd;
  cmd.argv = {"bash", "-c", command};
  cmd.dir = platform::path::Abs(tctx.WorkDir.empty() ? "." : tctx.WorkDir);
  cmd.timeout = std::chrono::seconds(std::min(seconds, kMaxTimeoutSeconds));
  cmd.max_output = kOutputCap;
  cmd.new_session = true;
  auto run = platform::RunProcess(ctx, cmd);
  // Not started (no bash, no such directory, call already cancelled): the
  // system's own error text is not part of the answer.
  if (!run) return ctx.Done() ? cancelled("") : failed(-1, "");

  std::string output = BuildOutput(*run);
  if (run->exit_error) {
    if (run->timed_out) return timed_out(output);
    if (ctx.Done()) return cancelled(output);
    return failed(run->exit_code, output);
  }
  if (platform::TrimSpace(output).empty()) return TextResult("(no output)");
  return TextResult(std::move(output));
}

}  // namespace

ToolDef BashTool() {
  Json props = Json::object();
  props["command"] = SchemaProperty("string", "The shell command to execute");
  props["timeout"] = SchemaProperty("integer", "Timeout in seconds (default: 120)");
  props["description"] = SchemaProperty("string", "Brief description of what the command does");
  return ToolDef{
      .Name = "bash",
      .Description =
          "Execute a shell command. The command runs in the project's working directory. "
          "Use this for running builds, tests, git commands, installing dependencies, and "
          "other shell operations. Commands have a configurable timeout (default 120 "
          "seconds).",
      .Parameters = ObjectSchema(std::move(props), {"command"}),
      .Execute = ExecuteBash,
      .Target = ToolTarget::Command("command"),
  };
}

}  // namespace nimbo::tool
