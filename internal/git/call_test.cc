/*
 * Tests how a git call is classified. ClassifyUrl sorts a repository address into a network,
 * local-path or program target. Survey takes an operation and its argv and reports whether the
 * call can start a program of the caller's choosing and which paths it reaches. Parse reads
 * options in any spelling and picks the sub-command's table. SurveyTest gives each test a fresh
 * repository with global and system configuration shut out, so only the test's own `git remote`
 * and `git config` steps shape the answers.
 */
#include "internal/git/call.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/git/repo.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::git {
namespace {

using ::testing::StartsWith;
using Args = std::vector<std::string>;

TEST(ClassifyUrlTest, WhereARepositoryLeads) {
  struct Case {
    const char* url;
    RepoKind kind;
    // Both default to empty, so a row that leaves them out checks that they come back empty, as
    // the program rows do for both.
    const char* path = "";
    const char* transport = "";
  };
  const Case cases[] = {
      {"https://example.com/r.git", RepoKind::kNetwork, "", "http"},
      {"ftp://example.com/r.git", RepoKind::kNetwork, "", "http"},
      {"ssh://git@example.com/r", RepoKind::kNetwork, "", "ssh"},
      {"git+ssh://git@example.com/r", RepoKind::kNetwork, "", "ssh"},
      {"git@example.com:r.git", RepoKind::kNetwork, "", "ssh"},
      {"git://example.com/r", RepoKind::kNetwork, "", "git"},
      {"ev", RepoKind::kLocal, "ev"},
      {"./ev", RepoKind::kLocal, "./ev"},
      {"../x:y", RepoKind::kLocal, "../x:y"},  // a slash before the colon: a path
      {"/srv/repo", RepoKind::kLocal, "/srv/repo"},
      {"file:///srv/repo", RepoKind::kLocal, "/srv/repo"},
      {"file://localhost/srv/repo", RepoKind::kLocal, "/srv/repo"},
      {"ext::sh -c touch% /tmp/x", RepoKind::kProgram},
      {"fd::3", RepoKind::kProgram},
      {"hg::https://example.com/r", RepoKind::kProgram},
      {"custom://example.com/r", RepoKind::kProgram},  // git-remote-custom
  };
  // All three fields are checked for every row, and the URL is streamed into each failure so the
  // failing row can be identified.
  for (const Case& c : cases) {
    RepoTarget t = ClassifyUrl(c.url);
    EXPECT_EQ(t.kind, c.kind) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
    EXPECT_EQ(t.transport, c.transport) << c.url;
  }
}

// Each test gets its own temporary directory holding a new repository on branch main. Sh runs
// setup commands there. Of surveys a call made in that directory.
class SurveyTest : public ::testing::Test {
 protected:
  // SetUp runs after the members are built, so the configuration overrides are already in force
  // when git init runs.
  void SetUp() override { Sh({"git", "init", "-q", "-b", "main", "."}); }

  void Sh(const Args& argv) {
    auto r =
        platform::RunProcess(Context(), {.argv = argv, .dir = dir_.path(), .combine_output = true});
    // A false result means the process could not be run at all. exit_error means it ran but
    // failed, and the combined output then shows why.
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_FALSE(r->exit_error) << r->out;
  }

  // The repository is looked up anew on every call, so remotes and settings added later with Sh
  // are seen by the calls after them.
  Reach Of(const std::string& op, Args argv) {
    return Survey({.op = op, .argv = std::move(argv)}, dir_.path(),
                  FindRepository(Context(), dir_.path()).get());
  }

