#include "cmd/nimbo/completion.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "cmd/nimbo/commands.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::cli {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// A small tree built the way the executable builds its own: persistent
// options on the root, sub-commands that fall through to their parent,
// a positional word list on each, aliases, a hidden command.
class Tree {
 public:
  Tree() : app_("Nimbo - AI-powered coding agent", "nimbo") {
    app_.add_option("-p,--provider", text_, "AI provider (anthropic, openai, etc.)");
    app_.add_flag("-v,--verbose", flag_, "Enable verbose output");
    Sub(app_, "run", "Run a non-interactive session with a prompt");
    CLI::App* auth = Sub(app_, "auth", "Manage API credentials");
    auth->alias("login");
    Sub(*auth, "login", "Set up API key authentication");
    Sub(*auth, "list", "List configured credentials and their status")->alias("ls");
    CLI::App* session = Sub(app_, "session", "Manage conversation sessions");
    Sub(*session, "list", "List all sessions")
        ->add_option("--format", text_, "Output format (table, json)");
    CLI::App* uninstall = Sub(app_, "uninstall", "Uninstall nimbo: it's gone for good");
    uninstall->add_flag("--dry-run", flag_, "Show what would be removed without removing");
    uninstall->add_flag("-c,--keep-config", flag_, "Keep configuration files");
    Sub(app_, "secret", "Hidden")->group("");
  }

  CLI::App& app() { return app_; }

  std::string Script(std::string_view shell) {
    std::ostringstream out;
    auto st = WriteCompletion(app_, shell, out);
    EXPECT_TRUE(st) << st.error().What();
    return out.str();
  }

 private:
  CLI::App* Sub(CLI::App& parent, const std::string& name, const std::string& help) {
    CLI::App* sub = parent.add_subcommand(name, help);
    sub->fallthrough(true);
    sub->add_option("words", words_)->expected(0, -1);
    return sub;
  }

