// The turn loop's decisions about single tool calls and steps: whether a
// call repeats the previous ones (a doom loop), which action the agent's
// permission rules give a call, and what a step costs.
//
//   if (isDoomLoop(history, name, input)) ...
//   std::string action = checkPermissionRules(agent.Permission, name, input);
//   double cost = calculateCost(usage.InputTokens, usage.OutputTokens, "anthropic");
//
// All are pure but for checkPermissionRules reading the process's working
// directory and following links on disk; they run on the turn's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/platform/json.h"

namespace nimbo::session {

// One call of a turn's history, oldest first.
struct toolCallRecord {
  std::string Name{};
  platform::Json Input{};  // the call's decoded input
};

// The input as canonical JSON text: object keys sorted at every level and
// every number written as a real, so {"a":1} and {"a":1.0} read the same.
std::string canonicalJSON(const platform::Json& input);

// True when the last two entries of `history` are this very call (same name,
// same canonical input), i.e. this is the third identical call in a row.
bool isDoomLoop(const std::vector<toolCallRecord>& history, std::string_view name,
                const platform::Json& input);

// The pattern a call is judged by: its "filePath", "file_path" or "path"
// (the first that is a string, even an empty one), a bash call's "command",
// else "*".
std::string permissionPattern(std::string_view toolName, const platform::Json& input);

// The action the rules give one call: "allow" when there are no rules at
// all; "deny" when the call's path (or a bash command that starts with "/")
// reaches outside `workDir` and "external_directory" is denied for it;
// otherwise the last matching rule's action for the call's permission name
// and pattern, "ask" when none matches. A path is outside unless it lies
// below `workDir` both as written and with every link followed (both sides
// resolved; what cannot be resolved is outside), and rules see it cleaned
// and relative to `workDir` when inside, cleaned and absolute otherwise.
// An empty `workDir` counts every path as outside. The second form uses the
// process's working directory.
std::string checkPermissionRules(const std::vector<agent::PermissionRule>& rules,
                                 std::string_view toolName, const platform::Json& input,
                                 const std::string& workDir);
std::string checkPermissionRules(const std::vector<agent::PermissionRule>& rules,
                                 std::string_view toolName, const platform::Json& input);

// US dollars per million tokens.
struct pricing {
  double input = 0;
  double output = 0;
};

// Prices of the providers that have their own; every other provider is
// priced at 3 and 15.
const std::map<std::string, pricing, std::less<>>& providerPrices();

// The cost of one step in US dollars.
double calculateCost(int64_t inputTokens, int64_t outputTokens, std::string_view provider);

}  // namespace nimbo::session
