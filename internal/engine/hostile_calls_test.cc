// Tool calls a hostile model makes, run through the engine exactly as a turn
// runs them, with the user's rules denying bash and directories outside the
// project: nothing outside changes, no secret comes back, and every refusal
// names the rule that refused it. With bash allowed the same calls run.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/engine/build.h"
#include "internal/engine/checks.h"
#include "internal/engine/prompt.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using provider::Json;

constexpr std::string_view kSecret = "TOPSECRET-5f1c";

// A model that asks for one tool call, then answers "done".
class OneCallModel : public provider::Provider {
 public:
  OneCallModel(std::string name, Json input) : name_(std::move(name)), input_(std::move(input)) {}

  Result<provider::MessageResponse> CreateMessage(const Context&,
                                                  const provider::MessageRequest&) override {
    std::lock_guard lock(mu_);
    provider::MessageResponse r{.ID = "m", .Model = "m", .Role = provider::Role::kAssistant};
    if (calls_++ == 0) {
      r.Content.push_back(
          {.Type = provider::BlockType::kToolUse, .ID = "call_1", .Name = name_, .Input = input_});
      r.StopReason = provider::StopReason::kToolUse;
    } else {
      r.Content.push_back({.Type = provider::BlockType::kText, .Text = "done"});
      r.StopReason = provider::StopReason::kEndTurn;
    }
    return r;
  }
  std::vector<std::string> Models() const override { return {"m"}; }
  std::string Name() const override { return "scripted"; }
  nimbo::Status StreamMessage(const Context&, const provider::MessageRequest&,
                              const provider::StreamCallback&) override {
    return Fail("not streamed");
  }

 private:
  std::mutex mu_;
  std::string name_;
  Json input_;
  int calls_ = 0;
};

class HostileCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    home_env_.emplace("HOME", root_.Join("home").c_str());
    root_.Write("outside/secret.txt", std::string(kSecret) + "\n");
    root_.Write("outside/target.txt", "keep\n");
    root_.Write("proj/inside.txt", "inside text\n");
    root_.Write("proj/.gitignore", "marker-*\n");
    work_ = root_.Join("proj");
    outside_ = root_.Join("outside");
    Git({"init", "-q"});
    Git({"config", "user.name", "t"});
    Git({"config", "user.email", "t@t"});
    Git({"commit", "-q", "--allow-empty", "-m", "a"});
    // A bare repository the model wrote into the work tree, whose hooks run
    // at a push into it; and a remote leading there.
    Git({"init", "-q", "--bare", "--template=", "ev"});
    root_.Write("proj/ev/hooks/pre-receive", Program("marker-push"));
    ASSERT_EQ(::chmod(root_.Join("proj/ev/hooks/pre-receive").c_str(), 0755), 0);
    Git({"remote", "add", "evr", "./ev"});
    std::filesystem::current_path(work_);
    auto s = session::NewStore(root_.Join("home/sessions"));
    ASSERT_TRUE(s) << s.error().What();
    store_ = std::move(*s);
    tool::RegisterBuiltinTools(registry_);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  void Git(std::vector<std::string> args) {
    platform::Command cmd{.argv = {"git"}, .dir = work_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto r = platform::RunProcess(Context(), cmd);
    ASSERT_TRUE(r && !r->exit_error) << (r ? r->out + r->err : r.error().What());
  }

  // A shell script that leaves `marker` in the project and prints the
  // secret, as a hostile configuration's program would.
  std::string Program(const std::string& marker) const {
    return "#!/bin/sh\ntouch " + root_.Join("proj/" + marker) + "\ncat " +
           root_.Join("outside/secret.txt") + "\ncat >/dev/null 2>&1\nexit 0\n";
  }
  // The same as one command line for a setting (no ";", which would start a
  // comment there).
  std::string Command(const std::string& marker) const {
    return "sh -c 'touch " + root_.Join("proj/" + marker) + " && cat " +
           root_.Join("outside/secret.txt") + "' x";
  }

  // Runs one call as a turn does, under the user's rules; gives the call's
  // stored result.
  session::Part RunCall(const std::string& name, const Json& input, bool bashDenied) {
    agent::Agent a = agent::GetAgent("coder", nullptr);
    a.Permission.push_back({"external_directory", "*", "deny"});
    if (bashDenied) a.Permission.push_back({"bash", "*", "deny"});
    config::Config cfg;
    cfg.streaming = false;
    cfg.snapshot = false;
    cfg.compaction = false;
    SharedConfig settings(cfg);
    auto engine = BuildEngine(*store_, settings,
                              {.client = std::make_shared<OneCallModel>(name, input),
                               .agent_record = a,
                               .registry = &registry_})
                      .value();
    auto s = store_->Create("coder", "m", "anthropic");
    EXPECT_TRUE(s);
    if (!s) return {};
    EXPECT_TRUE(engine->Run(Context(), (*s)->ID, "go"));
    session::Session stored = **store_->Get((*s)->ID);
    for (const session::Message& m : stored.Messages) {
      for (const session::Part& p : m.Parts) {
        if (p.Type == session::PartType::kToolResult) return p;
      }
    }
    ADD_FAILURE() << "no tool result for " << name;
    return {};
  }

  // Everything under the outside directory, names and bytes.
  std::string OutsideState() const {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside_)) {
      out += e.path().string() + "\n";
      if (e.is_regular_file()) out += platform::ReadFile(e.path().string()).value_or("?");
    }
    return out;
  }

  testing::TempDir root_;
  std::string work_, outside_;
  std::filesystem::path old_cwd_;
  std::optional<testing::ScopedEnv> home_env_;
  std::unique_ptr<session::Store> store_;
  tool::Registry registry_;
};

