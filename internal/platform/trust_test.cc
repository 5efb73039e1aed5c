#include "internal/platform/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/platform/testing/groups.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ::stat StatOf(const std::string& p) {
  struct ::stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// "Others" are other users: a group of the user's own (the usual desktop
// set-up, where umask 002 makes files 664) is no others, a group another
// user belongs to is, whether it lists them or is their primary group.
TEST(OthersMayWrite, ByModeAndWhoIsInTheGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  testing::TestGroup own;
  testing::TestGroup listed({"nobody"});
  if (!own.gid() || !listed.gid()) GTEST_SKIP() << "groupadd is not available";
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
    std::string why;  // a part of WhyNotOurs; empty: nothing against it
  };
  const Case cases[] = {
      {"umask 022", 0644, *own.gid(), ""},
      {"umask 002, a group of one's own", 0664, *own.gid(), ""},
      {"umask 002, a group listing another user", 0664, *listed.gid(),
       "others may write it (mode 0664, group " + listed.name() + " has other members)"},
      {"umask 002, another user's primary group", 0664, testing::kOtherUsersGroup,
       "others may write it (mode 0664, group "},
      {"umask 022, another user's primary group", 0644, testing::kOtherUsersGroup, ""},
      {"world-writable", 0666, *own.gid(), "others may write it (mode 0666)"},
      {"a directory, umask 002", 02775, *own.gid(), ""},
      {"a sticky directory anyone may write", 01777, *own.gid(), "(mode 1777)"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.Join("f");
    ASSERT_TRUE(RemoveAll(p));
    if (S_ISVTX & c.mode || S_ISGID & c.mode) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      dir.Write("f", "x");
    }
    ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), c.group), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    EXPECT_EQ(OthersMayWrite(StatOf(p)), !c.why.empty());
    if (c.why.empty()) {
      EXPECT_EQ(WhyNotOurs(p), "");
    } else {
      EXPECT_THAT(WhyNotOurs(p), HasSubstr(c.why));
    }
  }
}

TEST(WhyNotOurs, OwnerAndLinkMaker) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  testing::TempDir dir;
  dir.Write("mine", "x");
  dir.Write("theirs", "x");
  ASSERT_EQ(::chown(dir.Join("theirs").c_str(), testing::kOtherUid, testing::kOtherUsersGroup), 0);
  ASSERT_EQ(::symlink(dir.Join("mine").c_str(), dir.Join("their-link").c_str()), 0);
  ASSERT_EQ(::lchown(dir.Join("their-link").c_str(), testing::kOtherUid, testing::kOtherUsersGroup),
            0);
  ASSERT_EQ(::symlink(dir.Join("theirs").c_str(), dir.Join("my-link").c_str()), 0);
  EXPECT_EQ(WhyNotOurs(dir.Join("mine")), "");
  EXPECT_EQ(WhyNotOurs(dir.Join("theirs")), "it belongs to another user (uid 65534)");
  EXPECT_EQ(WhyNotOurs(dir.Join("their-link")), "it is a link made by another user (uid 65534)");
  EXPECT_EQ(WhyNotOurs(dir.Join("my-link")), "it belongs to another user (uid 65534)");
  EXPECT_EQ(WhyNotOurs(dir.Join("absent")), "");
}

