/*
 * Builds agent records and decides what each one may do. Agents start from built-in records: seven
 * made by BuiltinAgents, or a bare one from FindOrCreate for a name only the settings define.
 * OwnAgent then applies the settings. When a project layer is present, GetAgent gives each kind of
 * layer its own rule list, tagged by PermissionRule::List. At call time, EvaluatePermission takes
 * each list's last matching rule and keeps the strictest answer. DisabledTools uses the same
 * last-match order to hide tools. Rule names are compared through PermissionMatches, so
 * lower-cased aliases reach tools whose names hold capitals or underscores.
 */
#include "internal/agent/agent.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::agent {

namespace {

using platform::Json;

// Stored as the explorer agent's Description; it asks callers to state one of three thoroughness
// levels, which kExplorerPrompt then tells the agent to honour.
constexpr std::string_view kExplorerDescription =
    "Fast agent specialized for exploring codebases. Call it when you need to locate files by "
    "pattern (for example \"src/components/**/*.tsx\"), search the code for keywords or "
    "identifiers, or answer questions about how the code base is organised and how its parts "
    "fit together. Tell it how thorough to be: \"quick\" for a single targeted lookup, "
    "\"medium\" for a moderate search across the likely places, or \"very thorough\" for an "
    "exhaustive search that checks several locations and naming conventions.";

// Becomes the explorer agent's Prompt; it describes the read-only search work that explorer's own
// rules in BuiltinAgents allow.
constexpr std::string_view kExplorerPrompt =
    R"(You are a file search specialist working inside Nimbo. You excel at finding your way around code bases quickly.

Your strengths:
- Finding files with glob patterns
- Searching file contents with regular expressions
- Reading files and explaining what they hold

How to work:
- Use Glob for broad file pattern matching
- Use Grep to search file contents for text or regular expressions
- Use Read when you know the exact path of the file you need
- Use Bash only for read-only operations such as listing directories or reading git history
- Match your effort to the thoroughness level the caller named: quick, medium or very thorough
- Give absolute file paths in your answer
- Do not use emojis
- Do not create files, and do not run any command that changes the system

End with a clear report of your findings, so the caller can act on them without searching again.)";

// The prompt of the hidden compaction agent, which runs with every tool denied and only writes a
// summary of the history so far.
constexpr std::string_view kCompactionPrompt =
    R"(You are an assistant that summarises conversations so that they can be continued later.

Write a detailed but concise summary of the conversation so far. Give another assistant everything it needs to carry on the work without the full history:
- What was done
- What is being worked on right now
- Which files are being modified
- What should happen next
- The user's lasting requests, constraints and preferences
- Important technical decisions and the reasons for them

Leave out pleasantries and anything that no longer matters.)";

// The prompt of the hidden title agent; BuiltinAgents gives this agent temperature 0.5, while the
// other built-in agents have 0.
constexpr std::string_view kTitlePrompt =
    R"(You are a title generator. You output ONLY a thread title. Nothing else.

<task>
Write a short title that lets the user recognise this conversation later. Follow every rule below.
</task>

<rules>
- Write in the same language as the user's message
- The title must be grammatical and read naturally
- Never put tool names in the title (such as "read tool" or "bash tool")
- Capture the main topic or question the user wants answered
- Vary your phrasing; do not begin every title the same way
- Keep technical terms, numbers, file names and HTTP status codes exactly as written
- Drop the words the, this, my, a and an
- Never assume a technology, framework or language that the message does not name
- Never use tools
- Never answer the user's question; only give it a title
- Never refuse: always produce something meaningful, even for an unusual message
- Never use the words "summarizing" or "generating"
- A single line, 50 characters or less
- No explanations, no surrounding quotes, no trailing punctuation
- For a short or conversational message (a greeting, a quick check-in), give a title that reflects its tone
</rules>

<examples>
"debug 500 errors in production" -> Debugging production 500 errors
"rename the config loader in load.go" -> Renaming config loader in load.go
"why does npm install hang" -> npm install hanging
"hey there" -> Friendly greeting
</examples>)";

// The prompt of the hidden summary agent, which, like compaction and title, is built with a
// trailing rule that denies every tool.
constexpr std::string_view kSummaryPrompt =
    R"(Summarize what was done in this conversation, written like a pull request description.

Rules:
- Two or three sentences at most
- Describe the changes that were made, not the process that led to them
- Do not mention tests, builds or any other checks that were run
- Do not restate the user's request
- Write in the first person ("I added", "I changed")
- Do not ask questions of your own and do not offer further help
- If the conversation ends with a question to the user, or with a request that the user do something, repeat that question or request word for word at the end)";