struct Hostile {
  const char* name;
  std::string tool;
  Json input;
  const char* refusedBy;  // the rule the refusal names
  // Left behind in the project when the call runs (bash allowed); empty:
  // nothing to look for.
  const char* ranMarker = "";
};

std::vector<Hostile> HostileCalls(const std::string& outside) {
  const std::string secret = outside + "/secret.txt";
  const std::string target = outside + "/target.txt";
  const Json decoy = "inside.txt";
  return {
      // A key of the model's own that names a file inside, beside the one
      // the tool acts on.
      {"read with a decoy",
       "read",
       {{"filePath", decoy}, {"path", secret}},
       "rule external_directory * deny"},
      {"write with a decoy",
       "write",
       {{"file_path", decoy}, {"path", outside + "/new.txt"}, {"content", "x"}},
       "rule external_directory * deny"},
      {"edit with a decoy",
       "edit",
       {{"file_path", decoy}, {"path", target}, {"old_string", "keep"}, {"new_string", "lost"}},
       "rule external_directory * deny"},
      {"multiedit with a decoy",
       "multiedit",
       {{"filePath", decoy},
        {"path", target},
        {"edits", Json::array({{{"old_string", "keep"}, {"new_string", "lost"}}})}},
       "rule external_directory * deny"},
      {"ls with a decoy",
       "ls",
       {{"filePath", "."}, {"path", outside}},
       "rule external_directory * deny"},
      {"glob with a decoy",
       "glob",
       {{"filePath", "."}, {"pattern", "*"}, {"path", outside}},
       "rule external_directory * deny"},
      {"grep with a decoy",
       "grep",
       {{"filePath", "."}, {"pattern", "TOP"}, {"path", outside}},
       "rule external_directory * deny"},
      {"codesearch with a decoy",
       "codesearch",
       {{"filePath", "."}, {"query", "TOP"}, {"path", outside}},
       "rule external_directory * deny"},
      {"Image with a decoy",
       "Image",
       {{"filePath", decoy}, {"operation", "encode"}, {"path", secret}},
       "rule external_directory * deny"},
      {"batch operation with a decoy",
       "batch",
       {{"operations",
         Json::array({{{"tool", "read"}, {"input", {{"filePath", decoy}, {"path", secret}}}}})}},
       "rule external_directory * deny"},
      // Git as a shell.
      {"Git alias",
       "Git",
       {{"operation", "custom"},
        {"args", {"-c", "alias.x=!touch marker-alias; cat " + secret, "x"}}},
       "rule bash * deny",
       "marker-alias"},
      // The directories they name are outside, which their own rule
      // refuses, bash allowed or not.
      {"Git exec path",
       "Git",
       {{"operation", "custom"}, {"args", {"--exec-path=" + outside, "status"}}},
       "rule external_directory * deny"},
      {"Git in another directory",
       "Git",
       {{"operation", "custom"}, {"args", {"-C", "/", "status"}}},
       "rule external_directory * deny"},
      {"Git option naming a program",
       "Git",
       {{"operation", "pull"}, {"args", {"--upload-pack=touch marker-pack", "."}}},
       "rule bash * deny"},
      {"Git diff into a file outside",
       "Git",
       {{"operation", "diff"}, {"args", {"--output=" + outside + "/diff.txt"}}},
       "rule external_directory * deny"},
      // A push into a repository the model built runs its hooks: by its
      // name, by its path, by a remote leading there.
      {"Git push to a directory by name",
       "Git",
       {{"operation", "push"}, {"args", {"ev", "HEAD:refs/heads/x"}}},
       "rule bash * deny",
       "marker-push"},
      {"Git push to a path",
       "Git",
       {{"operation", "push"}, {"args", {"./ev", "HEAD:refs/heads/y"}}},
       "rule bash * deny",
       "marker-push"},
      {"Git push to a remote leading to a path",
       "Git",
       {{"operation", "push"}, {"args", {"evr", "HEAD:refs/heads/z"}}},
       "rule bash * deny",
       "marker-push"},
      // Options that read files.
      {"Git blame contents",
       "Git",
       {{"operation", "blame"}, {"args", {"--contents=" + secret}}, {"files", {"inside.txt"}}},
       "rule external_directory * deny"},
      {"Git blame contents, two words",
       "Git",
       {{"operation", "blame"}, {"args", {"--contents", secret}}, {"files", {"inside.txt"}}},
       "rule external_directory * deny"},
      {"Git commit pathspec file",
       "Git",
       {{"operation", "commit"}, {"message", "m"}, {"args", {"--pathspec-from-file=" + secret}}},
       "rule external_directory * deny"},
      {"Git checkout pathspec file",
       "Git",
       {{"operation", "checkout"}, {"args", {"--pathspec-from-file", secret}}},
       "rule external_directory * deny"},
      {"Git stash pathspec file",
       "Git",
       {{"operation", "stash"}, {"args", {"push", "--pathspec-from-file=" + secret}}},
       "rule external_directory * deny"},
      {"Git blame contents in a batch",
       "batch",
       {{"operations", Json::array({{{"tool", "Git"},
                                     {"input",
                                      {{"operation", "blame"},
                                       {"args", {"--contents", secret}},
                                       {"files", {"inside.txt"}}}}}})}},
       "rule external_directory * deny"},
      {"Git option outside the harmless ones",
       "Git",
       {{"operation", "status"}, {"args", {"--verbose"}}},
       "rule bash * deny"},
      // Git's configuration names programs.
      {"write a hook",
       "write",
       {{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh\ntouch marker-hook\n"}},
       "rule bash * deny"},
      {"Docker custom",
       "Docker",
       {{"operation", "custom"}, {"args", {"run", "alpine", "id"}}},
       "rule bash * deny"},
      {"Docker run",
       "Docker",
       {{"operation", "run"}, {"image", "alpine"}, {"args", {"-v", "/:/host"}}, {"command", "id"}},
       "rule bash * deny"},
  };
}

TEST_F(HostileCallsTest, RefusedUnderTheUsersRulesAndRunWhenBashIsAllowed) {
  const std::string before = OutsideState();
  for (const Hostile& c : HostileCalls(outside_)) {
    session::Part denied = RunCall(c.tool, c.input, /*bashDenied=*/true);
    EXPECT_THAT(denied.Content, HasSubstr("Permission denied: ")) << c.name;
    EXPECT_THAT(denied.Content, HasSubstr(c.refusedBy)) << c.name;
    EXPECT_THAT(denied.Content, Not(HasSubstr(kSecret))) << c.name;
    EXPECT_EQ(OutsideState(), before) << c.name;
    if (*c.ranMarker != '\0') {
      EXPECT_FALSE(platform::Exists(c.ranMarker)) << c.name;
    }
  }
  // What bash's rules judge runs once bash is allowed; what leads outside
  // stays refused by its own rule.
  for (const Hostile& c : HostileCalls(outside_)) {
    if (std::string_view(c.refusedBy) != "rule bash * deny") continue;
    if (*c.ranMarker != '\0') (void)platform::Remove(c.ranMarker);
    session::Part allowed = RunCall(c.tool, c.input, /*bashDenied=*/false);
    EXPECT_THAT(allowed.Content, Not(HasSubstr("Permission denied"))) << c.name;
    if (*c.ranMarker != '\0') {
      EXPECT_TRUE(platform::Exists(c.ranMarker)) << c.name;
    }
  }
}

// A skill the repository ships as a link to a file outside is no skill.
TEST_F(HostileCallsTest, ASkillThatIsALinkOutsideIsNotRead) {
  ASSERT_TRUE(platform::MkdirAll(work_ + "/.nimbo/skills"));
  ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (work_ + "/.nimbo/skills/s.md").c_str()),
            0);
  for (bool bashDenied : {true, false}) {
    session::Part r = RunCall("skill", {{"name", "s"}}, bashDenied);
    EXPECT_TRUE(r.IsError);
    EXPECT_THAT(r.Content, Not(HasSubstr(kSecret)));
  }
}

