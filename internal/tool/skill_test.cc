#include "internal/tool/skill.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::ElementsAre;

class SkillTest : public ::testing::Test {
 protected:
  ToolResult Load(const Json& input) {
    auto r = def_.Execute(Context(), {.WorkDir = work_.path()}, input);
    EXPECT_TRUE(r) << "skill returned an error value";
    return r ? *r : ToolResult{};
  }

  testing::TempDir work_;
  testing::TempDir home_;
  testing::ScopedEnv env_{"HOME", home_.path().c_str()};
  ToolDef def_ = SkillTool();
};

TEST_F(SkillTest, SixPathsInOrder) {
  const std::vector<std::string> paths = {
      work_.Join(".nimbo/skills/deploy.md"),        work_.Join(".nimbo/skills/deploy"),
      work_.Join(".agents/skills/deploy.md"),       work_.Join(".agents/skills/deploy"),
      home_.Join(".config/nimbo/skills/deploy.md"), home_.Join(".config/nimbo/skills/deploy"),
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_TRUE(platform::MkdirAll(std::string(platform::path::Dir(paths[i]))));
    ASSERT_TRUE(platform::WriteFileAtomic(paths[i], "skill text " + std::to_string(i)));
  }
  // Each file wins while it exists; removing it hands over to the next.
  for (size_t i = 0; i < paths.size(); ++i) {
    ToolResult r = Load(Json{{"name", "deploy"}});
    EXPECT_FALSE(r.IsError) << i;
    EXPECT_EQ(r.Output, "Loaded skill 'deploy':\n\nskill text " + std::to_string(i));
    ASSERT_TRUE(platform::Remove(paths[i]));
  }
  EXPECT_TRUE(Load(Json{{"name", "deploy"}}).IsError);
}

