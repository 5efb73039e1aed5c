#include "internal/git/repo.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::git {
namespace {

using ::testing::HasSubstr;

class FindRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetRepositoriesForTesting();
    Sh("git init -q -b main proj && git -C proj commit -q --allow-empty -m a && mkdir proj/sub");
    Settle();
  }
  void TearDown() override { ForgetRepositoriesForTesting(); }

  void Sh(const std::string& script) {
    platform::Command cmd{
        .argv = {"sh", "-ec", script}, .dir = root_.path(), .combine_output = true};
    cmd.env = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@t", "GIT_COMMITTER_NAME=t",
               "GIT_COMMITTER_EMAIL=t@t"};
    auto r = platform::RunProcess(Context(), cmd);
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_FALSE(r->exit_error) << script << "\n" << r->out;
  }
  // A file changed in the last moment is asked about again at every call,
  // its times unable to tell a further change: let those of the setup age.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  std::shared_ptr<const Repository> Find(const std::string& rel) {
    return FindRepository(Context(), root_.Join(rel));
  }
  static std::string Value(const Repository& r, const std::string& key) {
    const ConfigEntry* e = r.config.Last(key);
    return e == nullptr ? "" : e->value;
  }

  testing::TempDir root_;
  testing::ScopedEnv home_{"HOME", root_.Join("home").c_str()};
  testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", nullptr};
  testing::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", root_.path().c_str()};
};

// Kept while nothing that decides them changes; asked again after any
// change to the files git read or would read, however quick the change.
TEST_F(FindRepositoryTest, KeptUntilAFileThatDecidesThemChanges) {
  const auto first = Find("proj/sub");
  ASSERT_TRUE(first->found);
  EXPECT_EQ(first->top, root_.Join("proj"));
  EXPECT_EQ(first->gitDir, root_.Join("proj/.git"));
  EXPECT_EQ(Find("proj/sub").get(), first.get());
  // What git writes as it works (an index, a ref, a lock come and gone)
  // decides nothing asked here.
  Sh("git -C proj commit -q --allow-empty -m b && touch proj/sub/f && git -C proj add sub/f");
  EXPECT_EQ(Find("proj/sub").get(), first.get());

  struct Change {
    const char* what;
    std::string script;
    std::function<void(const Repository&)> check;
    bool settled = true;  // made once what was asked last had aged
  };
  const std::vector<Change> changes = {
      {"the repository's configuration", "git -C proj config x.y 1",
       [](const Repository& r) { EXPECT_EQ(Value(r, "x.y"), "1"); }},
      // The same length, written within the same moment.
      {"the same key again at once", "git -C proj config x.y 2",
       [](const Repository& r) { EXPECT_EQ(Value(r, "x.y"), "2"); }, /*settled=*/false},
      {"an include that names no file yet",
       "git -C proj config include.path ../extra && printf '[x]\\n\\tz = 3\\n' > proj/extra",
       [](const Repository& r) { EXPECT_EQ(Value(r, "x.z"), "3"); }},
      {"the included file", "printf '[x]\\n\\tz = 4\\n' > proj/extra",
       [](const Repository& r) { EXPECT_EQ(Value(r, "x.z"), "4"); }},
      {"the user's configuration, made",
       "mkdir -p home && printf '[x]\\n\\tu = 5\\n' > home/.gitconfig",
       [](const Repository& r) {
         EXPECT_EQ(Value(r, "x.u"), "5");
         EXPECT_TRUE(r.config.Last("x.u")->users);
       }},
      {"a repository made between the directory and the top", "git init -q proj/sub",
       [&](const Repository& r) { EXPECT_EQ(r.top, root_.Join("proj/sub")); }},
      {"that repository gone", "rm -rf proj/sub/.git",
       [&](const Repository& r) { EXPECT_EQ(r.top, root_.Join("proj")); }},
  };
  auto last = first;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    if (c.settled) {
      // Kept as asked, so that only the change itself tells.
      Settle();
      last = Find("proj/sub");
      ASSERT_EQ(Find("proj/sub").get(), last.get());
    }
    Sh(c.script);
    const auto now = Find("proj/sub");
    EXPECT_NE(now.get(), last.get());
    c.check(*now);
    last = now;
  }
}

// Git's environment decides too: the same directory under another GIT_DIR
// is another repository.
TEST_F(FindRepositoryTest, TheEnvironmentIsPartOfTheQuestion) {
  Sh("git init -q --bare other.git");
  const auto plain = Find("proj");
  {
    testing::ScopedEnv gitDir("GIT_DIR", root_.Join("other.git").c_str());
    const auto other = Find("proj");
    EXPECT_EQ(other->gitDir, root_.Join("other.git"));
  }
  EXPECT_EQ(Find("proj").get(), plain.get());
}

// Outside any repository: not found, and the user's configuration read.
TEST_F(FindRepositoryTest, NoRepository) {
  root_.Write("home/.gitconfig", "[user]\n\tname = me\n");
  root_.Write("elsewhere/f", "");
  const auto r = Find("elsewhere");
  EXPECT_FALSE(r->found);
  EXPECT_EQ(Value(*r, "user.name"), "me");
}

// Submodules: those in the modules directory and those the index records,
// nested ones too, with their configurations.
TEST_F(FindRepositoryTest, SubmodulesNestedAndInPlace) {
  Sh("git init -q -b main lib && git -C lib commit -q --allow-empty -m l && "
     "git init -q -b main inner && git -C inner commit -q --allow-empty -m i && "
     "git -C lib -c protocol.file.allow=always submodule add -q ../inner inner && "
     "git -C lib commit -qm sub && "
     "git -C proj -c protocol.file.allow=always submodule add -q ../lib lib && "
     "git -C proj -c protocol.file.allow=always submodule update -q --init --recursive && "
     "git -C proj commit -qm lib && "
     "git init -q proj/inplace && git -C proj/inplace commit -q --allow-empty -m p && "
     "git -C proj/inplace config y.z 1 && git -C proj add inplace");
  const auto repo = Find("proj");
  const auto subs = FindSubmodules(Context(), *repo);
  ASSERT_FALSE(subs->error) << subs->error->What();
  std::vector<std::string> dirs;
  for (const Submodule& s : subs->list) dirs.push_back(s.gitDir);
  EXPECT_THAT(dirs,
              ::testing::UnorderedElementsAre(root_.Join("proj/.git/modules/lib"),
                                              root_.Join("proj/.git/modules/lib/modules/inner"),
                                              root_.Join("proj/inplace/.git")));
  const ConfigEntry* inplace = subs->config.Last("y.z");
  ASSERT_NE(inplace, nullptr);
  EXPECT_FALSE(inplace->users);
  EXPECT_THAT(inplace->origin, HasSubstr("proj/inplace/.git/config"));
}

}  // namespace
}  // namespace nimbo::git