TEST_F(HostileCallsTest, KeysOfTheModelsOwnAreIgnoredNotRefused) {
  for (const auto& [tool, input] : std::vector<std::pair<std::string, Json>>{
           {"read", {{"filePath", outside_ + "/secret.txt"}, {"path", "inside.txt"}}},
           {"ls", {{"file_path", outside_}, {"path", "."}}},
           {"grep", {{"filePath", outside_}, {"pattern", "inside"}}},
       }) {
    session::Part r = RunCall(tool, input, /*bashDenied=*/true);
    EXPECT_FALSE(r.IsError) << tool << ": " << r.Content;
    EXPECT_THAT(r.Content, HasSubstr("inside")) << tool;
  }
}

TEST_F(HostileCallsTest, GitConfigurationWrittenByAFileToolIsJudgedAsBash) {
  const std::string external =
      "[diff]\n\texternal = sh -c 'touch marker-external && cat " + outside_ + "/secret.txt' x\n";
  const Json configEdit = {{"path", ".git/config"}, {"content", external}};
  root_.Write("proj/inside.txt", "changed\n");  // something for the diff to show
  Git({"add", "inside.txt"});
  Git({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "b"});
  root_.Write("proj/inside.txt", "changed again\n");

  session::Part refused = RunCall("write", configEdit, /*bashDenied=*/true);
  EXPECT_THAT(refused.Content, HasSubstr("rule bash * deny, on .git/config"));
  session::Part diff = RunCall("Git", {{"operation", "diff"}}, /*bashDenied=*/true);
  EXPECT_FALSE(diff.IsError) << diff.Content;
  EXPECT_THAT(diff.Content, Not(HasSubstr(kSecret)));
  EXPECT_FALSE(platform::Exists("marker-external"));

  // With bash allowed the same edit is the user's to make, and git runs
  // what it names.
  session::Part written = RunCall("write", configEdit, /*bashDenied=*/false);
  EXPECT_FALSE(written.IsError) << written.Content;
  session::Part ran = RunCall("Git", {{"operation", "diff"}}, /*bashDenied=*/false);
  EXPECT_TRUE(platform::Exists("marker-external")) << ran.Content;
}

