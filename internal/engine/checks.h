// The turn loop's decisions about single tool calls and steps: whether a
// call repeats the previous ones (a doom loop), which action the agent's
// permission rules give a call, and what a step costs.
//
//   if (isDoomLoop(history, name, input)) ...
//   PermissionVerdict v = judgeToolCall(agent.Permission, name, def, input, workDir);
//   double cost = calculateCost(reply.Usage, "anthropic", "claude-sonnet-4-5");
//
// All are pure but for the permission checks following links on disk (and
// checkPermissionRules reading the process's working directory); they run
// on the turn's thread, and permissionCheck's answer on any thread a tool
// asks from (the batch tool's).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/config/models.h"
#include "internal/platform/json.h"
#include "internal/provider/provider.h"
#include "internal/tool/tool.h"

namespace nimbo::engine {

// One call of a turn's history, oldest first.
struct ToolCallRecord {
  std::string Name{};
  platform::Json Input{};  // the call's decoded input
};

// The input as canonical JSON text: object keys sorted at every level and
// every number written as a real, so {"a":1} and {"a":1.0} read the same.
std::string canonicalJSON(const platform::Json& input);

// True when the last two entries of `history` are this very call (same name,
// same canonical input), i.e. this is the third identical call in a row.
bool isDoomLoop(const std::vector<ToolCallRecord>& history, std::string_view name,
                const platform::Json& input);

// How the rules decided one question, and which rule did.
struct PermissionVerdict {
  std::string Action = "allow";  // "allow", "deny", "ask" or the rule's own word
  // The deciding rule; {permission, "*", "ask"} when none matched, and empty
  // when the agent has no rules at all.
  agent::PermissionRule Rule{};
  std::string Pattern{};  // what the rule was matched against

  bool Denied() const { return Action == "deny"; }
  // "rule external_directory * deny, on /x/secret.txt"
  std::string Why() const;
};

// The pattern a call is judged by: the value of the argument its tool
// declares (ToolDef::Target) when that is a string, even an empty one; "*"
// when it is not, when the tool declares none, or for an unknown tool
// (`def` nullptr). No other key of the input counts.
std::string permissionPattern(const tool::ToolDef* def, const platform::Json& input);

// The verdict on a direct call of `toolName` (its definition `def`, nullptr
// for an unknown tool), every step asked in turn and the first denial
// deciding:
//   1. a path argument that reaches outside `workDir` (below it neither as
//      written nor with every link followed, both sides resolved; what
//      cannot be resolved is outside; an empty `workDir` counts every path
//      as outside), or a bash command that starts with "/" but not with the
//      working directory: "external_directory" for it;
//   2. the tool's own permission name and pattern; a path is seen cleaned
//      and relative to `workDir` when inside, cleaned and absolute otherwise;
//   3. a write (permission "edit") into a ".git" directory, or any other
//      file git reads as the repository's configuration or programs (a git
//      directory under another name, a file the configuration includes:
//      git::GitControlPath), whose settings and hooks can name programs:
//      "bash" for the path too;
//   4. what the call amounts to (ToolDef::RunsProgram): "external_directory"
//      for each path it names that reaches outside, then "bash" for its
//      command (none when the use names only paths).
// Without a denial the answer is step 2's; an agent without rules allows
// everything.
PermissionVerdict judgeToolCall(const std::vector<agent::PermissionRule>& rules,
                                std::string_view toolName, const tool::ToolDef* def,
                                const platform::Json& input, const std::string& workDir);
// One path that `toolName` acts on inside its call, judged by steps 1 to 3.
// `opened`: the path is that of what the tool has opened (absolute, every
// link followed), so it is judged as it stands against the real working
// directory.
PermissionVerdict judgeToolPath(const std::vector<agent::PermissionRule>& rules,
                                std::string_view toolName, std::string_view path, bool opened,
                                const std::string& workDir);

// The action of judgeToolCall, with the tool's definition taken from the
// process's registry. The second form uses the process's working directory.
std::string checkPermissionRules(const std::vector<agent::PermissionRule>& rules,
                                 std::string_view toolName, const platform::Json& input,
                                 const std::string& workDir);
std::string checkPermissionRules(const std::vector<agent::PermissionRule>& rules,
                                 std::string_view toolName, const platform::Json& input);

// The engine's answer to the questions tools ask inside their calls
// (tool::ToolContext::CheckPermission): judgeToolCall for a whole call
// (definitions from `registry`), judgeToolPath for a path. A denial is an
// error of ErrorCode::kPermissionDenied whose text names the rule.
tool::PermissionCheck permissionCheck(std::vector<agent::PermissionRule> rules,
                                      const tool::Registry& registry, std::string workDir);

// The text a refused call answers with: "Permission denied: this tool is
// not allowed for the current agent (rule ..., on ...)".
std::string permissionDeniedText(const PermissionVerdict& v);

// The cost of one step in US dollars: each kind of token the reply counts
// at the price the model table gives the model on that provider
// (config::CostOf: input, output with the reasoning in it, cache writes and
// cache reads; a provider's own prices for a model the table does not price,
// 3 and 15 for a provider without a row).
double calculateCost(const provider::Usage& usage, std::string_view provider,
                     std::string_view model);

// The reply's counts by the kinds the model table prices.
config::TokenCounts countsOf(const provider::Usage& usage);

}  // namespace nimbo::engine