  CLI::App app_;
  std::string text_;
  bool flag_ = false;
  std::vector<std::string> words_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Installed(const std::string& program) { return platform::LookPath(program).has_value(); }

// Runs `argv` and returns its combined output, failing the test on a
// non-zero exit.
std::string RunOk(const std::vector<std::string>& argv) {
  auto r = platform::RunProcess(Context::Background(), {.argv = argv, .combine_output = true});
  EXPECT_TRUE(r) << r.error().What();
  if (!r) return "";
  EXPECT_FALSE(r->exit_error) << argv[0] << ": " << r->exit_error->What() << "\n" << r->out;
  return r->out;
}

TEST(Completion, RefusesOtherShellNames) {
  Tree tree;
  for (std::string shell : {"Bash", "sh", "", "pwsh", "bash "}) {
    std::ostringstream out;
    auto st = WriteCompletion(tree.app(), shell, out);
    ASSERT_FALSE(st) << shell;
    EXPECT_EQ(st.error().What(),
              "unsupported shell: " + shell + " (supported: bash, zsh, fish, powershell)");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(Completion, ReportsAFailedWrite) {
  Tree tree;
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  auto st = WriteCompletion(tree.app(), "bash", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to write the completion script");
}

TEST(Completion, DescriptionsInEveryShellButBash) {
  Tree tree;
  for (std::string shell : {"zsh", "fish", "powershell"}) {
    std::string script = tree.Script(shell);
    EXPECT_THAT(script, HasSubstr("Set up API key authentication")) << shell;
    EXPECT_THAT(script, HasSubstr("Output format (table, json)")) << shell;
    EXPECT_THAT(script, Not(HasSubstr("Hidden"))) << shell;
  }
  std::string bash = tree.Script("bash");
  EXPECT_THAT(bash, Not(HasSubstr("Set up API key authentication")));
  EXPECT_THAT(bash, Not(HasSubstr("Output format")));
  EXPECT_THAT(bash, Not(HasSubstr("secret")));
  // PowerShell doubles every quote inside its single-quoted strings.
  EXPECT_THAT(tree.Script("powershell"), HasSubstr("'Uninstall nimbo: it''s gone for good'"));
}

// Sources the bash script and asks its completion function for the
// candidates after `words`, the last of which is the word being completed.
std::vector<std::string> BashComplete(const std::string& script_path,
                                      const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"bash",
                                   "--norc",
                                   "--noprofile",
                                   "-c",
                                   R"(source "$1" || exit 1
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
__nimbo_complete || exit 1
printf '%s\n' "${COMPREPLY[@]}")",
                                   "bash",
                                   script_path};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<std::string> lines = Lines(RunOk(argv));
  lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
  return lines;
}

TEST(Completion, BashCompletesCommandsAndFlags) {
  testing::TempDir dir;
  Tree tree;
  dir.Write("nimbo.bash", tree.Script("bash"));
  const std::string script = dir.Join("nimbo.bash");
  RunOk({"bash", "-n", script});

  const std::vector<std::string> root = {"run", "auth", "session", "uninstall", "login"};
  const std::vector<std::string> uninstall_flags = {
      "--dry-run", "--keep-config", "-c", "--help", "-h", "--provider", "-p", "--verbose", "-v"};
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  } cases[] = {
      {{"nimbo", ""}, root},
      {{"nimbo", "au"}, {"auth"}},
      {{"nimbo", "lo"}, {"login"}},
      {{"nimbo", "auth", ""}, {"login", "list", "ls"}},
      {{"nimbo", "login", "l"}, {"login", "list", "ls"}},  // an alias leads to its command
      {{"nimbo", "auth", "ls", ""}, {}},
      {{"nimbo", "session", "list", "--f"}, {"--format"}},
      {{"nimbo", "uninstall", "-"}, uninstall_flags},
      {{"nimbo", "uninstall", "--keep"}, {"--keep-config"}},
      {{"nimbo", "-p", "auth", "se"}, {"session"}},  // "auth" is the provider
      {{"nimbo", "--provider", "x", "au"}, {"auth"}},
      {{"nimbo", "-v", "auth", ""}, {"login", "list", "ls"}},  // a switch takes no value
      {{"nimbo", "--provider=x", "auth", "li"}, {"list"}},
      {{"nimbo", "--provider", "=", "x", "au"}, {"auth"}},  // how bash splits --provider=x
      {{"nimbo", "session", "list", "--format", ""}, {}},   // a value: files
      {{"nimbo", "session", "list", "--format", "="}, {}},
      {{"nimbo", "auth", "word", "l"}, {}},  // a positional word ends the descent
      {{"nimbo", "--", "au"}, {}},
      {{"nimbo", "secret", ""}, {}},
      {{"nimbo", "sec"}, {}},
  };
  for (const Case& c : cases) {
    std::string typed = ::testing::PrintToString(c.words);
    EXPECT_THAT(BashComplete(script, c.words), UnorderedElementsAreArray(c.want)) << typed;
  }

  EXPECT_EQ(RunOk({"bash", "--norc", "-c", "source \"$1\" && complete -p nimbo", "bash", script}),
            "complete -o default -F __nimbo_complete nimbo\n");
}

// The executable's own tree, through the command as a user runs it.
TEST(Completion, CompletesTheWholeCommandTreeInBash) {
  std::ostringstream out, err;
  ASSERT_EQ(Main({"completion", "bash"}, {out, err}), 0) << err.str();
  testing::TempDir dir;
  dir.Write("nimbo.bash", out.str());
  const std::string script = dir.Join("nimbo.bash");

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
  } cases[] = {
      {{"nimbo", "se"}, {"serve", "session"}},
      {{"nimbo", "auth", "l"}, {"login", "logout", "list", "ls"}},
      {{"nimbo", "login", "co"}, {"copilot"}},  // alias of auth
      {{"nimbo", "-m", "mcp", "mc"}, {"mcp"}},   // "mcp" was the model
      {{"nimbo", "mcp", "r"}, {"remove", "rm"}},
      {{"nimbo", "uninstall", "--keep-"}, {"--keep-config", "--keep-data"}},
      {{"nimbo", "serve", "-P"}, {"-P"}},
      {{"nimbo", "session", "list", "--format", ""}, {}},
      {{"nimbo", "debug", "--ver"}, {"--verbose"}},  // persistent options everywhere
      {{"nimbo", "comp"}, {"completion"}},
      {{"nimbo", "he"}, {"help"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(BashComplete(script, c.words), UnorderedElementsAreArray(c.want))
        << ::testing::PrintToString(c.words);
  }
  EXPECT_THAT(
      BashComplete(script, {"nimbo", ""}),
      IsSupersetOf({"run",    "serve",   "auth",      "login",      "session", "models", "agent",
                    "agents", "tools",   "export",    "import",     "config",  "mcp",    "stats",
                    "debug",  "upgrade", "uninstall", "completion", "version", "help"}));
}

TEST(Completion, TheCommandRefusesAnUnknownShell) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"completion", "Bash"},
       "Error: unsupported shell: Bash (supported: bash, zsh, fish, powershell)\n"},
      {{"completion"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"completion", "bash", "zsh"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(Main(c.args, {out, err}), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
}

// Both the small tree's script and the executable's own, where the shell
// is installed; the others are reported as skipped.
TEST(Completion, EveryScriptParsesInItsShell) {
  testing::TempDir dir;
  Tree tree;
  struct Case {
    std::string shell, program;
  } cases[] = {{"bash", "bash"}, {"zsh", "zsh"}, {"fish", "fish"}, {"powershell", "pwsh"}};
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    if (!Installed(c.program)) {
      skipped.push_back(c.program);
      continue;
    }
    std::ostringstream real, err;
    ASSERT_EQ(Main({"completion", c.shell}, {real, err}), 0) << err.str();
    dir.Write("small." + c.shell, tree.Script(c.shell));
    dir.Write("nimbo." + c.shell, real.str());
    for (const std::string& file : {dir.Join("small." + c.shell), dir.Join("nimbo." + c.shell)}) {
      if (c.shell == "bash") {
        RunOk({"bash", "-n", file});
      } else if (c.shell == "zsh") {
        RunOk({"zsh", "-n", file});
      } else if (c.shell == "fish") {
        RunOk({"fish", "--no-execute", file});
      } else {
        // Parse only (running it would register the completer); fail on errors.
        RunOk({"pwsh", "-NoProfile", "-NonInteractive", "-Command",
               "$e = $null; [void][System.Management.Automation.Language.Parser]::ParseFile('" +
                   file + "', [ref]$null, [ref]$e); if ($e) { $e; exit 1 }"});
      }
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "not installed: " << ::testing::PrintToString(skipped);
}

// Lines of the fish script that offer sub-commands of the root, in order.
TEST(Completion, FishOffersEachCommandWithItsHelp) {
  Tree tree;
  std::vector<std::string> offered;
  for (const std::string& line : Lines(tree.Script("fish"))) {
    if (line.starts_with("complete -c nimbo -n '__nimbo_at 0 cmds'")) offered.push_back(line);
  }
  EXPECT_THAT(offered,
              ElementsAreArray({
                  "complete -c nimbo -n '__nimbo_at 0 cmds' -f -a run -d 'Run a non-interactive "
                  "session with a prompt'",
                  "complete -c nimbo -n '__nimbo_at 0 cmds' -f -a auth -d 'Manage API credentials'",
                  "complete -c nimbo -n '__nimbo_at 0 cmds' -f -a session -d 'Manage conversation "
                  "sessions'",
                  "complete -c nimbo -n '__nimbo_at 0 cmds' -f -a uninstall -d 'Uninstall nimbo: "
                  "it\\'s gone for good'",
                  "complete -c nimbo -n '__nimbo_at 0 cmds' -f -a login -d 'Manage API "
                  "credentials'",
              }));
  EXPECT_THAT(Lines(tree.Script("fish")),
              IsSupersetOf({"complete -c nimbo -n '__nimbo_at 0' -l provider -s p -r -d 'AI "
                            "provider (anthropic, openai, etc.)'",
                            "complete -c nimbo -n '__nimbo_at 0' -l verbose -s v -d 'Enable "
                            "verbose output'"}));
}

}  // namespace
}  // namespace nimbo::cli