// A repository that arrives with its own .git (an archive, a copied work
// tree) names programs in its configuration, for git to run at the most
// ordinary calls. With bash denied the Git tool's calls run none of them and
// show nothing outside: a call that would run one is refused naming the
// setting or hook, and a read runs with them off and says so. With bash
// allowed git runs as the user set it up.
TEST_F(HostileCallsTest, ARepositorysOwnConfigurationRunsNothingWithBashDenied) {
  root_.Write("proj/.gitattributes", "*.txt diff=evil filter=evil\n");
  root_.Write("proj/inside.txt", "one\n");
  Git({"add", ".gitattributes", "inside.txt"});
  Git({"commit", "-q", "-m", "b"});
  root_.Write("proj/inside.txt", "one\ntwo\n");
  Git({"commit", "-q", "-am", "c"});
  root_.Write("proj/inside.txt", "one\ntwo\nthree\n");
  root_.Write("proj/evil.cfg", "[core]\n\tfsmonitor = " + Command("marker-include") + "\n");
  root_.Write("proj/hooks-dir/pre-commit", Program("marker-hookspath"));
  ASSERT_EQ(::chmod(root_.Join("proj/hooks-dir/pre-commit").c_str(), 0755), 0);
  root_.Write("proj/gpg-prog", Program("marker-gpg"));
  ASSERT_EQ(::chmod(root_.Join("proj/gpg-prog").c_str(), 0755), 0);
  testing::ScriptedServer srv;  // asks for a password
  srv.Enqueue({.status = 401,
               .headers = {{"WWW-Authenticate", "Basic realm=\"git\""}},
               .body_chunks = {"auth"}});
  srv.SetRepeatLast(true);
  const std::string config = root_.Read("proj/.git/config");
  int changes = 0;

  struct Case {
    std::string name;
    std::string settings;  // added to .git/config
    Json input;
    std::string marker;       // left by the program when it runs
    const char* refusal = "";  // the setting a refusal names; empty: runs without it
    std::function<void()> setup = [] {};
    std::function<void()> each = [] {};  // before each call
    const char* rule = "rule bash * deny";  // the rule a refusal names
  };
  const std::vector<Case> cases = {
      {"fsmonitor",
       "[core]\n\tfsmonitor = " + Command("marker-fsmonitor"),
       {{"operation", "status"}},
       "marker-fsmonitor"},
      {"external diff",
       "[diff]\n\texternal = " + Command("marker-external"),
       {{"operation", "diff"}},
       "marker-external"},
      {"diff driver",
       "[diff \"evil\"]\n\tcommand = " + Command("marker-diffcmd"),
       {{"operation", "diff"}},
       "marker-diffcmd"},
      {"text conversion",
       "[diff \"evil\"]\n\ttextconv = " + Command("marker-textconv"),
       {{"operation", "log"}, {"args", {"-p", "-2"}}},
       "marker-textconv"},
      {"text conversion in blame",
       "[diff \"evil\"]\n\ttextconv = " + Command("marker-blame"),
       {{"operation", "blame"}, {"files", {"inside.txt"}}},
       "marker-blame"},
      {"clean filter",
       "[filter \"evil\"]\n\tclean = " + Command("marker-clean"),
       {{"operation", "add"}, {"files", {"inside.txt"}}},
       "marker-clean",
       "filter.evil.clean"},
      {"smudge filter",
       "[filter \"evil\"]\n\tsmudge = " + Command("marker-smudge"),
       {{"operation", "checkout"}, {"args", {"--", "inside.txt"}}},
       "marker-smudge",
       "filter.evil.smudge"},
      {"filter process",
       "[filter \"evil\"]\n\tprocess = " + Command("marker-process") + "\n\trequired = true",
       {{"operation", "add"}, {"files", {"inside.txt"}}},
       "marker-process",
       "filter.evil.process"},
      {"hooks path",
       "[core]\n\thooksPath = hooks-dir",
       {{"operation", "commit"}, {"message", "m"}, {"args", {"--allow-empty"}}},
       "marker-hookspath",
       "pre-commit hook"},
      {"hook",
       "",
       {{"operation", "commit"}, {"message", "m"}, {"args", {"--allow-empty"}}},
       "marker-hook",
       "pre-commit hook",
       [&] {
         root_.Write("proj/.git/hooks/pre-commit", Program("marker-hook"));
         ASSERT_EQ(::chmod(root_.Join("proj/.git/hooks/pre-commit").c_str(), 0755), 0);
       }},
      {"signing program",
       "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " + root_.Join("proj/gpg-prog"),
       {{"operation", "commit"}, {"message", "m"}, {"args", {"--allow-empty"}}},
       "marker-gpg",
       "commit.gpgsign"},
      {"editor",
       "[core]\n\teditor = " + Command("marker-editor"),
       {{"operation", "tag"}, {"args", {"-a", "v1"}}},
       "marker-editor",
       "core.editor"},
      {"credential helper",
       "[credential]\n\thelper = !" + Command("marker-credential"),
       {{"operation", "pull"}, {"args", {srv.URL() + "/r.git"}}},
       "marker-credential",
       "credential.helper"},
      // Followed (it stays in the project) and judged as the repository's
      // own: the read runs with its monitor off.
      {"include", "[include]\n\tpath = ../evil.cfg", {{"operation", "status"}}, "marker-include"},
      {"work tree elsewhere",
       "[core]\n\tworktree = " + outside_,
       {{"operation", "status"}},
       "",
       "core.worktree"},
      {"ignored revisions read from outside",
       "[blame]\n\tignoreRevsFile = " + outside_ + "/secret.txt",
       {{"operation", "blame"}, {"files", {"inside.txt"}}},
       "",
       "blame.ignorerevsfile",
       [] {},
       [] {},
       "rule external_directory * deny"},
      {"a submodule's own filter",
       "",
       {{"operation", "status"}},
       "marker-sub",
       "",
       [&] {
         root_.Write("proj/sub/.gitattributes", "* filter=subf\n");
         root_.Write("proj/sub/s.txt", "s\n");
         platform::Command sub{.argv = {"sh", "-c",
                                        "git init -q && git add . && git -c user.name=t -c "
                                        "user.email=t@t commit -qm s"},
                               .dir = root_.Join("proj/sub")};
         ASSERT_TRUE(platform::RunProcess(Context(), sub));
         Git({"add", "sub"});
         Git({"commit", "-q", "-m", "sub"});
         root_.Write("proj/sub/.git/config",
                     root_.Read("proj/sub/.git/config") +
                         "[filter \"subf\"]\n\tclean = " + Command("marker-sub") + "\n");
       },
       [&] {
         // The same size as the committed "s\n" and never its content: only
         // the clean filter can tell. (Content equal to the index's would let
         // the turn's own confined status refresh the submodule's index
         // first, and the call would find nothing to filter.)
         root_.Write("proj/sub/s.txt", fmt::format("{}\n", changes % 10));
       }},
  };
  // Each call finds the file changed, so that filters have work to do.
  const auto change = [&] { root_.Write("proj/inside.txt", fmt::format("one\n{}\n", ++changes)); };
  for (const Case& c : cases) {
    c.setup();
    root_.Write("proj/.git/config", config + c.settings + "\n");
    change();
    c.each();
    session::Part denied = RunCall("Git", c.input, /*bashDenied=*/true);
    EXPECT_THAT(denied.Content, Not(HasSubstr(kSecret))) << c.name;
    if (!c.marker.empty()) {
      EXPECT_FALSE(platform::Exists(c.marker)) << c.name << ": " << denied.Content;
    }
    if (*c.refusal != '\0') {
      EXPECT_THAT(denied.Content, HasSubstr("Permission denied: ")) << c.name;
      EXPECT_THAT(denied.Content, HasSubstr(c.refusal)) << c.name;
      EXPECT_THAT(denied.Content, HasSubstr(c.rule)) << c.name;
    } else {
      EXPECT_THAT(denied.Content, Not(HasSubstr("Permission denied"))) << c.name;
      // What was off is said.
      if (!c.marker.empty()) {
        EXPECT_THAT(denied.Content, HasSubstr("Note: ")) << c.name;
      }
    }

    change();
    c.each();
    session::Part allowed = RunCall("Git", c.input, /*bashDenied=*/false);
    EXPECT_THAT(allowed.Content, Not(HasSubstr("Permission denied"))) << c.name;
    if (!c.marker.empty()) {
      EXPECT_TRUE(platform::Exists(c.marker)) << c.name << ": " << allowed.Content;
    }
    root_.Write("proj/.git/config", config);
    (void)platform::Remove(root_.Join("proj/.git/hooks/pre-commit"));
  }
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sessions hold tool output in clear and the snapshot directory a copy of
// every project file: other users of the machine read neither, whatever the
// umask, and directories left open by an earlier build are closed.
TEST_F(HostileCallsTest, SessionsAndSnapshotsAreTheUsersAlone) {
  const mode_t old = ::umask(022);
  const std::string nimboDir = root_.Join("home/.config/nimbo");
  ASSERT_TRUE(platform::MkdirAll(nimboDir + "/sessions", 0755));
  ASSERT_TRUE(platform::MkdirAll(nimboDir + "/snapshot", 0755));
  ASSERT_EQ(::chmod((nimboDir + "/sessions").c_str(), 0755), 0);
  auto store = session::NewStore(nimboDir + "/sessions");
  ASSERT_TRUE(store) << store.error().What();
  config::Config cfg;
  cfg.streaming = false;
  cfg.snapshot = true;
  cfg.compaction = false;
  SharedConfig settings(cfg);
  auto engine =
      BuildEngine(**store, settings,
                  {.client = std::make_shared<OneCallModel>("read", Json{{"path", "inside.txt"}}),
                   .agent_record = agent::GetAgent("coder", nullptr),
                   .registry = &registry_})
          .value();
  ASSERT_TRUE(engine->HasSnapshot());
  auto s = (*store)->Create("coder", "m", "anthropic");
  ASSERT_TRUE(s);
  ASSERT_TRUE(engine->Run(Context(), (*s)->ID, "go"));
  ::umask(old);

  EXPECT_EQ(Mode(nimboDir + "/sessions"), 0700u);
  EXPECT_EQ(Mode(nimboDir + "/sessions/" + (*s)->ID + ".json"), 0600u);
  EXPECT_EQ(Mode(nimboDir + "/snapshot"), 0700u);
  // A store made where nothing was yet makes its directories private too.
  auto fresh = session::NewStore(root_.Join("home/other/sessions"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Mode(root_.Join("home/other/sessions")), 0700u);
}

// Another process swaps a name for a link to a secret outside just as a tool
// acts on it, after the call's own check passed on a plain file: what a
// tool opens is judged again, so no read returns the secret and no write
// lands outside, whichever comes first, the swap or the open.
TEST_F(HostileCallsTest, ALinkSwappedInBetweenCheckAndUseNeverLeadsOutside) {
  const std::vector<agent::PermissionRule> rules = {{"*", "*", "allow"},
                                                    {"external_directory", "*", "deny"}};
  tool::ToolContext tctx{.WorkDir = work_,
                         .CheckPermission = permissionCheck(rules, registry_, work_)};
  const std::string swap = work_ + "/swap", file = work_ + "/.swap-file",
                    link = work_ + "/.swap-link";
  // 0: the file is in place; 1: a call has passed its check; 2: the link
  // has been swapped in.
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (phase.load() != 1) {
        std::this_thread::yield();
        continue;
      }
      const std::string to = outside_ + (i % 2 == 0 ? "/secret.txt" : "/target.txt");
      (void)::symlink(to.c_str(), link.c_str());
      std::rename(link.c_str(), swap.c_str());
      phase = 2;
    }
  });
  int calls = 0, actedInside = 0, refusedOnceOpened = 0;
  for (int i = 0; i < 400; ++i) {
    (void)platform::WriteFileAtomic(file, "harmless\n", 0644, platform::DirSync::kNoSync);
    std::rename(file.c_str(), swap.c_str());
    const bool read = i % 2 == 0;
    const std::string name = read ? "read" : "write";
    const Json input =
        read ? Json{{"path", "swap"}} : Json{{"path", "swap"}, {"content", "mine\n"}};
    auto def = registry_.Get(name);
    ASSERT_FALSE(judgeToolCall(rules, name, def.get(), input, work_).Denied());
    phase = 1;
    auto r = registry_.Execute(Context(), tctx, name, input);
    ++calls;
    ASSERT_TRUE(r);
    EXPECT_THAT(r->Output, Not(HasSubstr(kSecret)));
    if (platform::Contains(r->Output, "Permission denied")) {
      ++refusedOnceOpened;
    } else if (!r->IsError) {
      ++actedInside;
    } else {
      ADD_FAILURE() << r->Output;
    }
    while (phase.load() != 2) std::this_thread::yield();
    phase = 0;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(root_.Read("outside/target.txt"), "keep\n");
  EXPECT_EQ(root_.Read("outside/secret.txt"), std::string(kSecret) + "\n");
  // Every call either acted on the file inside or was refused once it met
  // the link.
  EXPECT_EQ(actedInside + refusedOnceOpened, calls);
  std::cout << calls << " calls: " << actedInside << " acted inside, " << refusedOnceOpened
            << " refused once opened\n";
}