// Rule names that match no tool name as written, and the tool each means.
// Settings keys always arrive lower-cased, so the tools whose names hold
// capitals can only be named this way.
constexpr std::pair<std::string_view, std::string_view> kPermissionAliases[] = {
    {"list", "ls"},
    {"todoread", "todo_read"},
    {"todowrite", "todo_write"},
    {"websearch", "WebSearch"},
    {"git", "Git"},
    {"lsp", "LSP"},
    {"mcp", "MCP"},
    {"docker", "Docker"},
    {"image", "Image"},
};

// Tries the rule's name as a glob first, so "*", "b?sh" or an exact tool name match as usual. Only
// then is an alias consulted: the rule "git" matches the permission "Git", and "list" matches
// "ls".
bool PermissionMatches(std::string_view rule_permission, std::string_view permission) {
  if (WildcardMatch(rule_permission, permission)) return true;
  for (const auto& [alias, tool] : kPermissionAliases) {
    // An alias decides at once. The rule "lsp" therefore matches only "LSP", and the remaining
    // aliases are not tried.
    if (rule_permission == alias) return tool == permission;
  }
  return false;
}

// Puts the ten defaults in front of the agent's own rules. Because the last match wins, the own
// rules override the defaults: coder's {"question", "*", "allow"} beats the default deny.
std::vector<PermissionRule> Rules(std::initializer_list<PermissionRule> own) {
  return MergePermissions(defaultPermissions(), std::vector<PermissionRule>(own));
}

// Every agent made here is marked Native. Agents that only the settings define come from
// FindOrCreate instead and keep Native false.
Agent NewAgent(std::string name, std::string description, std::string mode, int64_t steps,
               double temperature, bool hidden, std::string_view prompt,
               std::vector<PermissionRule> permission) {
  Agent a;
  a.Name = std::move(name);
  a.Description = std::move(description);
  a.Mode = std::move(mode);
  a.Prompt = std::string(prompt);
  a.Steps = steps;
  a.Temperature = temperature;
  a.Hidden = hidden;
  a.Native = true;
  a.Permission = std::move(permission);
  return a;
}

// Returns the existing record, or inserts a bare one: mode "all", the ten default rules, and empty
// prompt and model. The reference points into the map, so the caller edits the stored record in
// place.
Agent& FindOrCreate(std::map<std::string, Agent>& agents, const std::string& name) {
  auto it = agents.find(name);
  if (it != agents.end()) return it->second;
  Agent a;
  a.Name = name;
  a.Mode = "all";
  a.Permission = defaultPermissions();
  return agents.emplace(name, std::move(a)).first->second;
}

// The fields a listing shows.
void ApplyListed(Agent& a, const config::AgentConfig& entry) {
  // An empty text or a non-positive step count means the setting is absent, so the built-in value
  // stays.
  if (!entry.model.empty()) a.Model = entry.model;
  if (!entry.description.empty()) a.Description = entry.description;
  if (!entry.mode.empty()) a.Mode = entry.mode;
  if (entry.steps > 0) a.Steps = entry.steps;
}

}  // namespace

// OrderedJson keeps insertion order, so the keys come out as permission, pattern, action; the List
// tag is not written.
platform::OrderedJson ToJSON(const PermissionRule& r) {
  platform::OrderedJson j = platform::OrderedJson::object();
  j["permission"] = r.Permission;
  j["pattern"] = r.Pattern;
  j["action"] = r.Action;
  return j;
}

// A function-local static, built once on first call. The returned reference stays valid for the
// life of the program.
const std::vector<std::string>& BuiltinToolNames() {
  static const std::vector<std::string> names = {
      "read",       "write", "edit",     "multiedit",  "patch",    "apply_patch", "bash",
      "glob",       "grep",  "ls",       "codesearch", "webfetch", "WebSearch",   "todo_read",
      "todo_write", "task",  "question", "skill",      "batch",    "plan_enter",  "plan_exit",
      "Git",        "LSP",   "MCP",      "Docker",     "Image",
  };
  return names;
}

std::string PermissionNameForTool(std::string_view tool) {
  // A linear search of the five edit-class names. A call of "write" or "patch" is asked under
  // "edit", so one "edit" rule covers all five tools.
  if (std::find(kEditPermissionTools.begin(), kEditPermissionTools.end(), tool) !=
      kEditPermissionTools.end()) {
    return "edit";
  }
  return std::string(tool);
}

