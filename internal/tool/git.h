// The Git tool: sixteen named git operations, each turned into one argument
// vector and run in the call's working directory without a shell. The answer
// is git's stdout and stderr together, in the order written; a failed run is
// "Git error: <why>\nOutput: <output>".
//
// File lists always come after "--", so a file whose name looks like an
// option is never read as one. Prompts for credentials are switched off
// (GIT_TERMINAL_PROMPT=0): nobody can answer them, and a push or pull would
// otherwise wait until the turn is cancelled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

ToolDef GitTool();

// A decoded JSON array as texts, element for element: texts unchanged,
// numbers in their shortest form (20, 2.5), true/false, "<nil>" for null,
// nested arrays as "[a b]" and objects as "map[k:v]". A non-array gives an
// empty list.
std::vector<std::string> interfaceSliceToStringSlice(const Json& array);

// The arguments after "git" for one call's input, or the refusal the model
// is told (missing operation, unknown operation, a missing parameter).
Result<std::vector<std::string>> BuildGitArgs(const Json& input);

// What a call amounts to (the tool's RunsProgram, git::Survey): the paths
// it names, which external_directory judges, and "git" with its arguments
// for the bash rules when it can start a program of the caller's choosing
// (an option outside its sub-command's harmless ones, a remote reached
// through a program, anything custom); nullopt when it does neither. Where
// remotes lead is read from the configuration of `workDir`'s repository.
//
// The run itself goes as git/policy.h decides: as the user's shell would
// run it when the bash rules allow the call, judged first when they deny
// it; a refusal is "Permission denied: <reason>", and what the judgement
// adds (hooks skipped, programs off for a read) ends the answer as
// "Note: ..." lines.
std::optional<ProgramUse> GitRunsProgram(const Json& input, const std::string& workDir);

}  // namespace nimbo::tool
