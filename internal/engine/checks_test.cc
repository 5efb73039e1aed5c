#include "internal/engine/checks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/testing/test_server.h"
#include "internal/tool/tool.h"

namespace nimbo::engine {
namespace {

using agent::PermissionRule;
using platform::Json;

Json J(const char* text) { return Json::parse(text); }

TEST(IsDoomLoopTest, Table) {
  const Json in = J(R"({"b":{"y":1,"x":[1,{"q":2,"p":3}]},"a":"s"})");
  const Json reordered = J(R"({"a":"s","b":{"x":[1.0,{"p":3,"q":2.0}],"y":1}})");
  const Json other = J(R"({"a":"t"})");
  struct Case {
    const char* name;
    std::vector<ToolCallRecord> history;
    std::string tool;
    Json input;
    bool want;
  };
  std::vector<Case> cases = {
      {"empty history", {}, "read", in, false},
      {"one call", {{"read", in}}, "read", in, false},
      {"third identical call, keys in another order",
       {{"read", in}, {"read", reordered}},
       "read",
       reordered,
       true},
      {"older calls do not count", {{"read", in}, {"read", in}, {"ls", in}}, "read", in, false},
      {"newest two decide", {{"ls", in}, {"read", in}, {"read", in}}, "read", in, true},
      {"other input", {{"read", in}, {"read", in}}, "read", other, false},
      {"other name", {{"read", in}, {"read", in}}, "Read", in, false},
      {"a differing call between",
       {{"read", in}, {"read", other}, {"read", in}},
       "read",
       in,
       false},
      {"null inputs match", {{"ls", Json()}, {"ls", Json()}}, "ls", Json(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDoomLoop(c.history, c.tool, c.input), c.want) << c.name;
  }
}

TEST(CanonicalJSONTest, SortsKeysAndWritesNumbersAsReals) {
  EXPECT_EQ(canonicalJSON(J(R"({"b":1,"a":{"d":2,"c":1.0}})")),
            canonicalJSON(J(R"({"a":{"c":1,"d":2.0},"b":1.0})")));
  EXPECT_NE(canonicalJSON(J(R"({"a":1})")), canonicalJSON(J(R"({"a":"1"})")));
  EXPECT_NE(canonicalJSON(J(R"([1,2])")), canonicalJSON(J(R"([2,1])")));
}

TEST(PermissionPatternTest, OnlyTheDeclaredArgumentCounts) {
  struct Case {
    const char* tool;
    const char* input;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           // Keys of the model's own beside the declared one change nothing.
           {"edit", R"({"filePath":"a.go","path":"b"})", "b"},
           {"read", R"({"filePath":"/etc/passwd","file_path":"/x"})", "*"},
           {"ls", R"({"filePath":null,"file_path":[],"path":"dir"})", "dir"},
           {"write", R"({"path":""})", ""},
           {"grep", R"({"pattern":"x","path":5})", "*"},
           {"LSP", R"({"file":"a.go","path":"/outside"})", "a.go"},
           {"bash", R"({"command":"ls -la","path":"/x"})", "ls -la"},
           {"bash", R"({"command":7})", "*"},
           {"Git", R"({"command":"status","path":"/x"})", "*"},
           {"bash", R"("not an object")", "*"},
           {"no_such_tool", R"({"path":"/x"})", "*"},
       }) {
    auto def = tool::GetRegistry().Get(c.tool);
    EXPECT_EQ(permissionPattern(def.get(), J(c.input)), c.want) << c.tool << " " << c.input;
  }
}

TEST(CheckPermissionRulesTest, Table) {
  const std::string work = "/home/u/proj";
  const std::vector<PermissionRule> externalDenied = {
      {"*", "*", "allow"}, {"edit", "*", "allow"}, {"external_directory", "*", "deny"}};
  const std::vector<PermissionRule> editNarrow = {
      {"*", "*", "allow"}, {"edit", "*.env", "deny"}, {"bash", "rm *", "ask"}};
  const std::vector<PermissionRule> externalAsk = {{"*", "*", "allow"},
                                                   {"external_directory", "*", "ask"}};
  struct Case {
    const char* name;
    std::vector<PermissionRule> rules;
    const char* tool;
    const char* input;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no rules allows everything", {}, "bash", R"({"command":"rm -rf /"})", "allow"},
      {"absolute path outside", externalDenied, "edit", R"({"path":"/etc/passwd"})", "deny"},
      {"relative path out through ..", externalDenied, "write", R"({"path":"../other/x.txt"})",
       "deny"},
      {"sibling sharing the name's start", externalDenied, "read",
       R"({"path":"/home/u/proj-secrets/k"})", "deny"},
      {"absolute path inside", externalDenied, "edit", R"({"path":"/home/u/proj/a.go"})", "allow"},
      {"relative path inside, with ..", externalDenied, "edit", R"({"path":"sub/../a.go"})",
       "allow"},
      {"the work dir itself", externalDenied, "ls", R"({"path":"/home/u/proj"})", "allow"},
      {"bash command from outside", externalDenied, "bash", R"({"command":"/usr/bin/rm x"})",
       "deny"},
      {"bash command inside", externalDenied, "bash", R"({"command":"/home/u/proj/run.sh"})",
       "allow"},
      {"bash command not starting with /", externalDenied, "bash",
       R"({"command":"cat /etc/passwd"})", "allow"},
      {"bash path into a sibling", externalDenied, "bash", R"({"command":"/home/u/proj2/run.sh"})",
       "deny"},
      {"no pattern is never outside", externalDenied, "webfetch", R"({"url":"http://x"})", "allow"},
      {"external asked only: the rule for the call decides", externalAsk, "read",
       R"({"path":"/etc/hosts"})", "allow"},
      {"edit rule applies to write", editNarrow, "write", R"({"path":"prod.env"})", "deny"},
      {"edit rule leaves other paths", editNarrow, "multiedit", R"({"path":"a.go"})", "allow"},
      {"bash command pattern", editNarrow, "bash", R"({"command":"rm -rf build"})", "ask"},
      {"no matching rule asks", {{"read", "*", "allow"}}, "ls", R"({"path":"."})", "ask"},
      {"other action words pass through", {{"ls", "*", "maybe"}}, "ls", R"({})", "maybe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPermissionRules(c.rules, c.tool, J(c.input), work), c.want) << c.name;
  }
  // With the working directory unknown, a path cannot be shown to lie inside.
  EXPECT_EQ(checkPermissionRules(externalDenied, "read", J(R"({"path":"a"})"), ""), "deny");
}

TEST(JudgeToolCallTest, GitSettingsAndProgramsAreJudgedByTheBashRulesToo) {
  const std::string work = "/home/u/proj";
  const std::vector<PermissionRule> bashDenied = {{"*", "*", "allow"}, {"bash", "*", "deny"}};
  const std::vector<PermissionRule> bashAllowed = {{"*", "*", "allow"}};
  struct Case {
    const char* tool;
    const char* input;
    std::string refusal;  // Why() under bashDenied; empty: allowed
  };
  const std::vector<Case> cases = {
      {"write", R"({"path":".git/config","content":""})", "rule bash * deny, on .git/config"},
      {"edit", R"({"path":"sub/.GIT/hooks/pre-commit"})",
       "rule bash * deny, on sub/.GIT/hooks/pre-commit"},
      {"write", R"({"path":"/home/u/proj/.git"})", "rule bash * deny, on .git"},
      {"Git", R"({"operation":"custom","args":["rev-parse","HEAD"]})",
       "rule bash * deny, on git rev-parse HEAD"},
      {"Git", R"({"operation":"diff","args":["--ext-diff"]})",
       "rule bash * deny, on git diff --ext-diff"},
      {"Docker", R"({"operation":"run","image":"alpine"})",
       "rule bash * deny, on docker run alpine"},
      // Reading git's files, writing elsewhere, plain git and docker stay the
      // tools' own business.
      {"read", R"({"path":".git/config"})", ""},
      {"write", R"({"path":"src/.gitignore"})", ""},
      {"Git", R"({"operation":"status"})", ""},
      {"Docker", R"({"operation":"ps"})", ""},
  };
  for (const Case& c : cases) {
    auto def = tool::GetRegistry().Get(c.tool);
    PermissionVerdict v = judgeToolCall(bashDenied, c.tool, def.get(), J(c.input), work);
    EXPECT_EQ(v.Denied(), !c.refusal.empty()) << c.tool << " " << c.input;
    if (v.Denied()) {
      EXPECT_EQ(v.Why(), c.refusal);
    }
    EXPECT_EQ(judgeToolCall(bashAllowed, c.tool, def.get(), J(c.input), work).Action, "allow")
        << c.tool << " " << c.input;
  }
  // The patch tools' files are judged the same way.
  EXPECT_EQ(judgeToolPath(bashDenied, "apply_patch", ".git/info/attributes", false, work).Why(),
            "rule bash * deny, on .git/info/attributes");
}

TEST(JudgeToolCallTest, RefusalsNameTheRuleAndWhatItJudged) {
  const std::vector<PermissionRule> rules = {
      {"*", "*", "allow"}, {"external_directory", "*", "deny"}, {"read", "*.env", "deny"}};
  PermissionVerdict outside = judgeToolCall(rules, "read", tool::GetRegistry().Get("read").get(),
                                            J(R"({"path":"/etc/passwd"})"), "/home/u/proj");
  EXPECT_EQ(permissionDeniedText(outside),
            "Permission denied: this tool is not allowed for the current agent "
            "(rule external_directory * deny, on /etc/passwd)");
  PermissionVerdict own = judgeToolCall(rules, "read", tool::GetRegistry().Get("read").get(),
                                        J(R"({"path":"conf/.env"})"), "/home/u/proj");
  EXPECT_EQ(own.Why(), "rule read *.env deny, on conf/.env");
  PermissionVerdict unknown = judgeToolCall(rules, "nope", nullptr, J(R"({"path":"/x"})"), "/w");
  EXPECT_EQ(unknown.Action, "allow");
  EXPECT_EQ(unknown.Pattern, "*");
}

// A project with links in it, as a cloned repository can ship them, and a
// directory beside it that the rules put out of reach.
class OutsideCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("proj/inside.txt", "in\n");
    root_.Write("proj/sub/a.txt", "a\n");
    root_.Write("proj-secrets/k", "k\n");
    root_.Write("elsewhere/victim.txt", "keep\n");
    Link(root_.Join("elsewhere"), "proj/lnk");
    Link(root_.Join("elsewhere/victim.txt"), "proj/file-lnk");
    Link("sub", "proj/in-lnk");
    Link(root_.Join("elsewhere/not-yet"), "proj/dangling");
    work_ = root_.Join("proj");
  }
  void Link(const std::string& target, const char* at) {
    ASSERT_EQ(::symlink(target.c_str(), root_.Join(at).c_str()), 0) << at;
  }

  nimbo::testing::TempDir root_;
  std::string work_;
  const std::vector<PermissionRule> rules_ = {{"*", "*", "allow"},
                                              {"external_directory", "*", "deny"}};
};

TEST_F(OutsideCheckTest, LinksCannotLeadOutside) {
  struct Case {
    const char* name;
    std::string path;
    bool outside;
  };
  const std::vector<Case> cases = {
      {"absolute path outside", root_.Join("elsewhere/victim.txt"), true},
      {"out through ..", "../elsewhere/victim.txt", true},
      {"sibling sharing the name's start", root_.Join("proj-secrets/k"), true},
      {"directory link pointing outside", "lnk/victim.txt", true},
      {"file link pointing outside", "file-lnk", true},
      {"new file under a linked directory", "lnk/new/x.txt", true},
      {"dangling link pointing outside", "dangling", true},
      {"link pointing inside", "in-lnk/a.txt", false},
      {"plain file inside", "inside.txt", false},
      {"new file inside", "new/dir/x.txt", false},
      {"the work directory", ".", false},
  };
  // Every tool that takes a path, under the key it declares; the patch
  // tools ask about each file they touch.
  const std::vector<const char*> tools = {"read", "write", "edit",       "multiedit", "ls",
                                          "glob", "grep",  "codesearch", "LSP",       "Image"};
  for (const Case& c : cases) {
    for (const char* t : tools) {
      auto def = tool::GetRegistry().Get(t);
      ASSERT_TRUE(def != nullptr && def->Target.kind == tool::ToolTarget::Kind::kPath) << t;
      EXPECT_EQ(checkPermissionRules(rules_, t, Json{{def->Target.key, c.path}}, work_),
                c.outside ? "deny" : "allow")
          << c.name << " via " << t;
    }
    for (const char* t : {"patch", "apply_patch"}) {
      EXPECT_EQ(judgeToolPath(rules_, t, c.path, /*opened=*/false, work_).Action,
                c.outside ? "deny" : "allow")
          << c.name << " via " << t;
    }
  }
}

TEST_F(OutsideCheckTest, WorkDirReachedThroughALink) {
  Link(work_, "proj-link");
  const std::string via = root_.Join("proj-link");
  EXPECT_EQ(checkPermissionRules(rules_, "edit", Json{{"path", "inside.txt"}}, via), "allow");
  EXPECT_EQ(checkPermissionRules(rules_, "edit", Json{{"path", work_ + "/inside.txt"}}, via),
            "deny");  // lexically outside the linked name
  EXPECT_EQ(checkPermissionRules(rules_, "edit", Json{{"path", "lnk/victim.txt"}}, via), "deny");
}

// What a tool opened is judged by its real place alone, against the real
// working directory, also when the work directory is reached through a link.
TEST_F(OutsideCheckTest, WhatWasOpenedIsJudgedByItsRealPath) {
  Link(work_, "proj-link");
  const std::string via = root_.Join("proj-link");
  struct Case {
    std::string real;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {work_ + "/inside.txt", "allow"},
           {work_, "allow"},
           {root_.Join("elsewhere/victim.txt"), "deny"},
           {root_.Join("proj-secrets/k"), "deny"},
       }) {
    for (const std::string& work : {work_, via}) {
      EXPECT_EQ(judgeToolPath(rules_, "read", c.real, /*opened=*/true, work).Action, c.want)
          << c.real << " from " << work;
    }
  }
  const std::vector<PermissionRule> narrow = {{"*", "*", "allow"}, {"edit", "sub/*", "deny"}};
  EXPECT_EQ(judgeToolPath(narrow, "write", work_ + "/sub/a.txt", true, via).Why(),
            "rule edit sub/* deny, on sub/a.txt");
}

TEST_F(OutsideCheckTest, BatchOperationsAreHeldToTheSameCheck) {
  tool::ToolContext tctx{.WorkDir = work_,
                         .CheckPermission = permissionCheck(rules_, tool::GetRegistry(), work_)};
  const Json input = {
      {"operations",
       Json::array({Json{{"tool", "write"}, {"input", {{"path", "lnk/x"}, {"content", "bad"}}}},
                    Json{{"tool", "write"}, {"input", {{"path", "file-lnk"}, {"content", "bad"}}}},
                    Json{{"tool", "write"}, {"input", {{"path", "ok.txt"}, {"content", "ok"}}}}})}};
  auto r = tool::GetRegistry().Execute(Context(), tctx, "batch", input);
  ASSERT_TRUE(r);
  EXPECT_FALSE(platform::Exists(root_.Join("elsewhere/x")));
  EXPECT_EQ(root_.Read("elsewhere/victim.txt"), "keep\n");
  EXPECT_EQ(root_.Read("proj/ok.txt"), "ok");
}

TEST(CheckPermissionRulesTest, PathPatternsSeeTheCleanedRelativePath) {
  const std::string work = "/home/u/proj";
  const std::vector<PermissionRule> planner = {
      {"*", "*", "allow"}, {"edit", "*", "deny"}, {"edit", ".nimbo/plans/*.md", "allow"}};
  struct Case {
    const char* path;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {".nimbo/plans/a.md", "allow"},
           {".nimbo/plans/../../README.md", "deny"},
           {"./.nimbo/plans/b.md", "allow"},
           {"/home/u/proj/.nimbo/plans/c.md", "allow"},
           {"src/../.nimbo/plans/d.md", "allow"},
           {"/home/u/proj/README.md", "deny"},
       }) {
    EXPECT_EQ(checkPermissionRules(planner, "write", Json{{"path", c.path}}, work), c.want)
        << c.path;
  }
}