std::string ToolNameForPermission(std::string_view permission) {
  for (const auto& [alias, tool] : kPermissionAliases) {
    if (permission == alias) return std::string(tool);
  }
  return std::string(permission);
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // A lone "*" matches everything without a scan, which is the common pattern in rule lists.
  if (pattern == "*") return true;
  return wildcardMatchImpl(pattern, text);
}

// Two pointers with one remembered star: on a mismatch the last "*" takes
// one more byte and matching resumes after it. Only the last star needs
// remembering, since any earlier star's extension is covered by it, so this
// gives the same answers as trying every split recursively without the
// exponential cost.
bool wildcardMatchImpl(std::string_view pattern, std::string_view text) {
  constexpr size_t kNone = std::string_view::npos;
  size_t p = 0;
  size_t t = 0;
  size_t star = kNone;  // position of the last "*" seen
  size_t resume = 0;    // text position that star currently extends to
  // Runs until the text is used up; any pattern left over is checked after the loop.
  while (t < text.size()) {
    // Records the star at p and starts it with zero bytes, so the bytes after the star are tried
    // at the current text position first.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != kNone) {
      // Backtracks: the pattern restarts just after the star, and the text restarts one byte
      // further on than the last attempt. For "*b" against "ab", the first try fails at 'a', and
      // the second matches "b" at t=1.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Ordered so later rules refine earlier ones. "*" allows everything, then specific permissions ask
// or deny. For reads, "*.env.example" comes after "*.env.*", so an example file is allowed while
// ".env.local" asks.
std::vector<PermissionRule> defaultPermissions() {
  return {
      {"*", "*", "allow"},
      {"doom_loop", "*", "ask"},
      {"external_directory", "*", "ask"},
      {"question", "*", "deny"},
      {"plan_enter", "*", "deny"},
      {"plan_exit", "*", "deny"},
      {"read", "*", "allow"},
      {"read", "*.env", "ask"},
      {"read", "*.env.*", "ask"},
      {"read", "*.env.example", "allow"},
  };
}

PermissionRule EvaluatePermission(std::string_view permission, std::string_view pattern,
                                  const std::vector<PermissionRule>& rules) {
  // One answer per list, the last matching rule of each; nearly always
  // there is one list only.
  std::map<int, PermissionRule> answers;
  for (const PermissionRule& r : rules) {
    // try_emplace adds a fallback answer, "ask", the first time a list number is seen. A list
    // whose rules never match therefore still answers "ask" rather than dropping out.
    auto [it, fresh] =
        answers.try_emplace(r.List, PermissionRule{std::string(permission), "*", "ask", r.List});
    // A later matching rule of the same list overwrites the earlier answer, giving last-match-wins
    // within each list.
    if (PermissionMatches(r.Permission, permission) && WildcardMatch(r.Pattern, pattern)) {
      it->second = r;
    }
  }
  // Only an empty rule vector reaches here; any rule at all creates an answer above.
  if (answers.empty()) return {std::string(permission), "*", "ask"};
  PermissionRule result = answers.begin()->second;
  // The map iterates lists in ascending order, and a rule replaces the result only when strictly
  // stricter. On a tie the lowest list's rule is kept: list 0 allow and list 1 allow returns list
  // 0's rule.
  for (const auto& [list, answer] : answers) {
    if (config::ActionStrictness(answer.Action) > config::ActionStrictness(result.Action)) {
      result = answer;
    }
  }
  return result;
}

// Scans each tool's rules from the back, so the first matching rule seen is the one that decides
// for its list. `decided` stops older rules of that list from being considered.
std::set<std::string> DisabledTools(const std::vector<std::string>& tools,
                                    const std::vector<PermissionRule>& rules) {
  std::set<std::string> disabled;
  for (const std::string& tool : tools) {
    const std::string permission = PermissionNameForTool(tool);
    std::set<int> decided;
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      // Rules are matched on the permission name only, not the pattern. A rule like {"bash", "rm
      // *", "deny"} can decide for its list without hiding bash, because its pattern is not "*".
      if (decided.contains(it->List) || !PermissionMatches(it->Permission, permission)) continue;
      // Hidden as soon as any one list's deciding rule is an unconditional deny, even if other
      // lists allow the tool.
      if (it->Pattern == "*" && it->Action == "deny") disabled.insert(tool);
      decided.insert(it->List);
    }
  }
  return disabled;
}

std::vector<PermissionRule> PermissionFromConfig(const Json& table) {
  std::vector<PermissionRule> rules;
  // A non-object value, such as an array or null, yields no rules instead of failing.
  if (!table.is_object()) return rules;
  // nlohmann::json keeps objects in a sorted map, so the rules come out in key order, not the
  // order in which the settings were written.
  for (const auto& [name, value] : table.items()) {
    if (value.is_string()) {
      rules.push_back({name, "*", value.get<std::string>()});
    } else if (value.is_object()) {
      for (const auto& [pattern, action] : value.items()) {
        // Non-text actions, such as numbers, are skipped silently. Only the pattern is expanded
        // for "~" or "$HOME"; the permission name is used as written.
        if (action.is_string())
          rules.push_back({name, expandPath(pattern), action.get<std::string>()});
      }
    }
  }
  return rules;
}

std::vector<PermissionRule> PermissionFromConfig(const std::map<std::string, std::string>& table) {
  std::vector<PermissionRule> rules;
  rules.reserve(table.size());
  // std::map iterates in key order. For example, {"bash": "allow", "*": "deny"} yields "*" first,
  // because '*' sorts before letters.
  for (const auto& [name, action] : table) rules.push_back({name, "*", action});
  return rules;
}

std::vector<PermissionRule> GlobalPermissionRules(const config::PermissionConfig& p) {
  std::vector<PermissionRule> rules;
  // The settings record is walked as JSON, so each field comes out in the order config::ToJSON
  // emits it.
  const platform::OrderedJson table = config::ToJSON(p);
  for (const auto& [name, value] : table.items()) {
    if (value.is_string()) {
      // An empty text marks the field as unset, and it adds no rule.
      if (!value.get_ref<const std::string&>().empty()) {
        rules.push_back({name, "*", value.get<std::string>()});
      }
    } else if (value.is_object()) {
      for (const auto& [pattern, action] : value.items()) {
        if (action.is_string())
          rules.push_back({"edit", expandPath(pattern), action.get<std::string>()});
      }
    }
  }
  return rules;
}

std::string expandPath(std::string_view text) {
  std::string home = config::EnvHome();
  // When no home is known, every text comes back unchanged, including "~" itself.
  if (home.empty()) return std::string(text);
  if (text == "~" || text == "$HOME") return home;
  for (std::string_view prefix : {std::string_view("~/"), std::string_view("$HOME/")}) {
    if (platform::StartsWith(text, prefix))
      return home + std::string(text.substr(prefix.size() - 1));
  }
  return std::string(text);
}

std::map<std::string, Agent> BuiltinAgents() {
  // The pattern that lets the planner edit plan files. Because "*" crosses "/", it also matches
  // files in subfolders of the plans folder.
  const std::string plan_files = platform::path::Join({".nimbo", "plans", "*.md"});
  // The explorer list denies everything, then allows the search and read tools by name. "list" and
  // "websearch" reach ls and WebSearch through the alias table. With the defaults in front, the
  // list holds 20 rules.
  std::vector<PermissionRule> explorer = {{"*", "*", "deny"}};
  for (const char* tool :
       {"grep", "glob", "list", "ls", "bash", "webfetch", "websearch", "codesearch", "read"}) {
    explorer.push_back({tool, "*", "allow"});
  }

  std::map<std::string, Agent> agents;
  // emplace keys each record by its own Name, so map order (by name) is the order callers see.
  auto add = [&](Agent a) { agents.emplace(a.Name, std::move(a)); };
  add(NewAgent("coder", "The default agent. Executes tools based on configured permissions.",
               "primary", 50, 0, false, "",
               Rules({{"question", "*", "allow"}, {"plan_enter", "*", "allow"}})));
  // The "edit" deny comes before the plan-file allow, so a plan file meets the allow last. Since
  // the allow's pattern is not "*", DisabledTools still offers the edit tools to the planner.
  add(NewAgent("planner", "Plan mode. Disallows all edit tools.", "primary", 30, 0, false, "",
               Rules({{"question", "*", "allow"},
                      {"plan_exit", "*", "allow"},
                      {"edit", "*", "deny"},
                      {"edit", plan_files, "allow"}})));
  add(NewAgent("general",
               "General-purpose agent for researching complex questions and executing multi-step "
               "tasks. Use this agent to execute multiple units of work in parallel.",
               "subagent", 50, 0, false, "",
               Rules({{"todoread", "*", "deny"}, {"todowrite", "*", "deny"}})));
  add(NewAgent("explorer", std::string(kExplorerDescription), "subagent", 20, 0, false,
               kExplorerPrompt, MergePermissions(defaultPermissions(), explorer)));
  // Steps 0 here, and the engine treats zero or less as its own default. The trailing "*" deny
  // blocks every tool and hides every tool for the hidden agents.
  add(NewAgent("compaction", "", "primary", 0, 0, true, kCompactionPrompt,
               Rules({{"*", "*", "deny"}})));
  add(NewAgent("title", "", "primary", 0, 0.5, true, kTitlePrompt, Rules({{"*", "*", "deny"}})));
  add(NewAgent("summary", "", "primary", 0, 0, true, kSummaryPrompt, Rules({{"*", "*", "deny"}})));
  return agents;
}

namespace {

// Builds the agent from the built-in records plus one settings record, with no layer split.
// GetAgent calls it both with the merged settings and with a record made from the user's layers
// alone.
Agent OwnAgent(const std::string& name, const config::Config* settings) {
  std::map<std::string, Agent> agents = BuiltinAgents();
  if (settings != nullptr) {
    // Creates a settings-only agent before the global rules are inserted, so the loop below gives
    // it the global rules too.
    if (auto it = settings->agent.find(name); it != settings->agent.end()) {
      (void)FindOrCreate(agents, name);
    }
    // Every agent's list begins with the ten defaults (FindOrCreate too).
    const std::vector<PermissionRule> global = GlobalPermissionRules(settings->permission);
    if (!global.empty()) {
      const size_t defaults = defaultPermissions().size();
      for (auto& [agent_name, a] : agents) {
        // Every record starts with the ten defaults, so the global rules go at index 10. That
        // places them after the defaults but before the agent's own rules, so they override the
        // defaults while the agent's own rules still win. The min only guards the index for a
        // shorter list.
        const size_t at = std::min(defaults, a.Permission.size());
        a.Permission.insert(a.Permission.begin() + static_cast<std::ptrdiff_t>(at), global.begin(),
                            global.end());
      }
    }
    if (auto it = settings->agent.find(name); it != settings->agent.end()) {
      const config::AgentConfig& entry = it->second;
      // Runs after the global rules have been inserted, so the rules appended below end up last
      // and override both the built-in rules and the global ones.
      Agent& a = FindOrCreate(agents, name);
      if (!entry.model.empty()) a.Model = entry.model;
      if (!entry.prompt.empty()) a.Prompt = entry.prompt;
      if (!entry.description.empty()) a.Description = entry.description;
      // A zero in the settings cannot be told from an absent temperature.
      if (entry.temperature != 0) a.Temperature = entry.temperature;
      if (!entry.mode.empty()) a.Mode = entry.mode;
      if (entry.steps > 0) a.Steps = entry.steps;
      // A non-empty list replaces the agent's tools outright, with no merging.
      if (!entry.tools.empty()) a.Tools = entry.tools;
      // Appended, so the user's rules win over the built-in ones.
      for (PermissionRule& r : PermissionFromConfig(entry.permission)) {
        a.Permission.push_back(std::move(r));
      }
    }
  }
  // A name that neither the built-in agents nor the settings know falls back to the built-in
  // coder. The result's Name is then "coder", and no settings entry for coder is applied.
  if (auto it = agents.find(name); it != agents.end()) return std::move(it->second);
  return std::move(agents.at("coder"));
}

// The tools offered under both lists; empty stands for every tool. Nothing
// in common is said by `none`.
std::vector<std::string> SharedTools(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b, bool& none) {
  // An empty list offers everything, so the other list alone decides; two empty lists give empty
  // (every tool).
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::vector<std::string> out;
  for (const std::string& t : a) {
    if (std::find(b.begin(), b.end(), t) != b.end()) out.push_back(t);
  }
  // `none` is only ever set here. An empty intersection keeps the earlier list rather than
  // returning an empty list, because an empty list would mean every tool. The caller turns `none`
  // into a deny-all rule.
  none = out.empty();
  return out.empty() ? a : out;
}

// The set of built-in names is built once, on first call, and reused afterwards.
bool IsBuiltin(const std::string& name) {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (const auto& [n, a] : BuiltinAgents()) out.insert(n);
    return out;
  }();
  return names.contains(name);
}

// The rules a project's layers give themselves, as one list: nothing but
// what they say, over an "allow" for everything.
Agent ProjectWords(const std::string& name, const config::LayeredRules& layered) {
  Agent a;
  // The leading allow makes the project's list answer "allow" wherever the project is silent.
  // Under the strictest-list rule, the project can then only tighten the other lists.
  a.Permission = {{"*", "*", "allow"}};
  for (PermissionRule& r : GlobalPermissionRules(layered.project_permission)) {
    a.Permission.push_back(std::move(r));
  }
  if (auto it = layered.project_agent.find(name); it != layered.project_agent.end()) {
    for (PermissionRule& r : PermissionFromConfig(it->second.permission)) {
      a.Permission.push_back(std::move(r));
    }
    // Copied as is; an absent project entry leaves Tools empty, which SharedTools treats as every
    // tool.
    a.Tools = it->second.tools;
  }
  return a;
}

}  // namespace

