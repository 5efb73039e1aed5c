/*
 * Checks the pure pieces first (argument rendering and each operation's vector or refusal) as
 * tables, then runs the tool against a real repository in a temporary directory. The repository
 * tests cover add, commit, log, blame and diff, file names that look like options, the text of
 * failures, disabled credential prompts, the time-out, the output cap and cancellation. A further
 * test checks what GitRunsProgram reports for program-starting calls. The fixture points git's
 * global and system configuration away, unsets askpass helpers and fixes the author and committer
 * identity through scoped environment variables, so results do not depend on the user's setup.
 */
#include "internal/tool/git.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"
#include "internal/tool/capped.h"

namespace nimbo::tool {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

TEST(InterfaceSliceToStringSliceTest, WritesEachElementInItsTextForm) {
  // Mixes every JSON type so each rendering rule is exercised, including 20.0 shortened to "20"
  // and nested containers.
  Json in = Json::parse(R"([ "a b", 5, 20.0, 2.5, -0.5, true, false, null, [1, "x"], {"k": 1} ])");
  EXPECT_EQ(interfaceSliceToStringSlice(in),
            (Args{"a b", "5", "20", "2.5", "-0.5", "true", "false", "<nil>", "[1 x]", "map[k:1]"}));
  EXPECT_TRUE(interfaceSliceToStringSlice(Json::array()).empty());
  // A non-array input gives an empty list rather than an error.
  EXPECT_TRUE(interfaceSliceToStringSlice(Json("not a list")).empty());
}

TEST(BuildGitArgsTest, ArgumentVectors) {
  struct Case {
    const char* input;
    Args want;
  };
  const Case cases[] = {
      {R"({"operation": "status"})", {"status", "--short", "--branch"}},
      {R"({"operation": "status", "args": []})", {"status"}},
      {R"({"operation": "status", "args": ["-s"]})", {"status", "-s"}},
      {R"({"operation": "status", "args": "-s"})", {"status", "--short", "--branch"}},
      {R"({"operation": "log"})", {"log", "--oneline", "--decorate", "-20"}},
      {R"({"operation": "log", "args": ["-5"]})", {"log", "-5"}},
      {R"({"operation": "diff"})", {"diff"}},
      {R"({"operation": "diff", "files": ["a.txt"]})", {"diff", "--", "a.txt"}},
      {R"({"operation": "diff", "args": ["--cached"], "files": []})", {"diff", "--cached", "--"}},
      {R"({"operation": "branch"})", {"branch", "-a"}},
      {R"({"operation": "add", "files": []})", {"add", "--"}},
      {R"({"operation": "add", "files": ["-n", "b"], "args": ["-f"]})", {"add", "--", "-n", "b"}},
      {R"({"operation": "commit", "message": "fix the bug", "args": ["--amend"]})",
       {"commit", "-m", "fix the bug", "--amend"}},
      {R"({"operation": "commit", "message": "fix", "files": ["x"]})", {"commit", "-m", "fix"}},
      {R"({"operation": "push"})", {"push"}},
      {R"({"operation": "pull", "args": ["--rebase"]})", {"pull", "--rebase"}},
      {R"({"operation": "checkout", "args": ["main"]})", {"checkout", "main"}},
      {R"({"operation": "checkout", "args": []})", {"checkout"}},
      {R"({"operation": "reset"})", {"reset"}},
      {R"({"operation": "stash", "args": ["pop"]})", {"stash", "pop"}},
      {R"({"operation": "remote"})", {"remote", "-v"}},
      {R"({"operation": "tag"})", {"tag"}},
      {R"({"operation": "show"})", {"show"}},
      {R"({"operation": "blame", "args": ["-L", "1,5"], "files": ["x.txt"]})",
       {"blame", "-L", "1,5", "--", "x.txt"}},
      {R"({"operation": "custom", "args": ["rev-parse", "HEAD"]})", {"rev-parse", "HEAD"}},
      {R"({"operation": "custom", "args": []})", {}},
      {R"({"operation": "custom", "args": [5, true]})", {"5", "true"}},
  };
  for (const Case& c : cases) {
    auto got = BuildGitArgs(Json::parse(c.input));
    ASSERT_TRUE(got) << c.input << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST(BuildGitArgsTest, Refusals) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"null", "operation parameter is required"},
      {R"({"operation": 3})", "operation parameter is required"},
      {R"({"operation": "Status"})", "unknown git operation: Status"},
      {R"({"operation": ""})", "unknown git operation: "},
      {R"({"operation": "add"})", "files parameter is required for add operation"},
      {R"({"operation": "add", "files": "a"})", "files parameter is required for add operation"},
      {R"({"operation": "commit"})", "message parameter is required for commit operation"},
      {R"({"operation": "commit", "message": ""})",
       "message parameter is required for commit operation"},
      {R"({"operation": "checkout"})",
       "args parameter is required for checkout operation (branch or file)"},
      {R"({"operation": "blame", "files": []})", "files parameter is required for blame operation"},
      {R"({"operation": "blame"})", "files parameter is required for blame operation"},
      {R"({"operation": "custom"})", "args parameter is required for custom operation"},
  };
  for (const Case& c : cases) {
    auto got = BuildGitArgs(Json::parse(c.input));
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().What(), c.message) << c.input;
  }
}