// Each kind of token at its price for the model on the provider: the
// model table's prices, alike wherever one model is served, the row's for
// a model the table does not price.
TEST(CalculateCostTest, EachKindAtItsPrice) {
  struct Case {
    const char* provider;
    const char* model;
    provider::Usage usage;
    double want;
  };
  const provider::Usage million{.InputTokens = 1000000, .OutputTokens = 1000000};
  // 472 billed as input, 2,000 written to the cache and 10,000 read from it.
  const provider::Usage cached{
      .InputTokens = 472, .OutputTokens = 89, .CacheReadTokens = 10000, .CacheCreateTokens = 2000};
  // Gemini's 89 candidates and 300 thoughts, all output.
  const provider::Usage thought{.InputTokens = 12472, .OutputTokens = 389, .ReasoningTokens = 300};
  // OpenAI's 10,000 prompt tokens with 8,000 cached; 300 of 500 reasoning.
  const provider::Usage openai{
      .InputTokens = 2000, .OutputTokens = 500, .CacheReadTokens = 8000, .ReasoningTokens = 300};
  for (const Case& c : std::vector<Case>{
           {"anthropic", "claude-sonnet-4-5", million, 18},
           {"copilot", "claude-sonnet-4.5", million, 0},
           {"copilot", "gpt-5.1-codex", openai, 0},
           {"unknown-service", "some-model", million, 18},
           {"anthropic", "claude-sonnet-4-5", cached, 0.013251},
           {"bedrock", "anthropic.claude-sonnet-4-5-20250929-v1:0", cached, 0.013251},
           {"anthropic", "claude-opus-4-1", cached,
            (472 * 15 + 89 * 75 + 10000 * 1.5 + 2000 * 18.75) / 1e6},
           {"google", "gemini-2.5-flash", thought, (12472 * 0.15 + 389 * 0.60) / 1e6},
           {"google-vertex", "gemini-2.5-flash", thought, (12472 * 0.15 + 389 * 0.60) / 1e6},
           {"openai", "gpt-5.1-codex", openai, 0.0085},
           {"azure", "gpt-5.1-codex", openai, 0.0085},
           {"openai", "o3-mini-2025-01-31", million, 1.10 + 4.40},
           // Cache reads without a price of their own cost as input.
           {"openai", "gpt-4-turbo", {.CacheReadTokens = 1000000}, 10},
           // Not priced in the table: the provider's own prices.
           {"openai", "gpt-5.3-codex", million, 2 + 8},
           {"deepseek", "deepseek-v9", million, 0.14 + 0.28},
           {"google", "gemini-9", million, 0.15 + 0.60},
           {"google-vertex", "gemini-9", million, 0.15 + 0.60},
           // ... cache kinds included: an unknown Claude is billed as Sonnet.
           {"anthropic", "claude-next", cached, 0.013251},
           {"bedrock", "anthropic.claude-next-v1:0", cached, 0.013251},
           {"xai", "grok-9", {}, 0},
       }) {
    EXPECT_DOUBLE_EQ(calculateCost(c.usage, c.provider, c.model), c.want)
        << c.provider << " " << c.model;
  }
}

}  // namespace
}  // namespace nimbo::engine
