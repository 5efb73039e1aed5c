#include "internal/agent/prompt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/platform/context.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::agent {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nimbo::testing::ScopedEnv;
using nimbo::testing::TempDir;

// Changes the process's working directory for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(platform::WorkingDir()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// A repository at <tmp>/w with the working directory <tmp>/w/p, and a HOME
// of its own so no user git configuration takes part.
class PromptTest : public ::testing::Test {
 protected:
  PromptTest()
      : home_env_("HOME", tmp_.Join("home").c_str()),
        nosystem_env_("GIT_CONFIG_NOSYSTEM", "1"),
        repo_(tmp_.Join("w")),
        wd_(tmp_.Join("w/p")) {
    EXPECT_TRUE(platform::MkdirAll(wd_));
    EXPECT_TRUE(platform::MkdirAll(tmp_.Join("home")));
  }

  void Git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Command cmd;
    cmd.argv = std::move(argv);
    cmd.dir = repo_;
    auto r = platform::RunProcess(Context::Background(), cmd);
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_FALSE(r->exit_error) << r->err;
  }

  // What lies above the temporary directory is not ours; it is expected
  // after the entries the test writes.
  std::string InstructionsAbove() const {
    std::string above = loadCustomInstructions(platform::path::Dir(tmp_.path()));
    return above.empty() ? "" : "\n\n" + above;
  }

  std::string EnvBlock(bool is_repo) const {
    return "\n\n## Environment\n\n<env>\n  Working directory: " + wd_ +
           "\n  Is directory a git repo: " + (is_repo ? "true" : "false") +
           "\n  Platform: " + std::string(PlatformName()) + "\n  Today's date: " + currentDate() +
           "\n</env>";
  }

  TempDir tmp_;
  ScopedEnv home_env_;
  ScopedEnv nosystem_env_;
  std::string repo_;
  std::string wd_;
};

TEST_F(PromptTest, RepositoryWithInstructionsAtTwoLevels) {
  Git({"init", "-q", "-b", "trunk"});
  tmp_.Write("w/p/AGENTS.md", "\n  Use tabs.  \n\n");
  tmp_.Write("w/p/.nimbo/instructions.md", "Run make first.");
  tmp_.Write("w/p/CLAUDE.md", " \n\t\n");  // blank: adds nothing
  tmp_.Write("w/AGENTS.md", "Top level rules.\n");
  ScopedCwd cwd(wd_);

  // Untracked: w/AGENTS.md, and p/ as one entry for everything below it.
  const std::string got = buildPromptWithContext("PROMPT");
  const std::string want = "PROMPT" + EnvBlock(true) +
                           "\n- Git Branch: trunk\n- Git Status: 2 modified files"
                           "\n\n## Project Instructions\n\n"
                           "Instructions from: " +
                           wd_ +
                           "/.nimbo/instructions.md\nRun make first.\n\n"
                           "Instructions from: " +
                           wd_ +
                           "/AGENTS.md\nUse tabs.\n\n"
                           "Instructions from: " +
                           repo_ + "/AGENTS.md\nTop level rules." + InstructionsAbove();
  EXPECT_EQ(got, want);
}

TEST_F(PromptTest, GitStatusAndBranchLines) {
  Git({"init", "-q", "-b", "main"});
  Git({"commit", "-q", "--allow-empty", "-m", "first"});
  ScopedCwd cwd(wd_);
  EXPECT_THAT(buildPromptWithContext(""),
              HasSubstr("</env>\n- Git Branch: main\n- Git Status: clean"));

  tmp_.Write("w/a.txt", "a");
  tmp_.Write("w/b.txt", "b");
  tmp_.Write("w/c.txt", "c");
  EXPECT_THAT(buildPromptWithContext(""), HasSubstr("- Git Status: 3 modified files"));

  tmp_.Write("w/.gitignore", "*.txt\n.gitignore\n");
  Git({"checkout", "-q", "--detach"});
  const std::string detached = buildPromptWithContext("");
  EXPECT_THAT(detached, HasSubstr("Is directory a git repo: true"));
  EXPECT_THAT(detached, Not(HasSubstr("Git Branch")));
  EXPECT_THAT(detached, HasSubstr("</env>\n- Git Status: clean"));
}

TEST_F(PromptTest, OutsideARepositoryAndWithoutPrograms) {
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", tmp_.path().c_str());
  ScopedCwd cwd(wd_);
  std::string got = buildPromptWithContext("P");
  EXPECT_THAT(got, StartsWith("P" + EnvBlock(false)));
  EXPECT_THAT(got, Not(HasSubstr("- Git")));
  EXPECT_THAT(got,
              ContainsRegex(R"(Today's date: \[[A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{4}\])"));

  // No git and no date on the search path.
  ScopedEnv path("PATH", tmp_.Join("home").c_str());
  EXPECT_EQ(currentDate(), "[unknown]");
  got = buildPromptWithContext("P");
  EXPECT_THAT(got, HasSubstr("Is directory a git repo: false"));
  EXPECT_THAT(got, HasSubstr("Today's date: [unknown]\n</env>"));
  EXPECT_THAT(got, Not(HasSubstr("- Git")));
}