// A real repository in a temporary directory, with git kept away from the
// user's own configuration.
class GitToolTest : public ::testing::Test {
 protected:
  // The branch is named main so that status prints "No commits yet on main" before the first
  // commit.
  void SetUp() override { Sh({"git", "init", "-q", "-b", "main", "."}); }

  // Runs git directly rather than through the tool, for setup steps that must succeed. A non-zero
  // exit fails the test with git's output.
  void Sh(const Args& argv) {
    auto r =
        platform::RunProcess(Context(), {.argv = argv, .dir = dir_.path(), .combine_output = true});
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_FALSE(r->exit_error) << r->out;
  }

  // A failed Result from Execute counts as a test failure, while git's own failures are expected
  // to come back as IsError answers.
  ToolResult Git(const Json& input, const Context& ctx = Context()) {
    auto r = def_.Execute(ctx, {.WorkDir = dir_.path()}, input);
    EXPECT_TRUE(r) << "Git returned an error value";
    return r ? *r : ToolResult{};
  }

  // A global configuration of /dev/null and no system configuration keep the user's aliases, hooks
  // and helpers out of every run.
  testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testing::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  // With no askpass helper, nothing outside git could answer a credential prompt.
  testing::ScopedEnv askpass_{"GIT_ASKPASS", nullptr};
  testing::ScopedEnv ssh_askpass_{"SSH_ASKPASS", nullptr};
  // A fixed identity lets commit succeed without any configuration file.
  testing::ScopedEnv an_{"GIT_AUTHOR_NAME", "Test"};
  testing::ScopedEnv ae_{"GIT_AUTHOR_EMAIL", "test@example.com"};
  testing::ScopedEnv cn_{"GIT_COMMITTER_NAME", "Test"};
  testing::ScopedEnv ce_{"GIT_COMMITTER_EMAIL", "test@example.com"};
  // Declared after the environment guards, so the directory is created with them in place and
  // removed before they are restored.
  testing::TempDir dir_;
  ToolDef def_ = GitTool();
};