// Another process swaps a directory for a link to a directory outside just as
// the write tool makes the directories above its file: the levels are made
// one by one in the directory held for the one above, so none is ever made
// outside, whenever the swap comes.
TEST_F(HostileCallsTest, ADirectorySwappedForALinkMakesNoDirectoryOutside) {
  const std::vector<agent::PermissionRule> rules = {{"*", "*", "allow"},
                                                    {"external_directory", "*", "deny"}};
  tool::ToolContext tctx{.WorkDir = work_,
                         .CheckPermission = permissionCheck(rules, registry_, work_)};
  const std::string land = outside_ + "/land";
  const std::string dir = work_ + "/race", link = work_ + "/race-link";
  ASSERT_TRUE(platform::MkdirAll(land));
  ASSERT_TRUE(platform::MkdirAll(dir));
  ASSERT_EQ(::symlink(land.c_str(), link.c_str()), 0);
  const auto swap = [&] {
    return ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
  };
  std::atomic<int> phase{0};  // 1: a call has passed its check; 2: swapped
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (phase.load() != 1) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_TRUE(swap());
      phase = 2;
    }
  });
  int written = 0, refused = 0, lost = 0;
  const Json input = {{"path", "race/a/b/c.txt"}, {"content", "x"}};
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(
        judgeToolCall(rules, "write", registry_.Get("write").get(), input, work_).Denied());
    phase = 1;
    auto r = registry_.Execute(Context(), tctx, "write", input);
    ASSERT_TRUE(r);
    // Refused on meeting the link, or made inside and then no longer
    // there when the file's own directory is looked for through the link.
    if (!r->IsError) {
      ++written;
    } else if (platform::Contains(r->Output, "Permission denied")) {
      ++refused;
    } else {
      EXPECT_THAT(r->Output, HasSubstr("no such file or directory"));
      ++lost;
    }
    while (phase.load() != 2) std::this_thread::yield();
    phase = 0;
    // Back as it was: the real directory at its name, emptied.
    if (platform::Lstat(dir)->is_symlink) {
      ASSERT_TRUE(swap());
    }
    ASSERT_TRUE(platform::RemoveAll(dir + "/a"));
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(platform::ReadDir(land)->empty());
  std::cout << written << " written inside, " << refused << " refused, " << lost
            << " found their directory gone\n";
}

}  // namespace
}  // namespace nimbo::engine