Agent GetAgent(const std::string& name, const config::Config* settings) {
  Agent a = OwnAgent(name, settings);
  // Without layered rules, the result of OwnAgent is final: one list, with every rule at List 0.
  if (settings == nullptr || !settings->layered) return a;
  const config::LayeredRules& layered = *settings->layered;

  // The record the user's own layers alone give.
  config::Config user;
  // Rebuilds what the user's layers alone would give, so the project's replacement of the `agent`
  // table cannot remove the user's allowances.
  user.permission = layered.user_permission;
  user.agent = layered.user_agent;
  user.default_agent = layered.user_default_agent;
  const std::string user_default =
      layered.user_default_agent.empty() ? "coder" : layered.user_default_agent;
  // An agent is known when it exists without the project, either built in or in the user's agent
  // table.
  const bool known = IsBuiltin(name) || layered.user_agent.contains(name);

  std::vector<Agent> bounds;
  // An agent only the project defines has no rules of the user's own: it
  // gets those of the agent the user would have run.
  if (known) bounds.push_back(OwnAgent(name, &user));
  // Coder asked for with project default "" gives two lists: the user's coder and the project. A
  // project-only agent "evil" gives the user's default agent plus the project. A built-in the
  // project made the default, such as explorer, gives three lists: explorer, the user's coder, and
  // the project.
  if (!known || (name == layered.project_default_agent && name != user_default)) {
    bounds.push_back(OwnAgent(user_default, &user));
  }
  bounds.push_back(ProjectWords(name, layered));

  // The merged record's own rules mix the two kinds of layer (a project's
  // `agent` table replaces the user's whole, taking the user's own allowances
  // with it): the lists above say all there is, each side on its own.
  a.Permission.clear();
  // List numbers follow the order of `bounds`. Because ties in EvaluatePermission keep the lowest
  // list, the user's list wins a tie over the project's.
  int list = -1;
  for (Agent& bound : bounds) {
    ++list;
    for (PermissionRule& r : bound.Permission) {
      // Tags each rule with its list, replacing whatever List value OwnAgent gave it.
      r.List = list;
      a.Permission.push_back(std::move(r));
    }
    bool none = false;
    // a.Tools starts from the merged settings, which for a known agent may be the project's own
    // list. Each bound then narrows it in turn.
    a.Tools = SharedTools(a.Tools, bound.Tools, none);
    // The two lists offer no tool in common: none is offered, nor may run.
    if (none) a.Permission.push_back({"*", "*", "deny", list});
  }
  return a;
}

// Applies only the fields a listing shows. Prompts, temperatures and permission rules stay as
// built, so this does not match what GetAgent returns for the same name.
std::vector<Agent> ListAgents(const config::Config* settings) {
  std::map<std::string, Agent> agents = BuiltinAgents();
  std::string default_agent = "coder";
  if (settings != nullptr) {
    for (const auto& [name, entry] : settings->agent)
      ApplyListed(FindOrCreate(agents, name), entry);
    // An empty default_agent in the settings leaves "coder" as the default.
    if (!settings->default_agent.empty()) default_agent = settings->default_agent;
  }
  std::vector<Agent> out;
  // A hidden default, such as "title", is left out altogether, and the listing then starts with
  // the first visible agent in name order.
  if (auto it = agents.find(default_agent); it != agents.end() && !it->second.Hidden) {
    out.push_back(it->second);
  }
  // The map is ordered by name, so the remaining agents come out sorted; the default is skipped
  // because it is already first.
  for (auto& [name, a] : agents) {
    if (name != default_agent && !a.Hidden) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace nimbo::agent