// A project's files stay inside the project, links followed; the user's
// own may lead anywhere the user owns (a dotfiles checkout), and nowhere
// another user controls.
TEST(ReadWithinReach, ProjectTreeAndUsersOwn) {
  const bool root = ::geteuid() == 0;
  testing::TempDir project;
  testing::TempDir dotfiles;
  testing::TempDir theirs;
  project.Write("AGENTS.md", "in the project");
  project.Write("docs/notes.md", "notes");
  dotfiles.Write("AGENTS.md", "my dotfiles");
  dotfiles.Write("open.md", "anyone may write");
  ASSERT_EQ(::chmod(dotfiles.Join("open.md").c_str(), 0666), 0);
  theirs.Write("AGENTS.md", "another user's");
  if (root) {
    ASSERT_EQ(
        ::chown(theirs.Join("AGENTS.md").c_str(), testing::kOtherUid, testing::kOtherUsersGroup),
        0);
  }
  const auto link = [](const std::string& to, const std::string& at) {
    ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
  };
  link("docs/notes.md", project.Join("CLAUDE.md"));
  link(dotfiles.Join("AGENTS.md"), project.Join("out.md"));
  link(dotfiles.path(), project.Join("dir-out"));
  link(project.Join("gone"), project.Join("dangling.md"));
  link(dotfiles.Join("AGENTS.md"), project.Join("stowed.md"));
  link(theirs.Join("AGENTS.md"), project.Join("theirs.md"));

  const Reach in_project{.tree = project.path()};
  const Reach users{};
  const Reach users_above{.above = true};
  struct Case {
    std::string file;
    const Reach* reach;
    std::string text;     // read; empty: not
    std::string refused;  // the start of why; empty: not refused
    bool needs_root = false;
  };
  const Case cases[] = {
      {project.Join("AGENTS.md"), &in_project, "in the project", ""},
      {project.Join("CLAUDE.md"), &in_project, "notes", ""},
      {project.Join("out.md"), &in_project, "", "it leads out of " + project.path() + " (to "},
      {project.Join("dir-out/AGENTS.md"), &in_project, "", "it leads out of "},
      {project.Join("../elsewhere.md"), &in_project, "", "it lies outside " + project.path()},
      {project.Join("dangling.md"), &in_project, "", ""},
      {project.Join("stowed.md"), &users, "my dotfiles", ""},
      {project.Join("dir-out/AGENTS.md"), &users, "my dotfiles", ""},
      {project.Join("theirs.md"), &users, "",
       "it leads to " + theirs.Join("AGENTS.md") + ", which belongs to another user (uid 65534)",
       true},
      {theirs.Join("AGENTS.md"), &users, "", "it belongs to another user (uid 65534)", true},
      // Who may write the user's own file is asked only above the working
      // directory, as of every file there.
      {dotfiles.Join("open.md"), &users, "anyone may write", ""},
      {dotfiles.Join("open.md"), &users_above, "", "others may write it (mode 0666)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.needs_root && !root) continue;
    ReachedFile got = ReadWithinReach(c.file, *c.reach, 1 << 20);
    EXPECT_EQ(got.text.value_or(""), c.text);
    if (c.refused.empty()) {
      EXPECT_EQ(got.refused, "");
    } else {
      EXPECT_THAT(got.refused, StartsWith(c.refused));
      EXPECT_FALSE(got.text.has_value());
    }
  }

  // Above the working directory a project's file must be the user's too.
  if (!root) return;
  ASSERT_EQ(
      ::chown(project.Join("AGENTS.md").c_str(), testing::kOtherUid, testing::kOtherUsersGroup), 0);
  EXPECT_TRUE(ReadWithinReach(project.Join("AGENTS.md"), in_project, 1 << 20).text);
  EXPECT_EQ(
      ReadWithinReach(project.Join("AGENTS.md"), {.tree = project.path(), .above = true}, 1 << 20)
          .refused,
      "it belongs to another user (uid 65534)");
}

// What is said of a file that is there but was not read: nothing for a
// name with nothing behind it, the link's own words for one that leads
// nowhere, what it is for anything but a file.
TEST(WhyUnreadable, SaysWhatIsThere) {
  testing::TempDir dir;
  dir.Write("notes.md", "text");
  ASSERT_TRUE(MkdirAll(dir.Join("sub")));
  ASSERT_EQ(::symlink("../dotfiles/gone.md", dir.Join("stowed.md").c_str()), 0);
  ASSERT_EQ(::symlink("sub", dir.Join("to-dir.md").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo.md").c_str(), 0644), 0);
  const Error failure("open: it failed");
  const std::pair<std::string, std::string> cases[] = {
      {"absent.md", ""},
      {"notes.md/inner", ""},
      {"stowed.md", "it is a link to ../dotfiles/gone.md, which is not there"},
      {"sub", "it is a directory"},
      {"to-dir.md", "it is a directory"},
      {"fifo.md", "it is not a regular file"},
      {"notes.md", "open: it failed"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(WhyUnreadable(dir.Join(name), failure), want) << name;
  }
}

}  // namespace
}  // namespace nimbo::platform