TEST_F(PromptTest, RepositoryConfigCannotRunAProgram) {
  Git({"init", "-q"});
  const std::string marker = tmp_.Join("fsmonitor-ran");
  ASSERT_TRUE(platform::WriteFileAtomic(tmp_.Join("hook"),
                                        "#!/bin/sh\necho ran > '" + marker + "'\n", 0755));
  Git({"config", "core.fsmonitor", tmp_.Join("hook")});
  // The hook does run for a plain status, so the check below means something.
  Git({"status", "--porcelain"});
  ASSERT_TRUE(platform::Exists(marker));
  ASSERT_TRUE(platform::Remove(marker));

  ScopedCwd cwd(wd_);
  EXPECT_THAT(buildPromptWithContext(""), HasSubstr("Is directory a git repo: true"));
  EXPECT_FALSE(platform::Exists(marker));
}

TEST_F(PromptTest, InstructionFilesInOrder) {
  const std::vector<std::string> names(std::begin(kInstructionFiles), std::end(kInstructionFiles));
  for (auto it = names.rbegin(); it != names.rend(); ++it) tmp_.Write("w/p/" + *it, *it);
  std::string want;
  for (const std::string& n : names) {
    if (!want.empty()) want += "\n\n";
    want += "Instructions from: " + wd_ + "/" + n + "\n" + n;
  }
  EXPECT_EQ(loadCustomInstructions(wd_), want + InstructionsAbove());
  EXPECT_EQ(loadCustomInstructions(""), "");
}

// A checkout's instruction file is what it holds itself: a link leading out
// of its directory (to ~/.ssh, to another project) is not followed, nor is
// anything but a regular file read; above the working directory a file
// that someone else controls is left out too. What was opened is what was
// judged.
TEST_F(PromptTest, InstructionFilesAreReadAsOpened) {
  tmp_.Write("outside/secret", "the user's secret");
  tmp_.Write("w/secret", "the parent's secret");
  tmp_.Write("w/p/notes/rules.md", "Linked inside.");
  ASSERT_EQ(::symlink(tmp_.Join("outside/secret").c_str(), tmp_.Join("w/p/AGENTS.md").c_str()), 0);
  ASSERT_EQ(::symlink("notes/rules.md", tmp_.Join("w/p/CLAUDE.md").c_str()), 0);
  ASSERT_TRUE(platform::MkdirAll(tmp_.Join("w/p/.nimbo")));
  ASSERT_EQ(::symlink("../../secret", tmp_.Join("w/p/.nimbo/instructions.md").c_str()), 0);
  ASSERT_TRUE(platform::MkdirAll(tmp_.Join("w/p/.github")));
  ASSERT_EQ(::mkfifo(tmp_.Join("w/p/.github/AGENTS.md").c_str(), 0644), 0);
  // Above the working directory.
  tmp_.Write("w/AGENTS.md", "Anyone may write this.");
  ASSERT_EQ(::chmod(tmp_.Join("w/AGENTS.md").c_str(), 0666), 0);
  tmp_.Write("w/.nimbo/AGENTS.md", "The parent's own rules.");
  if (::geteuid() == 0) {
    tmp_.Write("w/CLAUDE.md", "Another user's.");
    ASSERT_EQ(::chown(tmp_.Join("w/CLAUDE.md").c_str(), 65534, 65534), 0);
  }

  const std::string got = loadCustomInstructions(wd_);
  EXPECT_EQ(got, "Instructions from: " + wd_ +
                     "/CLAUDE.md\nLinked inside.\n\n"
                     "Instructions from: " +
                     repo_ + "/.nimbo/AGENTS.md\nThe parent's own rules." + InstructionsAbove());
  for (const char* leaked : {"secret", "Anyone", "Another"}) {
    EXPECT_THAT(got, Not(HasSubstr(leaked)));
  }

  // Each file refused, or there but no file to read (the FIFO), is named
  // once with why.
  std::vector<std::string> want = {
      wd_ + "/.nimbo/instructions.md was not read: it leads out of " + wd_ + " (to " + repo_ +
          "/secret)",
      wd_ + "/AGENTS.md was not read: it leads out of " + wd_ + " (to " +
          tmp_.Join("outside/secret") + ")",
      wd_ + "/.github/AGENTS.md was not read: it is not a regular file",
      repo_ + "/AGENTS.md was not read: others may write it (mode 0666)",
  };
  if (::geteuid() == 0) {
    want.push_back(repo_ + "/CLAUDE.md was not read: it belongs to another user (uid 65534)");
  }
  std::vector<std::string> refused = LoadInstructionFiles(wd_).refused;
  std::erase_if(refused, [&](const std::string& r) { return !r.starts_with(tmp_.path()); });
  EXPECT_EQ(refused, want);
}

