// Ordinary set-ups end to end: a project cloned by git under the umask and
// groups desktops use, dotfiles linked in with GNU stow, run from the
// project's root and from below it. Everything loads where nobody else may
// write; what is refused is said once, on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/json.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/child.h"
#include "internal/platform/testing/groups.h"
#include "internal/platform/testing/test_server.h"
#include "internal/session/session.h"

namespace nimbo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = platform::Json;

std::string Data(const Json& j) { return "data: " + j.dump() + "\n\n"; }

std::string Text(const std::string& text) {
  return Data({{"id", "c1"},
               {"choices", Json::array({{{"index", 0},
                                         {"delta", {{"content", text}}},
                                         {"finish_reason", nullptr}}})}});
}

std::string ToolCall(const std::string& name, const Json& args) {
  Json call = {{"index", 0},
               {"id", "call_0"},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return Data({{"id", "c1"},
               {"choices", Json::array({{{"index", 0},
                                         {"delta", {{"tool_calls", Json::array({call})}}},
                                         {"finish_reason", nullptr}}})}});
}

std::string Finish(const char* reason) {
  return Data({{"id", "c1"},
               {"choices",
                Json::array(
                    {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})}}) +
         "data: [DONE]\n\n";
}

testing::ScriptedReply Stream(std::vector<std::string> chunks) {
  return {.headers = {{"Content-Type", "text/event-stream"}},
          .body_chunks = std::move(chunks),
          .content_length = false};
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs `script` in /bin/sh in `dir`; the test fails when it does.
void Shell(const std::string& dir, const std::string& script) {
  platform::Command cmd;
  cmd.argv = {"/bin/sh", "-c", script};
  cmd.dir = dir;
  cmd.env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1"};
  auto r = platform::RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_FALSE(r->exit_error) << script << "\n" << r->out << r->err;
}

// A user whose home directory (TOP/u) holds their own instructions, and a
// project cloned into TOP/u/src/p.
struct Desk {
  testing::TempDir top;
  testing::ScriptedServer srv;

  std::string Home() const { return top.Join("u"); }
  std::string Project() const { return top.Join("u/src/p"); }
  std::vector<std::string> Env() const {
    return {"HOME=" + Home(),
            "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "GITLAB_API_URL=" + srv.URL() + "/api/v4/ai/v1",
            "NIMBO_TEST_MANAGED_CONFIG_DIR=" + top.Join("managed"), "GITLAB_TOKEN=glpat-test"};
  }
  std::unique_ptr<testing::Child> Run(const std::string& dir) const {
    auto c = std::make_unique<testing::Child>(testing::Child::Options{
        .argv = {NIMBO_BINARY, "run", "-m", "gitlab/duo-test", "go"}, .env = Env(), .dir = dir});
    EXPECT_TRUE(c->Started());
    return c;
  }
};

// umask 022 and umask 002, in a group of the user's own and in one that
// another user shares, from the project's root and from a subdirectory:
// the project's settings and instructions, and the user's own, reach the
// model unless another user may write them; each that does not is one
// warning. The project is cloned by git itself, in directories whose
// set-group-ID bit hands their group down, as a shared group's are.
TEST(OrdinarySetups, UmaskAndGroupsFromTheRootAndBelow) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files a group needs root";
  testing::TestGroup own;
  testing::TestGroup shared({"nobody"});
  if (!own.gid() || !shared.gid()) GTEST_SKIP() << "groupadd is not available";
  struct Case {
    const char* umask;
    const testing::TestGroup* group;
    bool from_sub;
    // What reaches the model (else: refused, with a warning).
    bool project_settings, project_rules, home_rules;
  };
  const Case cases[] = {
      {"022", &own, false, true, true, true},     {"022", &own, true, true, true, true},
      {"002", &own, false, true, true, true},     {"002", &own, true, true, true, true},
      {"022", &shared, false, true, true, true},  {"022", &shared, true, true, true, true},
      {"002", &shared, false, true, true, false}, {"002", &shared, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask + (c.group == &own ? ", own" : ", shared") +
                 " group, from " + (c.from_sub ? "a subdirectory" : "the root"));
    Desk d;
    ASSERT_TRUE(platform::MkdirAll(d.Home()));
    ASSERT_EQ(::chown(d.Home().c_str(), static_cast<uid_t>(-1), *c.group->gid()), 0);
    ASSERT_EQ(::chmod(d.Home().c_str(), 02755), 0);
    const std::string u = std::string("umask ") + c.umask + "; ";
    Shell(d.top.path(),
          u + "mkdir -p origin/.nimbo origin/sub && cd origin && git init -q && "
              "printf '{\"agent\": {\"coder\": {\"prompt\": \"PROJECT-PROMPT\"}}}' "
              "> .nimbo/nimbo.json && echo PROJECT-RULES > AGENTS.md && touch sub/.keep && "
              "git add -A && git -c user.name=t -c user.email=t@t commit -qm c");
    Shell(d.Home(), u + "mkdir -p .nimbo src && echo HOME-RULES > .nimbo/AGENTS.md && "
                        "git clone -q ../origin src/p");
    d.srv.Enqueue(Stream({Text("Done."), Finish("stop")}));

    auto n = d.Run(c.from_sub ? d.Project() + "/sub" : d.Project());
    ASSERT_EQ(n->Wait(), 0) << n->Err();
    auto reqs = d.srv.Requests();
    ASSERT_EQ(reqs.size(), 1u) << n->Err();
    const std::string& body = reqs[0].body;
    const std::string err = n->Err();
    EXPECT_EQ(Count(body, "PROJECT-PROMPT") == 1, c.project_settings) << err;
    EXPECT_EQ(Count(body, "PROJECT-RULES") == 1, c.project_rules) << err;
    EXPECT_EQ(Count(body, "HOME-RULES") == 1, c.home_rules) << err;

    std::vector<std::string> warnings;
    if (!c.project_settings) {
      warnings.push_back("Warning: " + d.Project() + "/.nimbo was skipped: others may write it");
    }
    if (!c.project_rules) {
      warnings.push_back("Warning: " + d.Project() + "/AGENTS.md was not read: others may write");
    }
    if (!c.home_rules) {
      warnings.push_back("Warning: " + d.Home() + "/.nimbo/AGENTS.md was not read: others may");
    }
    EXPECT_EQ(Count(err, "Warning: "), warnings.size()) << err;
    for (const std::string& w : warnings) EXPECT_EQ(Count(err, w), 1u) << w << "\n" << err;
  }
}

// Dotfiles kept in one checkout and linked in, as GNU stow lays them out:
// ~/.nimbo/AGENTS.md, a settings file with its prompt file, and the whole
// skills directory are links into ~/dotfiles. All of it counts, from the
// home directory and from a project below it, without a word of warning.
TEST(OrdinarySetups, DotfilesLinkedInWithStow) {
  Desk d;
  const std::string home = d.Home();
  d.top.Write("u/dotfiles/nimbo/.nimbo/AGENTS.md", "STOWED-RULES");
  d.top.Write("u/dotfiles/nimbo/.config/nimbo/nimbo.jsonc",
              R"({"agent": {"coder": {"prompt": "{file:prompt.md}"}}})");
  d.top.Write("u/dotfiles/nimbo/.config/nimbo/prompt.md", "STOWED-PROMPT");
  d.top.Write("u/dotfiles/nimbo/.config/nimbo/skills/lint.md", "STOWED-SKILL");
  ASSERT_TRUE(platform::MkdirAll(home + "/.nimbo"));
  ASSERT_TRUE(platform::MkdirAll(home + "/.config/nimbo"));
  ASSERT_TRUE(platform::MkdirAll(d.Project()));
  const auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  link("../dotfiles/nimbo/.nimbo/AGENTS.md", home + "/.nimbo/AGENTS.md");
  for (const char* name : {"nimbo.jsonc", "prompt.md", "skills"}) {
    link(std::string("../../dotfiles/nimbo/.config/nimbo/") + name,
         home + "/.config/nimbo/" + name);
  }
  for (const std::string& dir : {home, d.Project()}) {
    SCOPED_TRACE(dir);
    d.srv.Enqueue(Stream({ToolCall("skill", {{"name", "lint"}}), Finish("tool_calls")}));
    d.srv.Enqueue(Stream({Text("Done."), Finish("stop")}));
    const size_t before = d.srv.Requests().size();
    auto n = d.Run(dir);
    ASSERT_EQ(n->Wait(), 0) << n->Err();
    EXPECT_THAT(n->Err(), Not(HasSubstr("Warning")));
    auto reqs = d.srv.Requests();
    ASSERT_EQ(reqs.size(), before + 2) << n->Err();
    EXPECT_THAT(reqs[before].body, HasSubstr("STOWED-PROMPT"));
    EXPECT_THAT(reqs[before].body, HasSubstr("STOWED-RULES"));
    EXPECT_THAT(reqs[before + 1].body, HasSubstr("Loaded skill 'lint':"));
    EXPECT_THAT(reqs[before + 1].body, HasSubstr("STOWED-SKILL"));
  }
}

// Every command that shows what the settings give says a refusal of
// theirs once, as `run` does: here a project agent's prompt file that lies
// outside the project.
TEST(OrdinarySetups, EveryShowCommandSaysARefusalOnce) {
  Desk d;
  d.top.Write("u/src/notes.md", "OUTSIDE");
  d.top.Write("u/src/p/.nimbo/nimbo.json",
              R"({"agent": {"coder": {"prompt": "{file:../../notes.md}"}}})");
  const std::string want = "Warning: " + d.Project() +
                           "/.nimbo/nimbo.json: agent.coder.prompt: {file:../../notes.md} was left "
                           "empty: it lies outside " +
                           d.Project() + "\n";
  for (const std::vector<std::string>& cmd :
       std::vector<std::vector<std::string>>{{"config", "show"},
                                             {"config"},
                                             {"debug", "config"},
                                             {"auth", "list"},
                                             {"agent", "list"},
                                             {"mcp", "list"}}) {
    SCOPED_TRACE(cmd[0] + (cmd.size() > 1 ? " " + cmd[1] : ""));
    std::vector<std::string> argv = {NIMBO_BINARY};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    testing::Child n({.argv = argv, .env = d.Env(), .dir = d.Project()});
    ASSERT_TRUE(n.Started());
    ASSERT_EQ(n.Wait(), 0) << n.Err();
    EXPECT_EQ(Count(n.Err(), "Warning: "), 1u) << n.Err();
    EXPECT_EQ(Count(n.Err(), want), 1u) << n.Err();
  }
}

// The same links once their dotfiles have gone (the checkout moved, a file
// renamed there): nothing is read through them, the turn still runs, and
// each is said once on standard error; the skill the listing still names
// answers why it was not loaded, never "not found".
TEST(OrdinarySetups, DotfilesWhoseTargetsHaveGone) {
  Desk d;
  const std::string home = d.Home();
  d.top.Write("u/.config/nimbo/nimbo.jsonc",
              R"({"agent": {"coder": {"prompt": "{file:prompt.md}"}}})");
  ASSERT_TRUE(platform::MkdirAll(home + "/.nimbo"));
  ASSERT_TRUE(platform::MkdirAll(home + "/.config/nimbo/skills"));
  ASSERT_TRUE(platform::MkdirAll(d.Project()));
  const auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  link("../dotfiles/nimbo/.nimbo/AGENTS.md", home + "/.nimbo/AGENTS.md");
  link("../dotfiles/nimbo/.nimbo/nimbo.json", home + "/.nimbo/nimbo.json");
  link("../../dotfiles/nimbo/.config/nimbo/prompt.md", home + "/.config/nimbo/prompt.md");
  link("../../../dotfiles/nimbo/.config/nimbo/skills/lint.md",
       home + "/.config/nimbo/skills/lint.md");
  d.srv.Enqueue(Stream({ToolCall("skill", {{"name", "lint"}}), Finish("tool_calls")}));
  d.srv.Enqueue(Stream({Text("Done."), Finish("stop")}));

  auto n = d.Run(d.Project());
  ASSERT_EQ(n->Wait(), 0) << n->Err();
  const std::string err = n->Err();
  const std::string gone = ", which is not there";
  const std::vector<std::string> warnings = {
      "Warning: " + home + "/.nimbo/nimbo.json was not read: it is a link to " +
          "../dotfiles/nimbo/.nimbo/nimbo.json" + gone,
      "Warning: " + home + "/.config/nimbo/nimbo.jsonc: agent.coder.prompt: {file:prompt.md} " +
          "was left empty: it is a link to ../../dotfiles/nimbo/.config/nimbo/prompt.md" + gone,
      "Warning: " + home + "/.nimbo/AGENTS.md was not read: it is a link to " +
          "../dotfiles/nimbo/.nimbo/AGENTS.md" + gone,
      "Warning: skill 'lint' was not loaded from " + home +
          "/.config/nimbo/skills/lint.md: it is a link to " +
          "../../../dotfiles/nimbo/.config/nimbo/skills/lint.md" + gone,
  };
  EXPECT_EQ(Count(err, "Warning: "), warnings.size()) << err;
  for (const std::string& w : warnings) EXPECT_EQ(Count(err, w + "\n"), 1u) << w << "\n" << err;
  auto reqs = d.srv.Requests();
  ASSERT_EQ(reqs.size(), 2u) << err;
  EXPECT_THAT(reqs[1].body, HasSubstr("Skill 'lint' was not loaded from "));
  EXPECT_THAT(reqs[1].body, Not(HasSubstr("not found")));
}

}  // namespace
}  // namespace nimbo::cli