TEST_F(GitToolTest, AddCommitLogAndShow) {
  dir_.Write("a.txt", "one\ntwo\n");
  ToolResult r = Git({{"operation", "status"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_THAT(r.Output, HasSubstr("## No commits yet on main"));
  EXPECT_THAT(r.Output, HasSubstr("?? a.txt"));

  // With no args, add gets the files after "--", exactly as a user would pass them.
  r = Git({{"operation", "add"}, {"files", {"a.txt"}}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "");  // success with nothing printed is still success

  r = Git({{"operation", "commit"}, {"message", "first commit with blanks"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_THAT(r.Output, HasSubstr("first commit with blanks"));

  r = Git({{"operation", "log"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  // The default log options show the decoration, which is why "(HEAD -> main)" appears.
  EXPECT_THAT(r.Output, HasSubstr("(HEAD -> main) first commit with blanks"));

  r = Git({{"operation", "custom"}, {"args", {"log", "-1", "--format=%s"}}});
  // The answer is git's output unchanged, with no notes added.
  EXPECT_EQ(r.Output, "first commit with blanks\n");

  // "-L 2,2" limits blame to the second line, so "one" must not appear.
  r = Git({{"operation", "blame"}, {"args", {"-L", "2,2"}}, {"files", {"a.txt"}}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_THAT(r.Output, HasSubstr("two"));
  EXPECT_THAT(r.Output, ::testing::Not(HasSubstr("one")));

  dir_.Write("a.txt", "one\nthree\n");
  r = Git({{"operation", "diff"}, {"files", {"a.txt"}}});
  EXPECT_THAT(r.Output, HasSubstr("+three"));
}

// What the engine's rules judge of a call before it runs: the command line
// for bash only when the call can start a program of the caller's choosing,
// and the paths it names always.
TEST_F(GitToolTest, RunsProgramGivesTheCommandOnlyForPrograms) {
  // program says whether the command should be non-empty, and paths is the exact list expected.
  struct Case {
    const char* input;
    bool program;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {R"({"operation":"status"})", false, {}},
      {R"({"operation":"diff","args":["a.txt","/elsewhere/b.txt"]})",
       false,
       {"a.txt", "/elsewhere/b.txt"}},
      {R"({"operation":"diff","args":["--ext-diff"]})", true, {}},
      {R"({"operation":"custom","args":["-C","/","status"]})", true, {"/"}},
  };
  for (const Case& c : cases) {
    std::optional<ProgramUse> use = GitRunsProgram(Json::parse(c.input), dir_.path());
    // A call that neither starts a program nor names a path must give nullopt.
    if (!c.program && c.paths.empty()) {
      EXPECT_FALSE(use) << c.input;
      continue;
    }
    ASSERT_TRUE(use) << c.input;
    EXPECT_EQ(use->command.empty(), !c.program) << c.input;
    if (c.program) {
      EXPECT_THAT(use->command, StartsWith("git ")) << c.input;
    }
    EXPECT_EQ(use->paths, c.paths) << c.input;
  }
  // The tool definition must carry the hook, or the engine would never ask.
  EXPECT_TRUE(GitTool().RunsProgram);
}

TEST_F(GitToolTest, FileNamedLikeAnOptionIsAFile) {
  // The files "-n" and "--all" exist so that, if they were taken as options, add would act
  // differently.
  dir_.Write("-n", "x");
  dir_.Write("--all", "y");
  dir_.Write("other", "z");
  ToolResult r = Git({{"operation", "add"}, {"files", {"-n", "--all"}}});
  ASSERT_FALSE(r.IsError) << r.Output;
  // Porcelain output lists each path exactly, which lets the assertions check both names.
  r = Git({{"operation", "status"}, {"args", {"--porcelain"}}});
  EXPECT_THAT(r.Output, HasSubstr("A  --all"));
  EXPECT_THAT(r.Output, HasSubstr("A  -n"));
  EXPECT_THAT(r.Output, HasSubstr("?? other"));  // not taken for --all
}

TEST_F(GitToolTest, FailuresCarryGitsOutput) {
  ToolResult r = Git({{"operation", "checkout"}, {"args", {"no-such-branch"}}});
  EXPECT_TRUE(r.IsError);
  // A non-zero exit is reported by its status, followed by git's own message.
  EXPECT_THAT(r.Output, StartsWith("Git error: exit status 1\nOutput: error: pathspec"));

  // A missing working directory fails before git starts, and the system's chdir error is passed
  // through.
  r = def_.Execute(Context(), {.WorkDir = dir_.Join("missing")}, Json{{"operation", "status"}})
          .value();
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Git error: chdir "));
  EXPECT_THAT(r.Output, HasSubstr("no such file or directory\nOutput: "));

  {
    // PATH points at a directory with no git in it. The guard restores it at the end of the block,
    // before the assertions.
    testing::ScopedEnv path("PATH", dir_.path().c_str());
    r = Git({{"operation", "status"}});
  }
  EXPECT_TRUE(r.IsError);
  // Exec failure leaves the Output section empty.
  EXPECT_EQ(r.Output, "Git error: exec: \"git\": executable file not found in $PATH\nOutput: ");
}

// A server that asks for a password: git must give up at once instead of
// waiting for someone to type it.
TEST_F(GitToolTest, CredentialPromptsAreOff) {
  // Every request gets a 401 asking for Basic credentials.
  testing::ScriptedServer srv;
  srv.Enqueue(
      {.status = 401,
       .headers = {{"WWW-Authenticate", "Basic realm=\"git\""}, {"Content-Type", "text/plain"}},
       .body_chunks = {"auth"}});
  // Repeating the last reply means every retry git makes is refused as well.
  srv.SetRepeatLast(true);
  // The 20-second deadline is only a backstop: if the context is still live, git ended on its own.
  auto [ctx, cancel] = Context::WithTimeout(Context(), 20s);
  ToolResult r = Git({{"operation", "pull"}, {"args", {srv.URL() + "/repo.git"}}}, ctx);
  EXPECT_TRUE(r.IsError);
  EXPECT_FALSE(ctx.Done()) << "git waited for a prompt";
  // This is git's own message when GIT_TERMINAL_PROMPT=0 stops a prompt.
  EXPECT_THAT(r.Output, HasSubstr("terminal prompts disabled"));
}

// A remote that takes the connection and never answers: the time-out ends
// the call (a pull would otherwise hold the turn until interrupted).
TEST_F(GitToolTest, SilentRemoteEndsAtTheTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Port 0, from the zeroed address, lets the kernel choose a free port, which getsockname then
  // reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // connections wait in the backlog, unanswered
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r.git";

  auto start = std::chrono::steady_clock::now();
  // A 1-second time-out checks that the per-call "timeout" input is honoured.
  ToolResult r = Git({{"operation", "custom"}, {"args", {"ls-remote", url}}, {"timeout", 1}});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Git error: timed out after 1 seconds"));
  // The 10-second bound leaves slack for slow machines while still failing if git hung.
  EXPECT_LT(took, 10s);
}

TEST_F(GitToolTest, HugeAnswersAreCapped) {
  std::string big;
  // 20,000 lines make a commit whose show output is well above kOutputCap.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of a large file\n";
  dir_.Write("big.txt", big);
  Sh({"git", "add", "big.txt"});
  Sh({"git", "commit", "-q", "-m", "big"});
  ToolResult r = Git({{"operation", "show"}});
  EXPECT_FALSE(r.IsError);
  // The cap allows kOutputCap bytes plus the marker.
  EXPECT_LE(r.Output.size(), kOutputCap + kTruncationMarker.size());
  EXPECT_THAT(r.Output, HasSubstr(kTruncationMarker));
  EXPECT_THAT(r.Output, StartsWith("commit "));
  // The start and the last line both survive, so the cap keeps both ends of the output.
  EXPECT_THAT(r.Output, HasSubstr("+line 19999 of a large file"));
}

TEST_F(GitToolTest, CancellationStopsGit) {
  // The cancel fires after 100 ms, long before the alias's 20-second sleep would end.
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  ToolResult r =
      Git({{"operation", "custom"}, {"args", {"-c", "alias.slow=!sleep 20", "slow"}}}, ctx);
  t.join();
  // Finishing well under 20 seconds shows the sleep was stopped, not awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("Git error: "));
}

}  // namespace
}  // namespace nimbo::tool
