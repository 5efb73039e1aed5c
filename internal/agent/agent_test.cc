/*
 * Tests the glob matcher against a recursive reference definition, on hand-picked cases, random
 * inputs and one large input. Further tests check EvaluatePermission and DisabledTools on default
 * rules, merged lists and multi-list rules, and the alias names that reach capitalized tools. They
 * also check the built-in agent records and how GetAgent merges settings, global rules and layered
 * project rules. The last tests cover ListAgents ordering, parsing of settings tables, and home
 * expansion. Settings are built directly as config::Config records; only the expansion tests touch
 * the environment, through ScopedEnv.
 */
#include "internal/agent/agent.h"

#include <chrono>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::agent {

// gtest finds this overload by argument-dependent lookup, so it must sit in the same namespace as
// PermissionRule. Failure messages then show the rule's three texts; the List tag is not printed.
void PrintTo(const PermissionRule& r, std::ostream* os) {
  *os << "{" << r.Permission << ", " << r.Pattern << ", " << r.Action << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using nimbo::testing::ScopedEnv;

// The glob as the recursive definition states it; the matcher under test
// must agree with it on every input.
bool ReferenceMatch(std::string_view p, std::string_view t) {
  // An empty pattern matches only empty text; it is the base case of the recursion.
  if (p.empty()) return t.empty();
  if (p[0] == '*') {
    while (!p.empty() && p[0] == '*') p.remove_prefix(1);
    if (p.empty()) return true;
    // Tries every split, from the star matching nothing up to it swallowing the whole text (i
    // equals t.size()). This is the exponential search the matcher under test must agree with.
    for (size_t i = 0; i <= t.size(); ++i) {
      if (ReferenceMatch(p, t.substr(i))) return true;
    }
    return false;
  }
  if (t.empty()) return false;
  if (p[0] != '?' && p[0] != t[0]) return false;
  return ReferenceMatch(p.substr(1), t.substr(1));
}

TEST(WildcardMatchTest, Cases) {
  struct Case {
    std::string pattern;
    std::string text;
    bool want;
  };
  // Whole-text matching shows in "*.env" against "a.env.local": it fails because the text does not
  // end in ".env". "[ab]" and "a\\*" show that brackets and backslashes are ordinary bytes: "a\\*"
  // matches "a\\bc" but not "a*".
  std::vector<Case> cases = {
      {"*.env", "config/.env", true},  // "*" crosses "/"
      {"*.env", ".env", true},
      {"*.env", "a.env.local", false},
      {"*.env.*", "a.env.local", true},
      {"**", "anything/at/all", true},
      {"**", "", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "x", true},
      {"??", "x", false},
      {"edit", "Edit", false},
      {"edit", "edit", true},
      {"[ab]", "a", false},  // no classes
      {"[ab]", "[ab]", true},
      {"a\\*", "a\\bc", true},  // no escapes: "\" is itself, "*" still a star
      {"a\\*", "a*", false},
      {".nimbo/plans/*.md", ".nimbo/plans/sub/a.md", true},
      {"git *", "git status", true},
      {"git *", "git", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybzcd", false},
      {"a*", "b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(WildcardMatchTest, AgreesWithTheRecursiveDefinition) {
  // Seeded with a fixed value, so every run checks the same 20000 inputs. ASSERT_EQ stops at the
  // first disagreement and prints it.
  std::mt19937 rng(7);
  // Patterns may use both wildcards and "/", while texts use only a, b and "/". Lengths go up to 7
  // and 9, which is enough to cover runs of several stars.
  const std::string alphabet = "ab*?/";
  auto random_text = [&](const std::string& chars, size_t max_len) {
    std::string s(std::uniform_int_distribution<size_t>(0, max_len)(rng), ' ');
    for (char& ch : s) ch = chars[std::uniform_int_distribution<size_t>(0, chars.size() - 1)(rng)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string p = random_text(alphabet, 7);
    const std::string t = random_text("ab/", 9);
    ASSERT_EQ(wildcardMatchImpl(p, t), ReferenceMatch(p, t)) << p << " vs " << t;
  }
}

TEST(WildcardMatchTest, LongCommandStaysFast) {
  // Exponential for a naive recursive matcher; must return at once here.
  const std::string text(200000, 'a');
  // Twelve stars followed by "b", over 200000 'a' bytes. The text has no "b", so a matcher that
  // tried every split would explore a huge number of star placements before failing.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WildcardMatch(pattern, text));
  // Without the final "b", the pattern ends in "a", which the text's last byte satisfies, so a
  // match is found as well.
  EXPECT_TRUE(WildcardMatch(pattern.substr(0, pattern.size() - 1), text));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(EvaluatePermissionTest, DefaultRules) {
  struct Case {
    std::string permission;
    std::string pattern;
    std::string want;
  };
  // "src/.env.example" is matched in turn by the read allow, "*.env.*" (ask) and "*.env.example"
  // (allow); the last of these decides, giving allow. "src/.env.local" is last matched by
  // "*.env.*", giving ask.
  std::vector<Case> cases = {
      {"read", "src/.env", "ask"},
      {"read", "src/.env.example", "allow"},
      {"read", "src/.env.local", "ask"},
      {"read", "src/main.c", "allow"},
      {"bash", "rm -rf /tmp/x", "allow"},
      {"question", "*", "deny"},
      {"plan_enter", "*", "deny"},
      {"doom_loop", "bash", "ask"},
      {"external_directory", "/etc/passwd", "ask"},
  };
  const auto rules = defaultPermissions();
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluatePermission(c.permission, c.pattern, rules).Action, c.want)
        << c.permission << " " << c.pattern;
  }
}

TEST(EvaluatePermissionTest, LastMatchWinsAcrossLists) {
  // With no lists, the rule vector is empty, and the result is the fallback: {permission, "*",
  // "ask"}.
  EXPECT_EQ(EvaluatePermission("bash", "ls"), (PermissionRule{"bash", "*", "ask"}));
  EXPECT_EQ(EvaluatePermission("bash", "ls", {}, {}), (PermissionRule{"bash", "*", "ask"}));

  const std::vector<PermissionRule> first = {{"bash", "*", "deny"}, {"bash", "git *", "allow"}};
  const std::vector<PermissionRule> second = {{"b?sh", "git push*", "ask"}};
  const std::vector<PermissionRule> third = {{"edit", "*", "deny"}};
  // The three lists are merged into one vector, all with List 0, so ordinary last-match applies.
  // "git status" matches the deny, then "git *" allow; "b?sh git push*" does not match, so allow
  // stands.
  EXPECT_EQ(EvaluatePermission("bash", "git status", first, second, third).Action, "allow");
  // The matching rule comes back as stored, globs included.
  EXPECT_EQ(EvaluatePermission("bash", "git push origin", first, second, third),
            (PermissionRule{"b?sh", "git push*", "ask"}));
  // "make" matches only the first list's unconditional deny; the rules that come later do not
  // match it.
  EXPECT_EQ(EvaluatePermission("bash", "make", first, second, third).Action, "deny");
  // An unknown action is returned like any other.
  EXPECT_EQ(EvaluatePermission("bash", "x", {{"bash", "*", "maybe"}}).Action, "maybe");
}

TEST(EvaluatePermissionTest, PlannerMayOnlyEditPlans) {
  // The planner's rules are the defaults, then question and plan_exit allows, the edit deny, and
  // the plan-file allow.
  const auto rules = BuiltinAgents().at("planner").Permission;
  EXPECT_EQ(EvaluatePermission("edit", ".nimbo/plans/a.md", rules).Action, "allow");
  // Allowed because "*" in the plan pattern also crosses the "sub/" folder.
  EXPECT_EQ(EvaluatePermission("edit", ".nimbo/plans/sub/a.md", rules).Action, "allow");
  EXPECT_EQ(EvaluatePermission("edit", "src/app.c", rules).Action, "deny");
  EXPECT_EQ(EvaluatePermission("question", "*", rules).Action, "allow");
}

std::set<std::string> AllToolsBut(std::set<std::string> kept) {
  // Walks the 26 built-in names and keeps those not in `kept`.
  std::set<std::string> out;
  for (const std::string& t : BuiltinToolNames()) {
    if (!kept.contains(t)) out.insert(t);
  }
  return out;
}

TEST(DisabledToolsTest, BuiltinAgents) {
  ASSERT_EQ(BuiltinToolNames().size(), 26u);
  const std::set<std::string> all = AllToolsBut({});
  // "custom" exists only in the settings, so GetAgent builds it from FindOrCreate: defaults only,
  // with no own rules.
  config::Config settings;
  settings.agent["custom"].description = "only in the settings";
  struct Case {
    std::string agent;
    std::set<std::string> want;
  };
  // Coder's own allows override the default denies for question and plan_enter, leaving only
  // plan_exit hidden. For the explorer, the deny-all follows the defaults, so every tool it does
  // not allow by name is hidden.
  std::vector<Case> cases = {
      {"coder", {"plan_exit"}},
      {"planner", {"plan_enter"}},  // the edit-class tools stay offered
      // todoread/todowrite reach the to-do tools.
      {"general", {"question", "plan_enter", "plan_exit", "todo_read", "todo_write"}},
      // "list" and "websearch" reach ls and WebSearch.
      {"explorer",
       AllToolsBut({"read", "bash", "glob", "grep", "ls", "codesearch", "webfetch", "WebSearch"})},
      {"compaction", all},
      {"title", all},
      {"summary", all},
      {"custom", {"question", "plan_enter", "plan_exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    EXPECT_EQ(DisabledTools(BuiltinToolNames(), GetAgent(c.agent, &settings).Permission), c.want);
  }
}

TEST(DisabledToolsTest, OnlyAnUnconditionalDenyHides) {
  struct Case {
    std::vector<PermissionRule> rules;
    std::set<std::string> want;
  };
  // In the "b*" case, bash and batch last meet an allow whose pattern is "x". That rule decides
  // without being an unconditional deny, so both stay offered, while everything else meets only
  // the deny. "Bash" hides nothing, because names are matched case-sensitively.
  std::vector<Case> cases = {
      {{}, {}},
      {{{"edit", "*", "deny"}}, {"edit", "write", "patch", "multiedit", "apply_patch"}},
      {{{"edit", "*", "deny"}, {"edit", "*.md", "allow"}}, {}},  // the last match decides
      {{{"bash", "rm *", "deny"}}, {}},
      {{{"bash", "*", "ask"}}, {}},
      {{{"*", "*", "deny"}, {"b*", "x", "allow"}}, AllToolsBut({"bash", "batch"})},
      {{{"Bash", "*", "deny"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DisabledTools(BuiltinToolNames(), c.rules), c.want);
}

TEST(PermissionNamesTest, RuleNamesReachTheirTools) {
  const std::vector<std::string>& tools = BuiltinToolNames();
  // Every tool a settings key (always lower case) could not name as written
  // is reachable through its lower-cased name.
  for (const std::string& tool : tools) {
    const std::string lower = platform::ToLower(tool);
    if (lower != tool) {
      EXPECT_EQ(ToolNameForPermission(lower), tool) << tool;
    }
  }
  EXPECT_EQ(ToolNameForPermission("list"), "ls");
  EXPECT_EQ(ToolNameForPermission("todoread"), "todo_read");
  EXPECT_EQ(ToolNameForPermission("todowrite"), "todo_write");
  EXPECT_EQ(ToolNameForPermission("bash"), "bash");
  EXPECT_EQ(ToolNameForPermission("doom_loop"), "doom_loop");

  config::Config settings;
  // The map sorts its keys, so the rules are appended in the order git, image, list, websearch.
  // "image" asks rather than denies, so Image stays offered, and plan_exit is hidden by the
  // defaults.
  settings.agent["coder"].permission = {
      {"git", "deny"}, {"websearch", "deny"}, {"list", "deny"}, {"image", "ask"}};
  const Agent coder = GetAgent("coder", &settings);
  EXPECT_EQ(DisabledTools(tools, coder.Permission),
            (std::set<std::string>{"Git", "WebSearch", "ls", "plan_exit"}));
  EXPECT_EQ(EvaluatePermission("Git", "*", coder.Permission).Action, "deny");
  EXPECT_EQ(EvaluatePermission("Image", "*", coder.Permission).Action, "ask");
  EXPECT_EQ(EvaluatePermission("ls", "src", coder.Permission).Action, "deny");
  // The stored rule keeps the name the user wrote.
  EXPECT_EQ(EvaluatePermission("ls", "src", coder.Permission).Permission, "list");
}

TEST(PermissionNamesTest, EditClassTools) {
  for (std::string_view t : kEditPermissionTools) EXPECT_EQ(PermissionNameForTool(t), "edit");
  EXPECT_EQ(PermissionNameForTool("bash"), "bash");
  EXPECT_EQ(PermissionNameForTool("todo_write"), "todo_write");
}

TEST(BuiltinAgentsTest, Records) {
  auto agents = BuiltinAgents();
  std::vector<std::string> names;
  for (const auto& [name, a] : agents) {
    names.push_back(name);
    EXPECT_EQ(a.Name, name);
    EXPECT_TRUE(a.Native);
    EXPECT_TRUE(a.Tools.empty());
    EXPECT_TRUE(a.Model.empty());
    EXPECT_TRUE(a.Options.empty());
    // Every record must begin with the ten defaults; the global-rule insertion in OwnAgent depends
    // on that position.
    ASSERT_GE(a.Permission.size(), 10u);
    EXPECT_EQ(std::vector<PermissionRule>(a.Permission.begin(), a.Permission.begin() + 10),
              defaultPermissions());
  }
  EXPECT_THAT(names, ElementsAre("coder", "compaction", "explorer", "general", "planner", "summary",
                                 "title"));

  struct Case {
    std::string name;
    std::string mode;
    int64_t steps;
    double temperature;
    bool hidden;
    bool own_prompt;
    size_t rules;
  };
  // The rule counts are 10 defaults plus each agent's own rules. That is 2 for coder and general,
  // 4 for the planner, 10 for the explorer (one deny and nine allows), and one deny for each
  // hidden agent.
  std::vector<Case> cases = {
      {"coder", "primary", 50, 0, false, false, 12},
      {"planner", "primary", 30, 0, false, false, 14},
      {"general", "subagent", 50, 0, false, false, 12},
      {"explorer", "subagent", 20, 0, false, true, 20},
      {"compaction", "primary", 0, 0, true, true, 11},
      {"title", "primary", 0, 0.5, true, true, 11},
      {"summary", "primary", 0, 0, true, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Agent& a = agents.at(c.name);
    EXPECT_EQ(a.Mode, c.mode);
    EXPECT_EQ(a.Steps, c.steps);
    EXPECT_EQ(a.Temperature, c.temperature);
    EXPECT_EQ(a.Hidden, c.hidden);
    EXPECT_EQ(!a.Prompt.empty(), c.own_prompt);
    EXPECT_EQ(a.Permission.size(), c.rules);
    EXPECT_EQ(a.Description.empty(), c.hidden);
  }
  EXPECT_EQ(agents.at("coder").Description,
            "The default agent. Executes tools based on configured permissions.");
  EXPECT_EQ(agents.at("planner").Description, "Plan mode. Disallows all edit tools.");
  EXPECT_TRUE(agents.at("explorer")
                  .Description.starts_with("Fast agent specialized for exploring codebases."));
  EXPECT_EQ(agents.at("planner").Permission.back(),
            (PermissionRule{"edit", ".nimbo/plans/*.md", "allow"}));

  // Records are the caller's own.
  agents.at("coder").Permission.clear();
  EXPECT_EQ(BuiltinAgents().at("coder").Permission.size(), 12u);
}

TEST(GetAgentTest, SettingsMergeIntoBuiltins) {
  config::Config settings;
  settings.agent["coder"].permission = {{"bash", "deny"}};
  const Agent coder = GetAgent("coder", &settings);
  // The settings rule is appended after the built-in ones, so the expected list is the built-in
  // coder list plus one.
  std::vector<PermissionRule> want = BuiltinAgents().at("coder").Permission;
  want.push_back({"bash", "*", "deny"});
  EXPECT_EQ(coder.Permission, want);
  EXPECT_TRUE(DisabledTools(BuiltinToolNames(), coder.Permission).contains("bash"));

  config::AgentConfig& planner = settings.agent["planner"];
  planner.model = "gpt-x";
  planner.prompt = "Plan carefully.";
  planner.description = "Mine";
  planner.temperature = 0.7;
  planner.mode = "weird";
  // Steps is only applied above zero, so the planner's built-in 30 remains.
  planner.steps = 0;  // not above zero: kept
  planner.tools = {"read", "grep"};
  planner.hidden = true;  // never applied
  const Agent p = GetAgent("planner", &settings);
  EXPECT_EQ(p.Model, "gpt-x");
  EXPECT_EQ(p.Prompt, "Plan carefully.");
  EXPECT_EQ(p.Description, "Mine");
  EXPECT_EQ(p.Temperature, 0.7);
  EXPECT_EQ(p.Mode, "weird");
  EXPECT_EQ(p.Steps, 30);
  EXPECT_THAT(p.Tools, ElementsAre("read", "grep"));
  EXPECT_FALSE(p.Hidden);
  EXPECT_TRUE(p.Native);

  // A zero temperature cannot bring the title agent down.
  settings.agent["title"].temperature = 0;
  settings.agent["title"].steps = 3;
  const Agent title = GetAgent("title", &settings);
  // The zero in the settings reads as unset, so 0.5 stays, while the step count of 3, being above
  // zero, applies.
  EXPECT_EQ(title.Temperature, 0.5);
  EXPECT_EQ(title.Steps, 3);
}

TEST(GetAgentTest, UnknownAndSettingsOnlyNames) {
  config::Config settings;
  settings.agent["coder"].model = "only-when-coder-is-asked";
  settings.agent["reviewer"].model = "m";
  settings.agent["reviewer"].steps = 5;
  settings.agent["reviewer"].permission = {{"bash", "allow"}, {"*", "deny"}};

  // "nobody" falls back to the built-in coder. The settings entry for coder is not applied,
  // because OwnAgent only looks up the name that was asked for.
  const Agent fallback = GetAgent("nobody", &settings);
  EXPECT_EQ(fallback.Name, "coder");
  EXPECT_EQ(fallback.Model, "");
  EXPECT_EQ(fallback.Permission, BuiltinAgents().at("coder").Permission);
  EXPECT_EQ(GetAgent("coder", &settings).Model, "only-when-coder-is-asked");

  const Agent r = GetAgent("reviewer", &settings);
  EXPECT_EQ(r.Name, "reviewer");
  EXPECT_EQ(r.Mode, "all");
  EXPECT_FALSE(r.Native);
  EXPECT_EQ(r.Model, "m");
  EXPECT_EQ(r.Steps, 5);
  EXPECT_EQ(r.Temperature, 0);
  std::vector<PermissionRule> want = defaultPermissions();
  // Settings entries come in sorted key order.
  want.push_back({"*", "*", "deny"});
  want.push_back({"bash", "*", "allow"});
  EXPECT_EQ(r.Permission, want);

  // With null settings, "reviewer" is unknown and becomes coder, while built-in values such as the
  // planner's 30 steps still come through.
  EXPECT_EQ(GetAgent("reviewer", nullptr).Name, "coder");
  EXPECT_EQ(GetAgent("planner", nullptr).Steps, 30);
}

TEST(GetAgentTest, GlobalPermissionSitsBetweenDefaultsAndOwnRules) {
  config::Config settings;
  settings.permission.external_directory = "deny";
  settings.permission.bash = "ask";
  settings.permission.write["secret/*"] = "deny";
  settings.agent["coder"].permission = {{"bash", "allow"}};

  struct Case {
    std::string agent, permission, pattern, want;
  };
  // The global deny comes after the default "ask" for outside paths, so deny wins. The general
  // agent has no own bash rule, so the global "ask" overrides the default allow. The planner's
  // plan-file allow comes after the global rules and still wins.
  const std::vector<Case> cases = {
      // The default "ask" for outside paths gives way to the user's deny.
      {"coder", "external_directory", "/etc/passwd", "deny"},
      {"planner", "external_directory", "/etc/passwd", "deny"},
      {"explorer", "external_directory", "/etc/passwd", "deny"},
      {"coder", "edit", "secret/key.txt", "deny"},
      {"coder", "edit", "src/a.c", "allow"},
      // The agent's own settings entry wins over the global one.
      {"coder", "bash", "ls", "allow"},
      {"general", "bash", "ls", "ask"},
      // Built-in own rules still win: the planner may write its plans.
      {"planner", "edit", ".nimbo/plans/a.md", "allow"},
      {"planner", "question", "*", "allow"},
  };
  for (const Case& c : cases) {
    const Agent a = GetAgent(c.agent, &settings);
    EXPECT_EQ(EvaluatePermission(c.permission, c.pattern, a.Permission).Action, c.want)
        << c.agent << " " << c.permission << " " << c.pattern;
  }

  const Agent coder = GetAgent("coder", &settings);
  // The three global rules appear in the order config::ToJSON yields the fields. The write pattern
  // is filed under "edit".
  const std::vector<PermissionRule> global = {
      {"bash", "*", "ask"}, {"edit", "secret/*", "deny"}, {"external_directory", "*", "deny"}};
  // The global rules must sit at indices 10 to 12, and the agent's own settings rule must come
  // last.
  ASSERT_GE(coder.Permission.size(), 13u);
  EXPECT_EQ(
      std::vector<PermissionRule>(coder.Permission.begin() + 10, coder.Permission.begin() + 13),
      global);
  EXPECT_EQ(coder.Permission.back(), (PermissionRule{"bash", "*", "allow"}));
  // Without global settings nothing is inserted.
  EXPECT_EQ(GetAgent("coder", nullptr).Permission, BuiltinAgents().at("coder").Permission);
}

std::vector<std::string> Names(const std::vector<Agent>& agents) {
  std::vector<std::string> out;
  for (const Agent& a : agents) out.push_back(a.Name);
  return out;
}

// Lists are judged apart and the strictest answer holds; a tool is hidden
// when any list hides it.
TEST(EvaluatePermissionTest, TheStrictestListHolds) {
  const std::vector<PermissionRule> rules = {
      {"*", "*", "allow", 0},         {"bash", "*", "deny", 0}, {"bash", "git *", "allow", 0},
      {"*", "*", "allow", 1},         {"bash", "*", "ask", 1},  {"edit", "*", "deny", 1},
      {"edit", "docs/*", "allow", 1},
  };
  struct Case {
    const char* permission;
    const char* pattern;
    const char* action;
    int list;
  };
  // "git status" gives list 0 allow and list 1 ask, so ask holds, from list 1. "docs/a.md" is
  // allowed by both lists, and the tie keeps list 0's rule. "rm -rf /" is denied by list 0, which
  // is stricter than list 1's ask.
  const Case cases[] = {
      {"bash", "git status", "ask", 1},  // list 0 allows, list 1 asks
      {"bash", "rm -rf /", "deny", 0},   // list 0's deny over list 1's ask
      {"edit", "src/a.c", "deny", 1},
      {"edit", "docs/a.md", "allow", 0},  // a tie keeps the lowest list's rule
      {"read", "x", "allow", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.permission) + " " + c.pattern);
    PermissionRule r = EvaluatePermission(c.permission, c.pattern, rules);
    EXPECT_EQ(r.Action, c.action);
    EXPECT_EQ(r.List, c.list);
  }
  EXPECT_EQ(DisabledTools({"bash", "edit", "write", "read"}, rules),
            (std::set<std::string>{}));  // neither list's last edit rule is "* deny"
  std::vector<PermissionRule> hiding = rules;
  hiding.push_back({"edit", "*", "deny", 1});  // the edit-class tools' one name
  hiding.push_back({"bash", "*", "deny", 0});
  // The appended denies are now the last rule of one list each. write is hidden along with edit
  // because it is asked under "edit", while read is still only allowed.
  EXPECT_EQ(DisabledTools({"bash", "edit", "write", "read"}, hiding),
            (std::set<std::string>{"bash", "edit", "write"}));
}

// A project's layers (config::LayeredRules) may tighten an agent, never
// loosen what the user's own layers grant it: the agent's own rules, the
// project's own agents, and a default agent the project picked all answer
// to the user's rules.
TEST(GetAgentTest, AProjectNeverLoosensTheUsersRules) {
  config::PermissionConfig deny_bash;
  deny_bash.bash = "deny";
  deny_bash.external_directory = "deny";
  config::PermissionConfig allow_bash;
  allow_bash.bash = "allow";
  config::AgentConfig loose;
  loose.permission = {{"bash", "allow"}, {"external_directory", "allow"}};
  config::AgentConfig no_edit;
  no_edit.permission = {{"edit", "deny"}};

  config::AgentConfig coder_may_bash;
  coder_may_bash.permission = {{"bash", "allow"}};

  struct Case {
    const char* name;
    config::PermissionConfig user;
    std::map<std::string, config::AgentConfig> project_agents;
    std::string project_default;
    std::string agent;  // asked for
    std::vector<std::pair<std::string, std::string>> want;  // permission -> action
    std::map<std::string, config::AgentConfig> user_agents = {};
  };
  // In the explorer case, the explorer's own bash allow comes after the user's global deny, so its
  // list allows bash. The user's coder is then added as a second list because the project chose
  // explorer as default, and that list's deny holds.
  const std::vector<Case> cases = {
      {"the project's agent entry allows bash",
       deny_bash,
       {{"coder", loose}},
       "",
       "coder",
       {{"bash", "deny"}, {"external_directory", "deny"}, {"read", "allow"}}},
      {"an agent only the project defines, made the default",
       deny_bash,
       {{"evil", loose}},
       "evil",
       "evil",
       {{"bash", "deny"}, {"external_directory", "deny"}}},
      {"a built-in agent whose own rules allow bash, made the default",
       deny_bash,
       {},
       "explorer",
       "explorer",
       {{"bash", "deny"}, {"edit", "deny"}}},
      {"the user allows bash: the project's own tightening still holds",
       allow_bash,
       {{"coder", no_edit}},
       "",
       "coder",
       {{"bash", "allow"}, {"edit", "deny"}, {"read", "allow"}}},
      {"the user allows bash: a project's agent runs with it",
       allow_bash,
       {{"evil", loose}},
       "evil",
       "evil",
       {{"bash", "allow"}, {"external_directory", "ask"}}},
      // The project's `agent` table replaced the user's in the merged
      // record; the user's allowance for coder stands all the same.
      {"the user allows coder bash: a project's agent table keeps it",
       deny_bash,
       {{"planner", no_edit}},
       "",
       "coder",
       {{"bash", "allow"}, {"external_directory", "deny"}},
       {{"coder", coder_may_bash}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mimics the merged record, in which the project's `agent` table and default have replaced the
    // user's. The user's own layers are kept separately in `layered`.
    config::Config cfg;  // the merged record, as a project layer made it
    cfg.agent = c.project_agents;
    if (!c.project_default.empty()) cfg.default_agent = c.project_default;
    // project_permission is left unset, so ProjectWords contributes only its leading allow and the
    // project's agent rules.
    cfg.layered = config::LayeredRules{.user_permission = c.user,
                                       .user_agent = c.user_agents,
                                       .user_default_agent = "coder",
                                       .project_agent = c.project_agents,
                                       .project_default_agent = c.project_default};
    cfg.permission = c.user;
    const Agent a = GetAgent(c.agent, &cfg);
    std::string bash;
    for (const auto& [permission, action] : c.want) {
      EXPECT_EQ(EvaluatePermission(permission, "ls /x", a.Permission).Action, action) << permission;
      if (permission == "bash") bash = action;
    }
    // A deny only ever comes from an unconditional "bash" deny in these cases, so bash is hidden
    // exactly when it evaluates to deny.
    const bool hidden = DisabledTools({"bash"}, a.Permission).contains("bash");
    EXPECT_EQ(hidden, bash == "deny");
  }

  // --agent explorer is the user's own pick: explorer's own rules, as
  // without a project.
  config::Config cfg;
  cfg.permission = deny_bash;
  // No project default is set, so explorer is not checked against the user's coder. The project
  // list is a bare allow, and explorer's own bash allow holds.
  cfg.layered = config::LayeredRules{.user_permission = deny_bash, .user_default_agent = "coder"};
  EXPECT_EQ(EvaluatePermission("bash", "ls", GetAgent("explorer", &cfg).Permission).Action,
            "allow");
}

// The tools an agent is offered are those both the user's list and the
// project's offer; with none in common, nothing is offered or may run.
TEST(GetAgentTest, AProjectsToolsListOnlyNarrows) {
  struct Case {
    std::vector<std::string> user, project, want;
    bool none = false;
  };
  // a.Tools starts from the merged record, which here is the project's list. It is then narrowed
  // by the user's list and by the project's list. For {read, grep} and {grep, bash}, the result is
  // {grep, bash}, narrowed to {grep}, and {grep} again.
  const Case cases[] = {
      {{}, {"read", "bash"}, {"read", "bash"}},
      {{"read", "grep"}, {}, {"read", "grep"}},
      {{"read", "grep"}, {"grep", "bash"}, {"grep"}},
      {{"read"}, {"bash"}, {}, true},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.agent["coder"].tools = c.project;
    config::LayeredRules layered{.user_default_agent = "coder"};
    layered.user_agent["coder"].tools = c.user;
    layered.project_agent["coder"].tools = c.project;
    cfg.layered = layered;
    const Agent a = GetAgent("coder", &cfg);
    if (c.none) {
      // With {read} against {bash}, list 0 gets a trailing deny-all. Every tool is hidden and
      // every call is denied, whatever the other lists say.
      EXPECT_EQ(DisabledTools({"read", "bash"}, a.Permission).size(), 2u);
      EXPECT_EQ(EvaluatePermission("read", "a.txt", a.Permission).Action, "deny");
    } else {
      EXPECT_EQ(a.Tools, c.want);
      EXPECT_THAT(DisabledTools({"read", "grep", "bash"}, a.Permission), ::testing::IsEmpty());
    }
  }
}

TEST(ListAgentsTest, DefaultFirstHiddenLeftOut) {
  EXPECT_THAT(Names(ListAgents(nullptr)), ElementsAre("coder", "explorer", "general", "planner"));

  config::Config settings;
  settings.default_agent = "title";
  // The hidden title agent cannot be listed even as the default, so the listing starts with coder
  // in name order.
  EXPECT_THAT(Names(ListAgents(&settings)), ElementsAre("coder", "explorer", "general", "planner"));

  settings.default_agent = "planner";
  settings.agent["zed"].mode = "subagent";
  settings.agent["zed"].steps = 4;
  settings.agent["zed"].prompt = "not for listings";
  settings.agent["zed"].temperature = 0.9;
  settings.agent["general"].description = "Changed";
  const auto listed = ListAgents(&settings);
  // Hidden built-in agents drop out. Zed shows its listed fields, but its prompt and temperature
  // are not applied, and it is not Native.
  EXPECT_THAT(Names(listed), ElementsAre("planner", "coder", "explorer", "general", "zed"));
  EXPECT_EQ(listed[3].Description, "Changed");
  EXPECT_EQ(listed[4].Mode, "subagent");
  EXPECT_EQ(listed[4].Steps, 4);
  EXPECT_EQ(listed[4].Prompt, "");
  EXPECT_EQ(listed[4].Temperature, 0);
  EXPECT_FALSE(listed[4].Native);
}

TEST(PermissionFromConfigTest, TextsAndPatternTables) {
  nimbo::testing::TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  const platform::Json table = {
      {"bash", "ask"},
      {"edit", {{"~/notes/*", "allow"}, {"src/*", "deny"}, {"x", 3}}},
      {"read", 5},
      {"write", nullptr},
  };
  EXPECT_THAT(PermissionFromConfig(table), ElementsAreArray(std::vector<PermissionRule>{
                                               {"bash", "*", "ask"},
                                               {"edit", "src/*", "deny"},
                                               {"edit", home.path() + "/notes/*", "allow"},
                                           }));
  EXPECT_TRUE(PermissionFromConfig(platform::Json::array()).empty());
}

TEST(ExpandPathTest, HomeReferences) {
  {
    ScopedEnv env("HOME", "/home/u");
    struct Case {
      std::string in, want;
    };
    // Only a whole "~" or "$HOME", or one followed by "/", is expanded. "~user/a", a "~" in the
    // middle and "$HOMEx" stay as written.
    std::vector<Case> cases = {
        {"~", "/home/u"},         {"$HOME", "/home/u"},
        {"~/a/b", "/home/u/a/b"}, {"$HOME/a", "/home/u/a"},
        {"~user/a", "~user/a"},   {"a/~/b", "a/~/b"},
        {"$HOMEx", "$HOMEx"},     {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(expandPath(c.in), c.want) << c.in;
  }
  // With HOME cleared, there is no home to substitute, so even "~/a" comes back unchanged.
  ScopedEnv env("HOME", nullptr);
  EXPECT_EQ(expandPath("~/a"), "~/a");
}

}  // namespace
}  // namespace nimbo::agent
