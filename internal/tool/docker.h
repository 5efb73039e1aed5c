// The Docker tool: eighteen named docker operations, each turned into one
// argument vector and run in the call's working directory without a shell.
// The answer is docker's stdout and stderr together; a failed run is
// "Docker error: <why>\nOutput: <output>". docker runs in a session of its
// own (no terminal to ask on) and is stopped after the call's `timeout`, or
// kDockerTimeoutSeconds (capped.h) when it names none, so a pull from a
// silent registry or a command that follows a stream cannot hold the turn.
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
