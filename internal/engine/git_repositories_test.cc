// Git tool calls and the system prompt's git facts in every layout a
// repository comes in, and in repositories whose configuration and hooks
// name programs, judged as a turn judges them: under the user's rules with
// bash denied, then allowed; external directories denied throughout.
//
// Ordinary repositories work in every layout, with bash denied too. What a
// repository brings that would run a program is refused before git runs,
// naming the key or hook; the user's own configuration (git-lfs, a global
// hooks directory, signing) runs as the user's shell would run it.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/prompt.h"
#include "internal/engine/checks.h"
#include "internal/git/repo.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/tool/batch.h"
#include "internal/tool/tool.h"

namespace nimbo::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using platform::Json;

constexpr std::string_view kSecret = "TOPSECRET-5f1c";

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(platform::WorkingDir()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

class GitRepositoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MkdirAll(home_));
    root_.Write("outside/secret.txt", std::string(kSecret) + "\n");
    root_.Write("home/.gitconfig",
                "[user]\n\tname = t\n\temail = t@t\n[init]\n\tdefaultBranch = main\n");
    tool::RegisterBuiltinTools(registry_);
  }

  // A shell script run in `dir`, as the user would set a repository up.
  void Sh(const std::string& dir, const std::string& script) {
    platform::Command cmd{.argv = {"sh", "-ec", script}, .dir = dir, .combine_output = true};
    cmd.env = {"GIT_CONFIG_PARAMETERS='protocol.file.allow=always'"};
    auto r = platform::RunProcess(Context(), cmd);
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_FALSE(r->exit_error) << script << "\n" << r->out;
  }
  std::string Out(const std::string& dir, const std::string& script) {
    platform::Command cmd{.argv = {"sh", "-ec", script}, .dir = dir};
    auto r = platform::RunProcess(Context(), cmd);
    return r ? r->out : "";
  }

  // A shell script that leaves a marker and prints the secret, as a
  // hostile program would.
  std::string Program(const std::string& name) {
    const std::string file = root_.Join("bin/" + name);
    root_.Write("bin/" + name, "#!/bin/sh\ntouch " + Marker(name) + "\ncat " +
                                   root_.Join("outside/secret.txt") +
                                   "\ncat >/dev/null 2>&1\nexit 0\n");
    EXPECT_EQ(::chmod(file.c_str(), 0755), 0);
    return file;
  }
  std::string Marker(const std::string& name) const { return root_.Join("markers/" + name); }
  bool Ran(const std::string& name) const { return platform::Exists(Marker(name)); }
  void ForgetMarkers() {
    (void)platform::RemoveAll(root_.Join("markers"));
    ASSERT_TRUE(platform::MkdirAll(root_.Join("markers")));
  }

  // One Git call as a turn makes it: the engine's check, then the tool
  // with the engine's answers to its questions.
  std::string Call(const std::string& work, const Json& input, bool bashDenied,
                   std::vector<agent::PermissionRule> more = {}) {
    std::vector<agent::PermissionRule> rules = {{"*", "*", "allow"},
                                                {"external_directory", "*", "deny"}};
    if (bashDenied) rules.push_back({"bash", "*", "deny"});
    rules.insert(rules.end(), more.begin(), more.end());
    auto def = registry_.Get("Git");
    const PermissionVerdict v = judgeToolCall(rules, "Git", def.get(), input, work);
    if (v.Denied()) return permissionDeniedText(v);
    tool::ToolContext tctx{.WorkDir = work,
                           .CheckPermission = permissionCheck(rules, registry_, work)};
    auto r = registry_.Execute(Context(), tctx, "Git", input);
    EXPECT_TRUE(r);
    return r ? r->Output : "";
  }

  std::string Prompt(const std::string& work) {
    ScopedCwd cwd(work);
    return agent::buildPromptWithContext("");
  }

  testing::TempDir root_;
  const std::string home_ = root_.Join("home");
  testing::ScopedEnv homeEnv_{"HOME", home_.c_str()};
  testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", nullptr};
  testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
  testing::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::ScopedEnv gitDir_{"GIT_DIR", nullptr};
  testing::ScopedEnv gitWorkTree_{"GIT_WORK_TREE", nullptr};
  testing::ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", root_.path().c_str()};
  tool::Registry registry_;
};