  // Points git's global file at /dev/null and turns off the system file, so the test machine's own
  // remotes, URL rewrites or options cannot change the expected answers.
  testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testing::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::TempDir dir_;
};

// A call is a command line for the bash rules only when it can start a
// program of the caller's choosing: an option outside its sub-command's
// harmless ones, a repository reached through a program, anything custom.
// Every argument that is not an option is a path the rules judge, and so
// is every repository that is a local path.
TEST_F(SurveyTest, OptionsProgramsAndPaths) {
  // origin is a network URL, so it adds no path: a bare "push" or "remote show origin" therefore
  // expects none.
  Sh({"git", "remote", "add", "origin", "https://example.com/r.git"});
  // Used where "~" is expanded: "diff a ~/x" expects both the literal "~/x" and home + "/x".
  const std::string home = platform::HomeDir();
  struct Case {
    std::string op;
    Args argv;
    bool program;
    std::optional<Args> paths = std::nullopt;  // nullopt: any
  };
  // Option values are consumed with their option. "-m '-c --exec'" stays a message, but "pull -s
  // ../x" names a strategy of the caller's choosing, so it counts as a program.
  const std::vector<Case> cases = {
      // Ordinary calls.
      {"status", {"status"}, false, Args{}},
      {"status", {"status", "--porcelain=v2", "-uall", "-z"}, false, Args{}},
      {"log", {"log", "--oneline", "-5", "--format=%H %s"}, false, Args{}},
      {"log", {"log", "-20", "-p", "--stat", "--", "x"}, false, Args{"x"}},
      {"log", {"log", "--end-of-options", "HEAD"}, false, Args{"HEAD"}},
      {"diff", {"diff", "--cached", "--no-ext-diff", "-U3"}, false, Args{}},
      {"show", {"show", "HEAD~1:a.txt"}, false, Args{"HEAD~1:a.txt"}},
      {"branch", {"branch", "-vv", "--sort=-committerdate"}, false, Args{}},
      {"branch", {"branch", "-c", "old", "new"}, false, Args{"old", "new"}},
      {"commit", {"commit", "-m", "-c --exec", "--amend", "--no-edit"}, false, Args{}},
      {"checkout", {"checkout", "-b", "topic", "origin/main"}, false},
      {"stash", {"stash", "push", "-m", "wip", "--", "a.txt"}, false},
      {"stash", {"stash", "list", "-p"}, false, Args{}},
      {"blame", {"blame", "-L", "1,5", "-w", "--", "a.txt"}, false},
      {"tag", {"tag", "-a", "v1", "-m", "one"}, false},
      {"remote", {"remote", "-v"}, false, Args{}},
      {"remote", {"remote", "add", "gh", "git@example.com:r.git"}, false, Args{}},
      {"remote", {"remote", "show", "origin"}, false, Args{}},
      {"push", {"push"}, false, Args{}},
      {"push", {"push", "-u", "origin", "HEAD:refs/heads/x"}, false, Args{}},
      {"push", {"push", "-o", "ci.skip", "origin"}, false, Args{}},
      {"pull", {"pull", "--rebase", "origin", "main"}, false, Args{}},
      // File names come after "--", never read as options.
      {"add", {"add", "--", "-c", "--exec=x"}, false, Args{"-c", "--exec=x"}},
      {"diff", {"diff", "--", "--output=x"}, false, Args{"--output=x"}},
      // The two-path diff compares any two files: both are judged, however
      // it is spelt.
      {"diff", {"diff", "a.txt", "/elsewhere/b"}, false, Args{"a.txt", "/elsewhere/b"}},
      {"diff", {"diff", "--no-index", "a", "b"}, false, Args{"a", "b"}},
      {"diff", {"diff", "a", "../x"}, false, Args{"a", "../x"}},
      {"diff", {"diff", "a", "~/x"}, false, Args{"a", "~/x", home + "/x"}},
      {"diff", {"diff", "--", "a", "/elsewhere/x"}, false, Args{"a", "/elsewhere/x"}},
      {"diff", {"diff", "-R", "sub", "/elsewhere"}, false, Args{"sub", "/elsewhere"}},
      {"diff", {"diff", "--end-of-options", "a", "/e/x"}, false, Args{"a", "/e/x"}},
      // Pathspecs from the top of the work tree are judged there.
      {"add",
       {"add", "--", ":/x", ":(top,glob)y/*", ":!z"},
       false,
       Args{dir_.path() + "/x", dir_.path() + "/y/*", ":!z"}},
      // Anything custom.
      {"custom", {"rev-parse", "HEAD"}, true, Args{}},
      {"custom", {"-C", "/", "status"}, true, Args{"/"}},
      // Options outside the table, also abbreviated, also in a cluster.
      {"status", {"status", "--frobnicate"}, true},
      {"diff", {"diff", "--ext-diff"}, true},
      {"diff", {"diff", "--ext"}, true},
      {"log", {"log", "-p", "--textconv"}, true},
      {"log", {"log", "--show-signature"}, true},
      {"pull", {"pull", "--upload-pack=sh x", "origin"}, true},
      {"pull", {"pull", "-s", "../x", "origin"}, true},
      {"push", {"push", "--receive-pack", "sh", "origin"}, true},
      {"stash", {"stash", "show", "--output=o"}, true, Args{"o"}},
      {"stash", {"stash", "frob"}, true},
      // Options whose value is a file, in either spelling.
      {"blame",
       {"blame", "--contents=/etc/passwd", "--", "a.txt"},
       true,
       Args{"/etc/passwd", "a.txt"}},
      {"blame",
       {"blame", "--contents", "/etc/passwd", "--", "a.txt"},
       true,
       Args{"/etc/passwd", "a.txt"}},
      {"commit", {"commit", "-m", "m", "--pathspec-from-file=/x/s"}, true, Args{"/x/s"}},
      {"checkout", {"checkout", "--pathspec-from-file", "/x/s"}, true, Args{"/x/s"}},
      {"stash", {"stash", "push", "--pathspec-from=/x/s"}, true, Args{"/x/s"}},
      {"commit", {"commit", "-m", "m", "-F", "/etc/shadow"}, true, Args{"/etc/shadow"}},
      {"diff", {"diff", "-pO/tmp/order"}, true, Args{"/tmp/order"}},
      {"diff", {"diff", "--output=/tmp/x"}, true, Args{"/tmp/x"}},
      // Repositories that are paths, by name, by URL, by configuration:
      // judged as those paths.
      {"push", {"push", "ev"}, false, Args{"ev"}},
      {"push", {"push", "./ev", "HEAD:main"}, false, Args{"./ev"}},
      {"push", {"push", "--repo=../other"}, true, Args{"../other"}},
      {"pull", {"pull", "--ff-only", "/srv/repo"}, false, Args{"/srv/repo"}},
      {"push", {"push", "file:///srv/repo"}, false, Args{"/srv/repo"}},
      {"push", {"push", "~/backup.git"}, false, Args{home + "/backup.git"}},
      {"push", {"push", "ext::sh -c id"}, true},
      {"push", {"push", "nosuchremote"}, false, Args{"nosuchremote"}},
      {"remote", {"remote", "add", "ev2", "./ev"}, false, Args{"./ev"}},
      {"remote", {"remote", "set-url", "origin", "/srv/repo"}, false, Args{"/srv/repo"}},
  };
  // Every row must match on the program flag and have a command starting with "git ". Paths are
  // compared exactly, in order, only when the row gives them.
  for (const Case& c : cases) {
    const std::string what = c.op + ": " + platform::JoinStrings(c.argv, " ");
    const Reach r = Of(c.op, c.argv);
    EXPECT_EQ(r.program, c.program) << what;
    EXPECT_THAT(r.command, StartsWith("git ")) << what;
    if (c.paths) {
      EXPECT_EQ(r.paths, *c.paths) << what;
    }
  }

  // A configured remote is judged by its URL, as rewritten.
  Sh({"git", "remote", "add", "evil", "../outside"});
  Sh({"git", "config", "url.file:///srv/.insteadOf", "https://mirror/"});
  // Added after the rewrite rule, so its URL is judged only through that rule.
  Sh({"git", "remote", "add", "mirror", "https://mirror/r.git"});
  // With no remote named, the push expects evil's path and then mirror's. origin, being https,
  // adds nothing.
  for (const auto& [op, argv, paths] : std::vector<std::tuple<std::string, Args, Args>>{
           {"push", {"push", "evil"}, {"../outside"}},
           {"pull", {"pull", "mirror"}, {"/srv/r.git"}},
           // Naming none, a push may go to any of them.
           {"push", {"push"}, {"../outside", "/srv/r.git"}},
       }) {
    EXPECT_EQ(Of(op, argv).paths, paths) << platform::JoinStrings(argv, " ");
  }
}

// "-qn" is a cluster holding -q and -n. Has accepts alternative spellings, so {"--no-verify",
// "-n"} holds through -n. "--message=x" matches "--message" with its value attached. "stash pop"
// shares the "stash apply" table, and "remote -v show o" skips the leading option to find "remote
// show".
TEST(ParseTest, OptionsGivenInAnySpelling) {
  const Shape s = Parse({.op = "commit", .argv = {"commit", "-m", "x", "-qn", "--amend"}});
  EXPECT_TRUE(s.known);
  EXPECT_TRUE(s.Has({"--no-verify", "-n"}));
  EXPECT_TRUE(s.Has({"--amend"}));
  EXPECT_FALSE(s.Has({"--no-gpg-sign"}));
  EXPECT_TRUE(Parse({.op = "tag", .argv = {"tag", "--message=x", "v1"}}).Has({"--message"}));
  EXPECT_EQ(Parse({.op = "stash", .argv = {"stash", "pop"}}).table, "stash apply");
  EXPECT_EQ(Parse({.op = "remote", .argv = {"remote", "-v", "show", "o"}}).table, "remote show");
}

}  // namespace
}  // namespace nimbo::git
