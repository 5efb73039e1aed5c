// Agents and their permission rules.
//
//   agent::Agent a = agent::GetAgent(cfg.default_agent, &cfg);
//   std::set<std::string> hidden = agent::DisabledTools(tool_names, a.Permission);
//   if (agent::EvaluatePermission("bash", command, a.Permission).Action == "deny") ...
//
// Seven agents are built in (coder, planner, general, explorer and the hidden
// compaction, title and summary); the settings' `agent` table adjusts them
// and adds more. Every list begins with the ten default rules; in a list the
// last matching rule wins, and no match at all means "ask".
//
// Rules name permissions, and a tool's permission name is its own name
// ("edit" for the edit-class tools). The rule names that match no tool as
// written ("list", "todoread", "todowrite", "websearch", and the lower-cased
// forms settings keys arrive in, such as "git" or "lsp") stand for the tools
// they mean (ToolNameForPermission) whenever rules are evaluated, so a user's
// "deny" for such a tool is applied.
//
// Thread safety: no state of its own; every call builds fresh records, which
// the caller owns. The settings record is only read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/platform/json.h"

namespace nimbo::agent {

struct PermissionRule {
  std::string Permission{};  // glob over permission names
  std::string Pattern{};     // glob over the call's path, command or tool name
  std::string Action{};      // "allow", "deny" or "ask" (others kept as given)
  // The list the rule belongs to. An agent whose settings a project's layer
  // touched answers to more than one (GetAgent): the user's rules and the
  // project's. Each list is judged on its own, its last matching rule
  // deciding, and the strictest of their answers holds.
  int List = 0;

  bool operator==(const PermissionRule&) const = default;
};

// {"permission", "pattern", "action"} in that order.
platform::OrderedJson ToJSON(const PermissionRule& r);

struct Agent {
  std::string Name{};
  std::string Description{};
  std::string Mode{};    // "primary", "subagent" or "all"; only shown
  std::string Prompt{};  // empty: the system prompt is chosen by name
  std::string Model{};   // empty: the configured or the provider's default
  std::string Variant{};
  int64_t Steps = 0;  // model calls per turn; 0 or less: the engine's 50
  double Temperature = 0;
  double TopP = 0;
  std::string Color{};
  bool Hidden = false;  // left out of ListAgents
  bool Native = false;  // built in
  std::vector<std::string> Tools{};  // empty: every registered tool
  std::vector<PermissionRule> Permission{};
  std::map<std::string, platform::Json> Options{};
};

// The tools whose permission name is "edit".
inline constexpr std::array<std::string_view, 5> kEditPermissionTools = {
    "edit", "write", "patch", "multiedit", "apply_patch"};

// The names of the 26 built-in tools, in registration order.
const std::vector<std::string>& BuiltinToolNames();

// The permission name a call of `tool` is asked under.
std::string PermissionNameForTool(std::string_view tool);

// The tool a rule's permission name stands for when it names none as
// written: "list" -> "ls", "todoread" -> "todo_read", "websearch" ->
// "WebSearch", "git" -> "Git", ...; any other name comes back unchanged.
std::string ToolNameForPermission(std::string_view permission);

// Whole-text glob match, byte for byte and case-sensitive: "*" is any run of
// bytes ("/" included), "?" exactly one byte, every other byte itself.
// Runs in O(pattern x text) at worst, so a long command cannot blow it up.
bool WildcardMatch(std::string_view pattern, std::string_view text);
bool wildcardMatchImpl(std::string_view pattern, std::string_view text);

// A new copy of the ten default rules.
std::vector<PermissionRule> defaultPermissions();

// The lists joined in order, as a new list.
inline std::vector<PermissionRule> MergePermissions() { return {}; }
template <typename... Lists>
std::vector<PermissionRule> MergePermissions(const std::vector<PermissionRule>& first,
                                             const Lists&... rest) {
  std::vector<PermissionRule> out = first;
  (out.insert(out.end(), rest.begin(), rest.end()), ...);
  return out;
}

// The last rule of `rules` whose permission glob matches `permission` and
// whose pattern glob matches `pattern`, as stored; {permission, "*", "ask"}
// when none does. Rules of several lists (PermissionRule::List): the
// strictest of each list's answer, deny over ask over allow, the lowest
// list's on a tie.
PermissionRule EvaluatePermission(std::string_view permission, std::string_view pattern,
                                  const std::vector<PermissionRule>& rules);
// Any number of lists, taken as one list in the order given.
inline PermissionRule EvaluatePermission(std::string_view permission, std::string_view pattern) {
  return EvaluatePermission(permission, pattern, std::vector<PermissionRule>{});
}
template <typename... Lists>
PermissionRule EvaluatePermission(std::string_view permission, std::string_view pattern,
                                  const std::vector<PermissionRule>& first,
                                  const std::vector<PermissionRule>& second, const Lists&... rest) {
  return EvaluatePermission(permission, pattern, MergePermissions(first, second, rest...));
}

// The tools to leave out of a request: for each tool the last rule whose
// permission glob matches its permission name decides, and hides it only
// when that rule is exactly pattern "*" with action "deny" (in any one list
// of several). Holds the tools' own names.
std::set<std::string> DisabledTools(const std::vector<std::string>& tools,
                                    const std::vector<PermissionRule>& rules);

// Rules from a settings table of permission name to value: a text gives
// {name, "*", text}; a table of pattern to action gives {name,
// expandPath(pattern), action} per text value; other values give nothing.
// Entries come in sorted key order.
std::vector<PermissionRule> PermissionFromConfig(const platform::Json& table);
std::vector<PermissionRule> PermissionFromConfig(const std::map<std::string, std::string>& table);

// The user's global `permission` settings as rules: each set text field
// gives {name, "*", action}; the `edit` and `write` maps give {"edit",
// expandPath(pattern), action}, since both tools share the edit permission.
std::vector<PermissionRule> GlobalPermissionRules(const config::PermissionConfig& p);

// "~", "$HOME" and a leading "~/" or "$HOME/" replaced by $HOME; anything
// else, or everything when $HOME is unknown, unchanged.
std::string expandPath(std::string_view text);

// The seven built-in agents, new on every call.
std::map<std::string, Agent> BuiltinAgents();

// The agent of that name with its settings entry applied; a name that only
// the settings define gives a new agent of mode "all"; any other name the
// built-in coder as built. `settings` may be null (built-in agents only).
// The global `permission` rules sit right after the ten defaults, so they
// hold against the defaults while the agent's own rules still win.
//
// When a project's layers spoke about agents or permissions
// (Config::layered), the agent's rules are those of each kind of layer on
// its own, as separate lists: its rules as the user's layers alone give
// them, the rules of the user's default agent when the agent is the
// project's own or the project chose it as the default, and last the
// project's own words. So a project may tighten but never loosen what the
// user's layers grant, nor take an allowance of the user's away by
// replacing their `agent` table; and its `tools` offer only tools that the
// user's list for the agent offers too.
Agent GetAgent(const std::string& name, const config::Config* settings);

// The agents a listing shows: the default agent first (unless hidden), then
// every other agent that is not hidden, sorted by name. Only the settings'
// model, description, mode and steps are applied here.
std::vector<Agent> ListAgents(const config::Config* settings);

}  // namespace nimbo::agent