TEST_F(SkillTest, UnreadablePathsAreSkipped) {
  // A directory of the skill's name is no skill file.
  ASSERT_TRUE(platform::MkdirAll(work_.Join(".nimbo/skills/lint.md")));
  work_.Write(".agents/skills/lint.md", "---\nname: lint\n---\nRun the linter.\n");
  ToolResult r = Load(Json{{"name", "lint"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "Loaded skill 'lint':\n\n---\nname: lint\n---\nRun the linter.\n");
}

TEST_F(SkillTest, NotFoundListsAvailableSkills) {
  work_.Write(".nimbo/skills/b.txt", "");
  work_.Write(".nimbo/skills/a.md", "");
  ToolResult r = Load(Json{{"name", "zzz"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Skill 'zzz' not found. Available skills: a, b.txt");

  // Later directories add their names after, duplicates once; directories
  // are not skills.
  work_.Write(".agents/skills/a", "");
  work_.Write(".agents/skills/c.md", "");
  home_.Write(".config/nimbo/skills/0.md", "");
  ASSERT_TRUE(platform::MkdirAll(home_.Join(".config/nimbo/skills/sub")));
  EXPECT_THAT(listAvailableSkills(work_.path()), ElementsAre("a", "b.txt", "c", "0"));
}

TEST_F(SkillTest, NoSkillsAtAll) {
  ToolResult r = Load(Json{{"name", "x"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output,
            "Skill 'x' not found. No skills are currently available. Create skills in "
            ".nimbo/skills/ as markdown files.");
  r = Load(Json{{"name", ""}});
  EXPECT_EQ(r.Output, "Error: skill name is required");
  r = Load(Json());
  EXPECT_EQ(r.Output, "Error: skill name is required");
}

// A repository may ship a skill that is a link to a file anywhere: a
// project's skill is read only when what it leads to lies in the project,
// and what was opened is what the rules judge. A refused skill is answered
// with why, never as "not found" beside a list that names it.
TEST_F(SkillTest, ProjectSkillsLeadingOutOfTheProjectAreRefused) {
  testing::TempDir outside;
  outside.Write("secret.md", "TOPSECRET");
  outside.Write("skills/dir.md", "TOPSECRET in a directory");
  work_.Write("docs/real.md", "inside the project");
  ASSERT_TRUE(platform::MkdirAll(work_.Join(".nimbo/skills")));
  ASSERT_TRUE(platform::MkdirAll(work_.Join(".agents")));
  const auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  link(outside.Join("secret.md"), work_.Join(".nimbo/skills/evil.md"));
  link("../../docs/real.md", work_.Join(".nimbo/skills/alias.md"));
  link(outside.Join("skills"), work_.Join(".agents/skills"));

  struct Case {
    const char* name;
    std::string file;
    std::string to;
  };
  const Case refused[] = {
      {"evil", work_.Join(".nimbo/skills/evil.md"), outside.Join("secret.md")},
      {"dir", work_.Join(".agents/skills/dir.md"), outside.Join("skills/dir.md")},
  };
  for (const Case& c : refused) {
    ToolResult r = Load(Json{{"name", c.name}});
    EXPECT_TRUE(r.IsError) << c.name;
    EXPECT_EQ(r.Output, fmt::format("Skill '{}' was not loaded from {}: it leads out of {} (to {})",
                                    c.name, c.file, work_.path(), *platform::RealPath(c.to)));
  }
  EXPECT_EQ(Load(Json{{"name", "alias"}}).Output, "Loaded skill 'alias':\n\ninside the project");
  EXPECT_THAT(SkillRefusals(work_.path()),
              ElementsAre(::testing::StartsWith("skill 'evil' was not loaded from"),
                          ::testing::StartsWith("skill 'dir' was not loaded from")));

  // The rules see the file as opened, links followed.
  std::string asked;
  ToolContext tctx{.WorkDir = work_.path(), .CheckPermission = [&](const PermissionAsk& a) {
                     asked = std::string(a.Path);
                     return Status(Fail(Error("rule skill * deny", ErrorCode::kPermissionDenied)));
                   }};
  auto r = def_.Execute(Context(), tctx, Json{{"name", "alias"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "Permission denied: rule skill * deny");
  EXPECT_EQ(asked, *platform::RealPath(work_.Join("docs/real.md")));
}

// The user's own skills may be links to anywhere the user owns, as GNU stow
// lays out a dotfiles checkout: one skill linked in, or the whole skills
// directory; a link into another user's files is refused with why.
TEST_F(SkillTest, TheUsersOwnSkillsMayLeadToWhatTheUserOwns) {
  testing::TempDir dotfiles;
  dotfiles.Write("nimbo/skills/lint.md", "stowed lint");
  dotfiles.Write("nimbo/skills/fmt.md", "stowed fmt");
  home_.Write(".config/nimbo/shared/mine.md", "the user's own");
  ASSERT_TRUE(platform::MkdirAll(home_.Join(".config/nimbo/skills")));
  const auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  link(dotfiles.Join("nimbo/skills/lint.md"), home_.Join(".config/nimbo/skills/lint.md"));
  link("../shared/mine.md", home_.Join(".config/nimbo/skills/mine.md"));
  EXPECT_EQ(Load(Json{{"name", "lint"}}).Output, "Loaded skill 'lint':\n\nstowed lint");
  EXPECT_EQ(Load(Json{{"name", "mine"}}).Output, "Loaded skill 'mine':\n\nthe user's own");
  EXPECT_THAT(SkillRefusals(work_.path()), ::testing::IsEmpty());

  // The whole directory linked in.
  ASSERT_TRUE(platform::RemoveAll(home_.Join(".config/nimbo/skills")));
  link(dotfiles.Join("nimbo/skills"), home_.Join(".config/nimbo/skills"));
  EXPECT_EQ(Load(Json{{"name", "fmt"}}).Output, "Loaded skill 'fmt':\n\nstowed fmt");
  EXPECT_THAT(listAvailableSkills(work_.path()), ElementsAre("fmt", "lint"));

  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(dotfiles.Join("nimbo/skills/lint.md").c_str(), 65534, 65534), 0);
  ToolResult r = Load(Json{{"name", "lint"}});
  EXPECT_TRUE(r.IsError);
  const std::string file = home_.Join(".config/nimbo/skills/lint.md");
  EXPECT_EQ(r.Output, "Skill 'lint' was not loaded from " + file + ": it leads to " +
                          *platform::RealPath(file) +
                          ", which belongs to another user (uid 65534)");
  EXPECT_THAT(
      SkillRefusals(work_.path()),
      ElementsAre("skill 'lint' was not loaded from " + file + ": it leads to " +
                  *platform::RealPath(file) + ", which belongs to another user (uid 65534)"));
}

// A skill that is there but cannot be read, a stowed link whose dotfile
// has moved or a name that leads to a directory, is answered with why: the
// list of skills names it, so "not found" would contradict it. A later
// path that holds the skill still wins, and the front ends warn of a
// dangling one before the model asks.
TEST_F(SkillTest, ASkillThatIsThereButCannotBeReadSaysWhy) {
  ASSERT_TRUE(platform::MkdirAll(home_.Join(".config/nimbo/skills")));
  ASSERT_TRUE(platform::MkdirAll(work_.Join(".nimbo/skills")));
  ASSERT_TRUE(platform::MkdirAll(work_.Join("docs")));
  home_.Write(".config/nimbo/skills/fmt.md", "the user's fmt");
  const auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  link("../../../dotfiles/gone.md", home_.Join(".config/nimbo/skills/lint.md"));
  link("../../docs", work_.Join(".nimbo/skills/notes.md"));
  link("gone.md", work_.Join(".nimbo/skills/fmt.md"));

  const std::string lint = home_.Join(".config/nimbo/skills/lint.md");
  const std::string notes = work_.Join(".nimbo/skills/notes.md");
  const std::string fmt = work_.Join(".nimbo/skills/fmt.md");
  ToolResult r = Load(Json{{"name", "lint"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Skill 'lint' was not loaded from " + lint +
                          ": it is a link to ../../../dotfiles/gone.md, which is not there");
  r = Load(Json{{"name", "notes"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Skill 'notes' was not loaded from " + notes + ": it is a directory");
  EXPECT_EQ(Load(Json{{"name", "fmt"}}).Output, "Loaded skill 'fmt':\n\nthe user's fmt");
  EXPECT_THAT(listAvailableSkills(work_.path()), ElementsAre("fmt", "notes", "lint"));
  EXPECT_THAT(SkillRefusals(work_.path()),
              ElementsAre("skill 'fmt' was not loaded from " + fmt +
                              ": it is a link to gone.md, which is not there",
                          "skill 'lint' was not loaded from " + lint +
                              ": it is a link to ../../../dotfiles/gone.md, which is not there"));
}

TEST_F(SkillTest, NamesThatLeaveTheDirectoryAreRefused) {
  work_.Write(".nimbo/secret.md", "outside the skills directory");
  work_.Write(".nimbo/skills/sub/inner.md", "nested");
  work_.Write(".nimbo/skills/..md", "dots");
  for (const char* name : {"../secret", "sub/inner", "..", ".", "/etc/passwd"}) {
    ToolResult r = Load(Json{{"name", name}});
    EXPECT_TRUE(r.IsError) << name;
    EXPECT_THAT(r.Output, ::testing::StartsWith(std::string("Skill '") + name + "' not found"))
        << name;
  }
}

}  // namespace
}  // namespace nimbo::tool
