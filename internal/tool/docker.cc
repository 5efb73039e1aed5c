/*
 * Runs the docker command line for the Docker tool. ExecuteDocker checks that an operation is
 * given and that docker is on PATH, then has BuildDockerArgs turn the input into an argument list.
 * It runs docker in WorkDir in a new session, with a time-out and capped combined output.
 * BuildDockerArgs maps each operation to its arguments, using default arguments unless an args
 * list is given, and requires a container or image where the operation needs one.
 * DockerRunsProgram gives the RunsProgram hook a "docker ..." command line for operations outside
 * its managing list, and nothing for those inside it.
 */
#include "internal/tool/docker.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tool/capped.h"
#include "internal/tool/git.h"

namespace nimbo::tool {
namespace {

using Args = std::vector<std::string>;

void Append(Args& out, const Args& more) { out.insert(out.end(), more.begin(), more.end()); }

Result<ToolResult> ExecuteDocker(const Context& ctx, const ToolContext& tctx, const Json& input) {
  // The operation is only checked for presence here; BuildDockerArgs refuses an unknown one.
  if (!InputString(input, "operation")) return ErrorResult("operation parameter is required");
  // Asked before the operation is looked at, so that the model learns first
  // that nothing it tries can work here.
  if (!isCommandAvailable("docker")) return ErrorResult("Docker is not installed or not in PATH");
  auto args = BuildDockerArgs(input);
  if (!args) return ErrorResult(args.error().What());

  // Without a usable timeout input, kDockerTimeoutSeconds (600) applies.
  const int64_t seconds = InputPositiveInt(input, "timeout").value_or(kDockerTimeoutSeconds);
  platform::Command cmd;
  cmd.argv = {"docker"};
  Append(cmd.argv, *args);
  cmd.dir = tctx.WorkDir;
  // No terminal to ask on (a registry login prompt), and an end in time.
  cmd.new_session = true;
  // The value is clamped only here, and the time-out message below quotes the requested number;
  // e.g. 5000000000 runs with 1073741824 seconds.
  cmd.timeout = std::chrono::seconds(std::min(seconds, kMaxToolTimeoutSeconds));
  cmd.combine_output = true;
  cmd.max_output = kCaptureCap;
  auto run = platform::RunProcess(ctx, cmd);
  // The process could not be run at all, so there is no output to show.
  if (!run) return ErrorResult(fmt::format("Docker error: {}\nOutput: ", run.error().What()));
  std::string out = CapOutput(std::move(run->out), run->truncated);
  // This is checked before exit_error, so a stopped run reports the time-out along with whatever
  // output was captured.
  if (run->timed_out) {
    return ErrorResult(
        fmt::format("Docker error: timed out after {} seconds\nOutput: {}", seconds, out));
  }
  if (run->exit_error) {
    return ErrorResult(fmt::format("Docker error: {}\nOutput: {}", run->exit_error->What(), out));
  }
  return TextResult(std::move(out));
}

}  // namespace

bool isCommandAvailable(const std::string& name) { return platform::LookPath(name).has_value(); }

Result<std::vector<std::string>> BuildDockerArgs(const Json& input) {
  const std::string op = InputString(input, "operation").value_or("");
  std::optional<Args> args;
  // An args array is kept even when it is empty; a missing one leaves args unset so that the
  // defaults apply.
  if (const Json* v = InputArray(input, "args")) args = interfaceSliceToStringSlice(*v);
  const std::optional<std::string> container = InputString(input, "container");
  const std::optional<std::string> image = InputString(input, "image");
  const std::optional<std::string> command = InputString(input, "command");

  // A given args list replaces the defaults whole.
  const auto sub = [&](std::initializer_list<std::string> defaults) {
    // E.g. "ps" with no args gives "ps -a", but args [] gives just "ps".
    Args out{op};
    if (args) {
      Append(out, *args);
    } else {
      out.insert(out.end(), defaults.begin(), defaults.end());
    }
    return out;
  };
  // E.g. "sh -c 'echo hi'" becomes sh, -c, 'echo and hi'.
  const auto command_words = [&](Args& out) {
    // Plain white-space splitting: quotes mean nothing here, as no shell
    // ever sees the command.
    if (command) Append(out, platform::Fields(*command));
  };

  if (op == "ps") return sub({"-a"});
  if (op == "images") return sub({});
  if (op == "build") return sub({"."});
  // The order is args, then image, then command words: args ["--rm"], image "alpine" and command
  // "echo hi" give "run --rm alpine echo hi".
  if (op == "run") {
    Args out = sub({});
    if (image) out.push_back(*image);
    command_words(out);
    return out;
  }
  if (op == "exec") {
    if (!container) return Fail("container parameter is required for exec");
    Args out = sub({});
    out.push_back(*container);
    command_words(out);
    return out;
  }
  if (op == "logs" || op == "rm") {
    if (!container) return Fail(fmt::format("container parameter is required for {}", op));
    Args out = sub({});
    out.push_back(*container);
    return out;
  }
  // These use neither args nor defaults: the list is just the operation and the container.
  if (op == "stop" || op == "start" || op == "restart") {
    if (!container) return Fail(fmt::format("container parameter is required for {}", op));
    return Args{op, *container};
  }
  if (op == "rmi") {
    if (!image) return Fail("image parameter is required for rmi");
    Args out = sub({});
    out.push_back(*image);
    return out;
  }
  // As with stop, any args are left out.
  if (op == "pull" || op == "push") {
    if (!image) return Fail(fmt::format("image parameter is required for {}", op));
    return Args{op, *image};
  }
  // A container wins when both are given; args are not used.
  if (op == "inspect") {
    if (container) return Args{"inspect", *container};
    if (image) return Args{"inspect", *image};
    return Fail("container or image parameter is required for inspect");
  }
  // The container is optional and follows any args or the --no-stream default.
  if (op == "stats") {
    Args out = sub({"--no-stream"});
    if (container) out.push_back(*container);
    return out;
  }
  if (op == "compose") return sub({});
  if (op == "network" || op == "volume") return sub({"ls"});
  // Every value in DockerTool's enum has a branch above; anything else fails here.
  return Fail("unknown Docker operation: " + op);
}

std::optional<std::string> DockerRunsProgram(const Json& input) {
  // The operations that only look at or manage what exists. Anything else
  // (run, exec, build, compose, and any operation this tool may learn)
  // starts containers with the commands, mounts and privileges the call
  // names.
  static constexpr std::string_view kManaging[] = {"ps",      "images", "logs",    "stop",  "start",
                                                   "restart", "rm",     "rmi",     "pull",  "push",
                                                   "inspect", "stats",  "network", "volume"};
  const std::optional<std::string> op = InputString(input, "operation");
  if (!op) return std::nullopt;  // refused before anything runs
  if (std::find(std::begin(kManaging), std::end(kManaging), *op) != std::end(kManaging)) {
    return std::nullopt;
  }
  // When the arguments cannot be built (exec without a container, an unknown operation), the
  // operation and raw args still describe the call. E.g. exec with args ["-it"] gives "docker exec
  // -it".
  Args argv;
  if (auto built = BuildDockerArgs(input)) {
    argv = std::move(*built);
  } else {
    argv = {*op};
    if (const Json* v = InputArray(input, "args")) Append(argv, interfaceSliceToStringSlice(*v));
  }
  // The words are joined with single spaces, without quoting.
  return "docker " + platform::JoinStrings(argv, " ");
}

ToolDef DockerTool() {
  Json props = Json::object();
  props["operation"] = SchemaProperty("string", "Docker operation to perform");
  // Each value here has its own branch in BuildDockerArgs.
  props["operation"]["enum"] = {"ps",   "images",  "build",   "run",     "exec",    "logs",
                                "stop", "start",   "restart", "rm",      "rmi",     "pull",
                                "push", "inspect", "stats",   "compose", "network", "volume"};
  props["args"] = SchemaProperty("array", "Additional arguments for the Docker command");
  props["args"]["items"] = Json{{"type", "string"}};
  props["container"] = SchemaProperty("string", "Container name or ID");
  props["image"] = SchemaProperty("string", "Image name or ID");
  props["command"] = SchemaProperty("string", "Command to run in container (for run/exec)");
  // Declared as a number but read through InputPositiveInt.
  props["timeout"] = SchemaProperty(
      "number",
      fmt::format("Seconds before the command is stopped (default {})", kDockerTimeoutSeconds));
  return ToolDef{
      .Name = "Docker",
      .Description =
          "Manage Docker containers, images, volumes, and networks. Execute Docker commands for "
          "container lifecycle, inspection, logs, and more.",
      .Parameters = ObjectSchema(std::move(props), {"operation"}),
      .Execute = ExecuteDocker,
      .RunsProgram = [](const Json& input, const std::string&) -> std::optional<ProgramUse> {
        // The second argument is unused; only calls that start containers report a ProgramUse.
        std::optional<std::string> command = DockerRunsProgram(input);
        if (!command) return std::nullopt;
        return ProgramUse{.command = std::move(*command)};
      },
  };
}

}  // namespace nimbo::tool