// The home directory's instruction files are the user's own, from the home
// directory and from every directory below it: ~/.nimbo/AGENTS.md may be a
// link into a dotfiles checkout (GNU stow's layout), and a file of mode 664
// in a group of the user's own is no one else's.
TEST_F(PromptTest, TheHomeDirectorysFilesMayBeLinksToWhatTheUserOwns) {
  const std::string home = tmp_.Join("home");
  const std::string project = home + "/src/p";
  tmp_.Write("home/dotfiles/nimbo/AGENTS.md", "My own rules.");
  tmp_.Write("home/src/p/AGENTS.md", "Project rules.");
  ASSERT_TRUE(platform::MkdirAll(project + "/sub"));
  ASSERT_TRUE(platform::MkdirAll(home + "/.nimbo"));
  ASSERT_EQ(::symlink("../dotfiles/nimbo/AGENTS.md", (home + "/.nimbo/AGENTS.md").c_str()), 0);
  ASSERT_EQ(::chmod((home + "/dotfiles/nimbo/AGENTS.md").c_str(), 0664), 0);
  ASSERT_EQ(::chmod((project + "/AGENTS.md").c_str(), 0664), 0);
  const std::string mine = "Instructions from: " + home + "/.nimbo/AGENTS.md\nMy own rules.";
  const std::string theirs = "Instructions from: " + project + "/AGENTS.md\nProject rules.";
  for (const std::string& dir : {home, project, project + "/sub"}) {
    SCOPED_TRACE(dir);
    InstructionFiles got = LoadInstructionFiles(dir);
    EXPECT_THAT(got.text, HasSubstr(mine));
    if (dir != home) {
      EXPECT_THAT(got.text, HasSubstr(theirs));
    }
    EXPECT_THAT(got.refused, ::testing::IsEmpty());
  }

  // A link whose dotfile has gone is said, once, not dropped in silence.
  ASSERT_EQ(
      ::rename((home + "/dotfiles/nimbo/AGENTS.md").c_str(), (home + "/dotfiles/moved.md").c_str()),
      0);
  EXPECT_THAT(LoadInstructionFiles(project).refused,
              ::testing::ElementsAre(home + "/.nimbo/AGENTS.md was not read: it is a link to "
                                            "../dotfiles/nimbo/AGENTS.md, which is not there"));
  ASSERT_EQ(
      ::rename((home + "/dotfiles/moved.md").c_str(), (home + "/dotfiles/nimbo/AGENTS.md").c_str()),
      0);

  // The same link into another user's file is refused, once, with why.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown((home + "/dotfiles/nimbo/AGENTS.md").c_str(), 65534, 65534), 0);
  InstructionFiles got = LoadInstructionFiles(project + "/sub");
  EXPECT_THAT(got.text, Not(HasSubstr("My own rules.")));
  EXPECT_THAT(got.refused,
              ::testing::ElementsAre(home + "/.nimbo/AGENTS.md was not read: it leads to " + home +
                                     "/dotfiles/nimbo/AGENTS.md, which belongs to another user "
                                     "(uid 65534)"));
}

TEST_F(PromptTest, PromptChosenByAgent) {
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", tmp_.path().c_str());
  ScopedCwd cwd(wd_);
  const std::string env = EnvBlock(false);
  EXPECT_EQ(GetSystemPrompt("planner", nullptr), std::string(PlannerSystemPrompt) + env);
  EXPECT_EQ(GetSystemPrompt("general", nullptr), std::string(GeneralSystemPrompt) + env);
  EXPECT_EQ(GetSystemPrompt("coder", nullptr), std::string(DefaultSystemPrompt) + env);
  EXPECT_EQ(GetSystemPrompt("nobody", nullptr), std::string(DefaultSystemPrompt) + env);
  // The hidden agents' own prompts get the environment block too.
  EXPECT_EQ(GetSystemPrompt("title", nullptr), GetAgent("title", nullptr).Prompt + env);

  config::Config settings;
  settings.agent["planner"].prompt = "My own planner.";
  settings.agent["helper"].description = "settings only, no prompt";
  EXPECT_EQ(GetSystemPrompt("planner", &settings), "My own planner." + env);
  EXPECT_EQ(GetSystemPrompt("helper", &settings), std::string(DefaultSystemPrompt) + env);
}

TEST(PromptTextTest, MainPromptNamesItsTools) {
  EXPECT_THAT(std::string(DefaultSystemPrompt),
              StartsWith("You are Nimbo, an advanced AI coding agent."));
  size_t last = 0;
  for (const char* tool :
       {"read", "write", "edit", "patch", "apply_patch", "bash", "glob", "grep", "ls", "webfetch",
        "todo_read", "todo_write", "task", "question", "skill", "codesearch", "batch"}) {
    const size_t at = DefaultSystemPrompt.find("- **" + std::string(tool) + "**: ");
    ASSERT_NE(at, std::string_view::npos) << tool;
    EXPECT_GT(at, last) << tool;
    last = at;
  }
  EXPECT_THAT(
      std::string(PlannerSystemPrompt),
      StartsWith("You are Nimbo in Plan mode - a read-only analysis and exploration agent."));
  EXPECT_THAT(std::string(PlannerSystemPrompt), HasSubstr("CANNOT modify files"));
}

}  // namespace
}  // namespace nimbo::agent