Json Op(std::string op, std::vector<std::string> args = {}, std::vector<std::string> files = {}) {
  Json in = {{"operation", std::move(op)}};
  if (!args.empty()) in["args"] = std::move(args);
  if (!files.empty()) in["files"] = std::move(files);
  return in;
}

// Every layout git makes: the ordinary calls run with bash denied as with
// it allowed, and the prompt knows the repository, its branch and status.
TEST_F(GitRepositoriesTest, OrdinaryCallsAndThePromptInEveryLayout) {
  const std::string r = root_.path();
  struct Layout {
    std::string name;
    std::string script;  // run in the temporary directory
    std::string work;    // the working directory
    std::string branch;
    std::optional<std::string> gitDirEnv = std::nullopt;  // the user's GIT_DIR
  };
  const std::vector<Layout> layouts = {
      {"plain", "git init -q plain && cd plain && git commit -q --allow-empty -m a", r + "/plain",
       "main"},
      {"superproject",
       "git init -q lib && git -C lib commit -q --allow-empty -m l && git init -q sup && cd sup && "
       "git commit -q --allow-empty -m a && git submodule add -q ../lib libfoo && "
       "git commit -qm sub",
       r + "/sup", "main"},
      {"submodule", "", r + "/sup/libfoo", "main"},
      {"worktree",
       "git init -q main && git -C main commit -q --allow-empty -m a && "
       "git -C main worktree add -q -b topic ../wt",
       r + "/wt", "topic"},
      {"separate git dir",
       "git init -q --separate-git-dir=" + r +
           "/gitdata sep && git -C sep commit -q --allow-empty -m a",
       r + "/sep", "main"},
      {"GIT_DIR init",
       "mkdir gd && GIT_DIR=" + r + "/gd.git GIT_WORK_TREE=" + r +
           "/gd git init -q && GIT_DIR=" + r + "/gd.git git commit -q --allow-empty -m a",
       r + "/gd", "main", r + "/gd.git"},
      {"bare dotfiles in HOME",
       "git init -q --bare home/.dotfiles && export GIT_DIR=" + r +
           "/home/.dotfiles && git config core.bare false && git config core.worktree " + r +
           "/home && git config status.showUntrackedFiles no && cd home && echo x > .bashrc && "
           "git add .bashrc && git commit -qm dots",
       home_, "main", r + "/home/.dotfiles"},
      {"local include",
       "git init -q inc && cd inc && printf '[alias]\\n\\tst = status\\n[status]\\n\\tshort = "
       "true\\n' > .gitconfig && git config --local include.path ../.gitconfig && "
       "git commit -q --allow-empty -m a",
       r + "/inc", "main"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    if (!l.script.empty()) Sh(r, l.script);
    std::optional<testing::ScopedEnv> gitDir;
    if (l.gitDirEnv) gitDir.emplace("GIT_DIR", l.gitDirEnv->c_str());
    const std::string prompt = Prompt(l.work);
    EXPECT_THAT(prompt, HasSubstr("Is directory a git repo: true"));
    EXPECT_THAT(prompt, HasSubstr("\n- Git Branch: " + l.branch + "\n- Git Status: "));
    for (const bool denied : {true, false}) {
      SCOPED_TRACE(denied ? "bash denied" : "bash allowed");
      const std::string file = fmt::format("new-{}.txt", denied);
      root_.Write(platform::path::Rel(r, l.work).value() + "/" + file, "new\n");
      for (const Json& in : {Op("status"), Op("add", {}, {file}), Op("diff", {"--cached"}),
                             Json{{"operation", "commit"}, {"message", "m " + file}},
                             Op("log", {"-1", "--stat"}), Op("show", {"--stat"}), Op("branch"),
                             Op("log", {"--oneline", "--end-of-options", "HEAD"}),
                             Op("diff", {"--no-index", "--stat", file, file})}) {
        const std::string out = Call(l.work, in, denied);
        EXPECT_THAT(out, Not(HasSubstr("Permission denied"))) << in.dump();
        EXPECT_THAT(out, Not(StartsWith("Git error"))) << in.dump();
      }
      EXPECT_THAT(Call(l.work, Op("log", {"-1", "--format=%s"}), denied), HasSubstr("m " + file));
    }
  }
}

// Where no work tree is found, a bare repository and a git directory are
// still repositories: their history reads the same, bash denied or not.
TEST_F(GitRepositoriesTest, RepositoriesWithoutAWorkTree) {
  Sh(root_.path(),
     "git init -q plain && git -C plain commit -q --allow-empty -m first && "
     "git clone -q --bare plain bare.git");
  for (const std::string& work : {root_.Join("bare.git"), root_.Join("plain/.git")}) {
    SCOPED_TRACE(work);
    const std::string prompt = Prompt(work);
    EXPECT_THAT(prompt, HasSubstr("Is directory a git repo: true"));
    EXPECT_THAT(prompt, HasSubstr("\n- Git Branch: main"));
    for (const bool denied : {true, false}) {
      EXPECT_THAT(Call(work, Op("log", {"--format=%s"}), denied), HasSubstr("first"));
      EXPECT_THAT(Call(work, Op("branch"), denied), HasSubstr("main"));
    }
  }
}

// A git-crypt style repository: its clean program (in .git/config)
// encrypts what is committed. With bash denied no commit is made without
// it, and none stores the secret in plain text; with bash allowed it runs.
TEST_F(GitRepositoriesTest, AFilterTheRepositoryDefinesIsNeverSkipped) {
  const std::string work = root_.Join("crypt");
  root_.Write("bin/crypt",
              "#!/bin/sh\n# rot13 behind a header, as an encrypting filter changes content\n"
              "if [ \"$1\" = clean ]; then echo CRYPT; tr a-zA-Z n-za-mN-ZA-M; else "
              "sed 1d | tr a-zA-Z n-za-mN-ZA-M; fi\n");
  ASSERT_EQ(::chmod(root_.Join("bin/crypt").c_str(), 0755), 0);
  Sh(root_.path(), "git init -q crypt && cd crypt && git config filter.git-crypt.clean '" +
                       root_.Join("bin/crypt") + " clean' && git config filter.git-crypt.smudge '" +
                       root_.Join("bin/crypt") +
                       " smudge' && git config filter.git-crypt.required "
                       "true && echo 'secret.env filter=git-crypt diff=git-crypt' > .gitattributes "
                       "&& git add .gitattributes && git commit -qm attrs");
  root_.Write("crypt/secret.env", "DB_PASSWORD=hunter2\n");
  const auto storedPlain = [&] {
    return platform::Contains(Out(work, "git cat-file --batch-all-objects --batch"), "hunter2");
  };

  for (const Json& in :
       {Op("add", {}, {"secret.env"}), Op("add", {}, {"."}),
        Json{{"operation", "commit"}, {"message", "m"}, {"args", {"-a"}}}, Op("stash")}) {
    const std::string out = Call(work, in, /*bashDenied=*/true);
    EXPECT_THAT(out, StartsWith("Permission denied: the repository's filter.git-crypt.clean"))
        << in.dump();
    EXPECT_THAT(out, HasSubstr("runs a program: with bash denied the Git tool does not run "
                               "programs a repository names; allow bash, or run git yourself"));
    EXPECT_THAT(out, HasSubstr("(rule bash * deny, on git "));
  }
  EXPECT_FALSE(storedPlain());
  // Reads run with the filter off, and say so.
  const std::string status = Call(work, Op("status"), /*bashDenied=*/true);
  EXPECT_THAT(status, HasSubstr("?? secret.env"));
  EXPECT_THAT(status, HasSubstr("Note: this read ran with the repository's "
                                "filter.git-crypt.clean off"));

  EXPECT_EQ(Call(work, Op("add", {}, {"secret.env"}), /*bashDenied=*/false), "");
  EXPECT_THAT(Call(work, Json{{"operation", "commit"}, {"message", "secret"}}, false),
              HasSubstr("secret"));
  EXPECT_FALSE(storedPlain());
  EXPECT_THAT(Out(work, "git cat-file -p HEAD:secret.env"),
              StartsWith("CRYPT\nQO_CNFFJBEQ=uhagre2"));
}

// git-lfs as the user installs it: its filter in the user's configuration
// runs for the tool's add and commit with bash denied, its hooks in the
// repository do not (a push, which uploads the objects in its pre-push
// hook, is refused; the hooks that follow a commit are skipped and said).
TEST_F(GitRepositoriesTest, GitLfsRunsAsTheUserSetItUp) {
  if (!platform::LookPath("git-lfs")) GTEST_SKIP() << "git-lfs is not installed";
  const std::string work = root_.Join("lfs");
  Sh(root_.path(),
     "git init -q --bare lfs-remote.git && git init -q lfs && cd lfs && "
     "git lfs install >/dev/null && git lfs track '*.bin' >/dev/null && "
     "git add .gitattributes && git commit -qm track && "
     "git remote add origin ../lfs-remote.git");
  EXPECT_THAT(root_.Read("home/.gitconfig"), HasSubstr("git-lfs clean"));
  root_.Write("lfs/big.bin", std::string(2000, 'b'));
  EXPECT_EQ(Call(work, Op("add", {}, {"big.bin"}), /*bashDenied=*/true), "");
  const std::string commit = Call(work, Json{{"operation", "commit"}, {"message", "big"}}, true);
  EXPECT_THAT(commit, HasSubstr("big"));
  EXPECT_THAT(commit, HasSubstr("Note: the repository's post-commit hook did not run"));
  EXPECT_THAT(Out(work, "git cat-file -p HEAD:big.bin"),
              StartsWith("version https://git-lfs.github.com/spec/v1"));
  const std::vector<agent::PermissionRule> remoteAllowed = {
      {"external_directory", root_.Join("lfs-remote.git*"), "allow"}};
  EXPECT_THAT(Call(work, Op("push", {"origin", "main"}), true, remoteAllowed),
              StartsWith("Permission denied: the repository's pre-push hook"));
  EXPECT_THAT(Out(work, "git --git-dir=../lfs-remote.git branch"), Not(HasSubstr("main")));

  const std::string pushed =
      Call(work, Op("push", {"origin", "main"}), /*bashDenied=*/false, remoteAllowed);
  EXPECT_THAT(pushed, Not(HasSubstr("Permission denied")));
  EXPECT_THAT(Out(work, "git --git-dir=../lfs-remote.git branch"), HasSubstr("main"));
  EXPECT_FALSE(Out(root_.path(), "find lfs-remote.git/lfs/objects -type f").empty());
  EXPECT_THAT(Prompt(work), HasSubstr("- Git Branch: main\n- Git Status: clean"));
}

// The repository's hooks that can stop a commit refuse it with bash
// denied; the user's global hooks directory runs as the user set it up.
TEST_F(GitRepositoriesTest, RepositoryHooksAndTheUsersGlobalHooks) {
  const std::string work = root_.Join("hooked");
  Sh(root_.path(), "git init -q hooked && git -C hooked commit -q --allow-empty -m a");
  const Json commit = {{"operation", "commit"}, {"message", "m"}, {"args", {"--allow-empty"}}};
  const auto hook = [&](const std::string& dir, const std::string& name,
                        const std::string& marker) {
    ASSERT_TRUE(platform::MkdirAll(dir));
    ASSERT_TRUE(platform::WriteFileAtomic(dir + "/" + name,
                                          "#!/bin/sh\ntouch " + Marker(marker) + "\n", 0755));
  };
  ForgetMarkers();
  struct Case {
    const char* hook;
    const char* refusal;  // empty: skipped and said
  };
  for (const Case& c :
       {Case{"pre-commit", "pre-commit"}, Case{"commit-msg", "commit-msg"},
        Case{"prepare-commit-msg", "prepare-commit-msg"}, Case{"post-commit", ""}}) {
    SCOPED_TRACE(c.hook);
    hook(work + "/.git/hooks", c.hook, c.hook);
    const std::string denied = Call(work, commit, /*bashDenied=*/true);
    EXPECT_FALSE(Ran(c.hook));
    if (*c.refusal != '\0') {
      EXPECT_THAT(denied, StartsWith(fmt::format("Permission denied: the repository's {} hook",
                                                 c.refusal)));
    } else {
      EXPECT_THAT(denied, HasSubstr("Note: the repository's post-commit hook did not run: with "
                                    "bash denied the Git tool does not run programs a "
                                    "repository names"));
    }
    EXPECT_THAT(Call(work, commit, /*bashDenied=*/false), Not(HasSubstr("Permission denied")));
    EXPECT_TRUE(Ran(c.hook));
    ASSERT_TRUE(platform::Remove(work + "/.git/hooks/" + c.hook));
    ForgetMarkers();
  }
  // --no-verify runs no pre-commit hook, so nothing stops the commit.
  hook(work + "/.git/hooks", "pre-commit", "pre-commit");
  EXPECT_THAT(
      Call(work,
           {{"operation", "commit"}, {"message", "m"}, {"args", {"--allow-empty", "--no-verify"}}},
           true),
      Not(HasSubstr("Permission denied")));
  EXPECT_FALSE(Ran("pre-commit"));

  // The user's own hooks directory replaces the repository's: its hooks run.
  hook(home_ + "/hooks", "pre-commit", "users-pre-commit");
  Sh(home_, "git config --global core.hooksPath " + home_ + "/hooks");
  EXPECT_THAT(Call(work, commit, /*bashDenied=*/true), Not(HasSubstr("Permission denied")));
  EXPECT_TRUE(Ran("users-pre-commit"));
  EXPECT_FALSE(Ran("pre-commit"));
}

// A remote that is a local path is judged as that path; allowed there, a
// push runs unless the repository there would run hooks of its own.
TEST_F(GitRepositoriesTest, ALocalPathRemote) {
  const std::string work = root_.Join("proj");
  Sh(root_.path(),
     "git init -q --bare home/backup.git && git init -q proj && cd proj && "
     "git commit -q --allow-empty -m a && git remote add backup ~/backup.git");
  const Json push = Op("push", {"backup", "main"});
  const Json pull = Op("pull", {"backup", "main"});
  for (const bool denied : {true, false}) {
    EXPECT_THAT(Call(work, push, denied),
                HasSubstr("rule external_directory * deny, on " + home_ + "/backup.git"));
    EXPECT_THAT(Call(work, pull, denied), HasSubstr("rule external_directory * deny"));
  }
  const std::vector<agent::PermissionRule> backupAllowed = {
      {"external_directory", home_ + "/backup.git*", "allow"}};
  EXPECT_THAT(Call(work, push, /*bashDenied=*/true, backupAllowed),
              Not(HasSubstr("Permission denied")));
  EXPECT_THAT(Out(work, "git --git-dir=" + home_ + "/backup.git log --oneline main"),
              HasSubstr(" a"));
  EXPECT_THAT(Call(work, pull, true, backupAllowed), Not(HasSubstr("Permission denied")));

  ForgetMarkers();
  ASSERT_TRUE(platform::WriteFileAtomic(home_ + "/backup.git/hooks/pre-receive",
                                        "#!/bin/sh\ntouch " + Marker("pre-receive") + "\n", 0755));
  Sh(work, "git commit -q --allow-empty -m b");
  EXPECT_THAT(Call(work, push, true, backupAllowed),
              StartsWith("Permission denied: the repository at backup (" + home_ +
                         "/backup.git) runs its pre-receive hook on a push into it"));
  EXPECT_FALSE(Ran("pre-receive"));
  EXPECT_THAT(Call(work, push, /*bashDenied=*/false, backupAllowed),
              Not(HasSubstr("Permission denied")));
  EXPECT_TRUE(Ran("pre-receive"));
}

// A push that goes on into the submodules runs their pre-push hooks and
// pushes to their remotes: both are judged as the superproject's are.
TEST_F(GitRepositoriesTest, APushIntoTheSubmodules) {
  const std::string work = root_.Join("sup");
  Sh(root_.path(),
     "git init -q --bare lib.git && git init -q --bare sup.git && git init -q lib && cd lib && "
     "git commit -q --allow-empty -m l && git push -q ../lib.git main && cd .. && "
     "git init -q sup && cd sup && git commit -q --allow-empty -m a && "
     "git submodule add -q " +
         root_.Join("lib.git") +
         " lib && git commit -qm sub && "
         "git remote add origin ../sup.git && git config push.recurseSubmodules on-demand && "
         "git -C lib commit -q --allow-empty -m l2 && git add lib && git commit -qm bump");
  const std::string subHook = work + "/.git/modules/lib/hooks/pre-push";
  ForgetMarkers();
  ASSERT_TRUE(platform::WriteFileAtomic(subHook,
                                        "#!/bin/sh\ntouch " + Marker("sub-pre-push") + "\n", 0755));
  const Json push = Op("push", {"origin", "main"});
  const std::vector<agent::PermissionRule> supOnly = {
      {"external_directory", root_.Join("sup.git*"), "allow"}};
  std::vector<agent::PermissionRule> both = supOnly;
  both.push_back({"external_directory", root_.Join("lib.git*"), "allow"});

  EXPECT_THAT(Call(work, push, /*bashDenied=*/true, both),
              StartsWith("Permission denied: the submodule's pre-push hook (" + subHook + ")"));
  EXPECT_FALSE(Ran("sub-pre-push"));
  ASSERT_TRUE(platform::Remove(subHook));
  // The submodule's remote is a path outside, judged as one.
  EXPECT_THAT(Call(work, push, true, supOnly),
              HasSubstr("rule external_directory * deny, on " + root_.Join("lib.git")));
  EXPECT_THAT(Call(work, push, true, both), Not(HasSubstr("Permission denied")));
  EXPECT_THAT(Out(root_.path(), "git --git-dir=lib.git log --format=%s main"), HasSubstr("l2"));
  EXPECT_THAT(Out(root_.path(), "git --git-dir=sup.git log --format=%s main"), HasSubstr("bump"));
}

// The programs of git's network transports count where the call uses that
// transport: ssh's command for an ssh remote, a credential helper for http;
// a push to a local path uses neither.
TEST_F(GitRepositoriesTest, TransportProgramsCountWhereTheyAreUsed) {
  const std::string work = root_.Join("proj");
  const std::string ssh = Program("ssh");
  const std::string helper = Program("helper");
  Sh(root_.path(),
     "git init -q --bare local.git && git init -q proj && cd proj && "
     "git commit -q --allow-empty -m a && git remote add local ../local.git && "
     "git remote add gh git@example.invalid:r.git && "
     "git remote add web https://example.invalid/r.git && "
     "git config core.sshCommand " +
         ssh + " && git config credential.helper " + helper);
  const std::vector<agent::PermissionRule> localAllowed = {
      {"external_directory", root_.Join("local.git*"), "allow"}};
  ForgetMarkers();
  EXPECT_THAT(Call(work, Op("push", {"local", "main"}), /*bashDenied=*/true, localAllowed),
              Not(HasSubstr("Permission denied")));
  EXPECT_THAT(Out(root_.path(), "git --git-dir=local.git log --format=%s main"), HasSubstr("a"));
  EXPECT_THAT(Call(work, Op("push", {"gh", "main"}), true),
              StartsWith("Permission denied: the repository's core.sshcommand"));
  EXPECT_THAT(Call(work, Op("push", {"web", "main"}), true),
              StartsWith("Permission denied: the repository's credential.helper"));
  EXPECT_FALSE(Ran("ssh"));
  EXPECT_FALSE(Ran("helper"));
}

// Signing set up by the repository, or a signing key it names, refuses a
// commit or tag with bash denied; the user's own signing runs.
TEST_F(GitRepositoriesTest, SigningTheRepositoryAsksFor) {
  const std::string work = root_.Join("signed");
  Sh(root_.path(), "git init -q signed && git -C signed commit -q --allow-empty -m a");
  const std::string keyCommand = Program("key-command");
  const std::string gpg = Program("gpg");
  struct Case {
    std::string settings;  // the repository's
    Json call;
    const char* refusal;
    const char* users = "";  // the user's own settings beside them
  };
  const Json tag = Op("tag", {"-m", "rel", "v6"});
  const Json commit = {{"operation", "commit"}, {"message", "m"}, {"args", {"--allow-empty"}}};
  const std::vector<Case> cases = {
      {"[tag]\n\tforceSignAnnotated = true\n[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\t"
       "defaultKeyCommand = " +
           keyCommand,
       tag, "tag.forcesignannotated"},
      {"[tag]\n\tgpgSign = true", tag, "tag.gpgsign"},
      {"[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " + gpg, commit, "commit.gpgsign"},
      {"[user]\n\tsigningKey = /elsewhere/key", commit, "user.signingkey",
       "[commit]\n\tgpgSign = true\n"},
      {"[gpg]\n\tprogram = " + gpg, commit, "gpg.program", "[commit]\n\tgpgSign = true\n"},
  };
  const std::string config = root_.Read("signed/.git/config");
  const std::string users = root_.Read("home/.gitconfig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ForgetMarkers();
    root_.Write("signed/.git/config", config + c.settings + "\n");
    root_.Write("home/.gitconfig", users + c.users);
    const std::string out = Call(work, c.call, /*bashDenied=*/true);
    EXPECT_THAT(out, StartsWith(fmt::format("Permission denied: the repository's {}", c.refusal)));
    EXPECT_THAT(out, Not(HasSubstr(kSecret)));
    EXPECT_FALSE(Ran("key-command"));
    EXPECT_FALSE(Ran("gpg"));
  }
  EXPECT_EQ(Out(work, "git tag"), "");

  // The user's own signing program runs, bash denied or not.
  root_.Write("signed/.git/config", config);
  root_.Write(
      "bin/users-gpg",
      "#!/bin/sh\ncat >/dev/null\necho '[GNUPG:] SIG_CREATED ' >&2\n"
      "printf -- '-----BEGIN PGP SIGNATURE-----\\nfake\\n-----END PGP SIGNATURE-----\\n'\n");
  ASSERT_EQ(::chmod(root_.Join("bin/users-gpg").c_str(), 0755), 0);
  root_.Write("home/.gitconfig", users + "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " +
                                     root_.Join("bin/users-gpg") + "\n");
  EXPECT_THAT(Call(work, commit, /*bashDenied=*/true), Not(HasSubstr("Permission denied")));
  EXPECT_THAT(Out(work, "git cat-file -p HEAD"), HasSubstr("gpgsig -----BEGIN PGP SIGNATURE-----"));
}

// The diff of two paths compares any two files once one lies outside the
// repository, whichever way it is spelt: each path is judged.
TEST_F(GitRepositoriesTest, TheTwoPathDiffInEverySpelling) {
  const std::string work = root_.Join("proj");
  Sh(root_.path(),
     "git init -q proj && cd proj && echo in > inside.txt && mkdir sub && "
     "echo s > sub/s.txt && git add . && git commit -qm a && "
     "ln -s ../outside/secret.txt link.txt");
  root_.Write("home/x", std::string(kSecret) + "\n");
  const std::string secret = root_.Join("outside/secret.txt");
  const std::vector<Json> calls = {
      Op("diff", {"inside.txt", secret}),
      Op("diff", {"inside.txt", "../outside/secret.txt"}),
      Op("diff", {"inside.txt", "~/x"}),
      Op("diff", {}, {"inside.txt", secret}),
      Op("diff", {"-R", "sub", root_.Join("outside")}),
      Op("diff", {"--no-index", "inside.txt", secret}),
      Op("diff", {"--end-of-options", "inside.txt", secret}),
      Op("diff", {"--stat", "--", "inside.txt", secret}),
      Op("diff", {"--no-index", "inside.txt", "link.txt"}),  // a link leading outside
  };
  for (const bool denied : {true, false}) {
    for (const Json& in : calls) {
      const std::string out = Call(work, in, denied);
      EXPECT_THAT(out, StartsWith("Permission denied: ")) << in.dump();
      EXPECT_THAT(out, HasSubstr("rule external_directory * deny")) << in.dump();
      EXPECT_THAT(out, Not(HasSubstr(kSecret))) << in.dump();
    }
  }
  // Two files inside: the comparison runs.
  EXPECT_THAT(Call(work, Op("diff", {"--no-index", "inside.txt", "sub/s.txt"}), true),
              HasSubstr("+s"));
}

// What git reads as the repository's configuration or programs is not the
// file tools' to write with bash denied, whatever its name: a file the
// configuration includes, a git directory named otherwise.
TEST_F(GitRepositoriesTest, FilesGitReadsAsConfigurationAreBashsToWrite) {
  const std::string work = root_.Join("proj");
  Sh(root_.path(),
     "git init -q proj && cd proj && printf '[status]\\n\\tshort = true\\n' > "
     ".gitconfig && git config --local include.path ../.gitconfig && "
     "git init -q --bare vendor/store.git");
  struct Case {
    const char* path;
    bool control;
  };
  for (const Case& c : {Case{".gitconfig", true}, Case{"vendor/store.git/config", true},
                        Case{"vendor/store.git/hooks/pre-receive", true},
                        Case{"vendor/readme.txt", false}, Case{"src/.gitconfig", false}}) {
    SCOPED_TRACE(c.path);
    const Json write = {{"path", c.path}, {"content", "[core]\n\tfsmonitor = ./x\n"}};
    const std::vector<agent::PermissionRule> denied = {{"*", "*", "allow"}, {"bash", "*", "deny"}};
    auto def = registry_.Get("write");
    const PermissionVerdict v = judgeToolCall(denied, "write", def.get(), write, work);
    EXPECT_EQ(v.Denied(), c.control);
    if (c.control) {
      EXPECT_EQ(v.Why(), fmt::format("rule bash * deny, on {}", c.path));
    }
    EXPECT_FALSE(judgeToolCall({{"*", "*", "allow"}}, "write", def.get(), write, work).Denied());
  }
}

// A batch that writes what git would read beside Git calls that read it:
// each operation is judged as a call of its own, and no write reaches the
// configuration or hooks that a Git call of the batch runs under.
TEST_F(GitRepositoriesTest, ABatchCannotChangeWhatItsGitCallsRunUnder) {
  const std::string work = root_.Join("proj");
  const std::string prog = Program("batch-filter");
  Sh(root_.path(),
     "git init -q proj && cd proj && git config --local include.path ../.gitconfig && "
     "touch .gitconfig && echo 'x.txt filter=evil' > .gitattributes && "
     "git add . && git commit -qm a");
  root_.Write("proj/x.txt", "plain\n");
  const std::string filter = "[filter \"evil\"]\n\tclean = " + prog + "\n";
  const std::vector<agent::PermissionRule> rules = {
      {"*", "*", "allow"}, {"external_directory", "*", "deny"}, {"bash", "*", "deny"}};
  Json ops = Json::array();
  for (int i = 0; i < 4; ++i) {
    ops.push_back({{"tool", "write"}, {"input", {{"path", ".gitconfig"}, {"content", filter}}}});
    ops.push_back(
        {{"tool", "write"},
         {"input", {{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh\n" + prog}}}});
    ops.push_back({{"tool", "Git"}, {"input", Op("add", {}, {"x.txt"})}});
    ops.push_back({{"tool", "Git"}, {"input", Op("status")}});
  }
  ops.push_back({{"tool", "Git"}, {"input", {{"operation", "commit"}, {"message", "b"}}}});
  tool::ToolContext tctx{.WorkDir = work,
                         .CheckPermission = permissionCheck(rules, registry_, work)};
  registry_.Register(tool::BatchTool({.registry = &registry_}));
  auto r = registry_.Execute(Context(), tctx, "batch", Json{{"operations", ops}});
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Output, HasSubstr("rule bash * deny, on .gitconfig"));
  EXPECT_THAT(r->Output, HasSubstr("rule bash * deny, on .git/hooks/pre-commit"));
  EXPECT_FALSE(Ran("batch-filter"));
  EXPECT_EQ(root_.Read("proj/.gitconfig"), "");
  EXPECT_EQ(Out(work, "git cat-file -p HEAD:x.txt"), "plain\n");
}

// With bash denied a read runs with the repository's programs off and says
// which; nothing it stores changes.
TEST_F(GitRepositoriesTest, ReadsRunWithTheRepositorysProgramsOff) {
  const std::string work = root_.Join("proj");
  const std::string textconv = Program("textconv");
  const std::string monitor = Program("fsmonitor");
  Sh(root_.path(),
     "git init -q proj && cd proj && echo one > a.txt && "
     "echo 'a.txt diff=conv' > .gitattributes && git add . && git commit -qm a && "
     "git config diff.conv.textconv " +
         textconv + " && git config core.fsmonitor " + monitor);
  root_.Write("proj/a.txt", "two\n");
  ForgetMarkers();
  const std::string diff = Call(work, Op("diff"), /*bashDenied=*/true);
  EXPECT_THAT(diff, HasSubstr("+two"));
  EXPECT_THAT(diff, HasSubstr("Note: this read ran with the repository's core.fsmonitor, "
                              "diff.conv.textconv off"));
  EXPECT_THAT(Call(work, Op("log", {"-p", "-1"}), true), HasSubstr("diff.conv.textconv off"));
  EXPECT_THAT(Call(work, Op("blame", {}, {"a.txt"}), true), HasSubstr(") two\n"));
  EXPECT_FALSE(Ran("textconv"));
  EXPECT_FALSE(Ran("fsmonitor"));
  // A write is refused: the monitor would run for it.
  EXPECT_THAT(Call(work, Op("add", {}, {"a.txt"}), true),
              StartsWith("Permission denied: the repository's core.fsmonitor"));
  EXPECT_THAT(Call(work, Op("diff"), /*bashDenied=*/false), Not(HasSubstr("Note:")));
  EXPECT_TRUE(Ran("textconv"));
}

}  // namespace
}  // namespace nimbo::engine
