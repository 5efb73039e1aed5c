// The Docker tool: eighteen named docker operations, each turned into one
// argument vector and run in the call's working directory without a shell.
// The answer is docker's stdout and stderr together; a failed run is
// "Docker error: <why>\nOutput: <output>". There is no time-out of the
// tool's own: a command that follows a stream lasts until the call is
// cancelled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef DockerTool();

// Whether a program of that name is found on the search path.
bool isCommandAvailable(const std::string& name);

// The arguments after "docker" for one call's input, or the refusal the
// model is told. The operation must already be known to be text.
Result<std::vector<std::string>> BuildDockerArgs(const Json& input);

// The command line of a call that can run a program of the caller's
// choosing (the tool's RunsProgram, judged by the bash rules too): "docker"
// and its arguments for every operation but those that only look at or
// manage what exists (ps, images, logs, stop, start, restart, rm, rmi, pull,
// push, inspect, stats, network, volume); nullopt for those.
std::optional<std::string> DockerRunsProgram(const Json& input);

}  // namespace nimbo::tool
