/*
 * Tests the plan tools against a temporary work directory and a shared SessionState. They check
 * exact output texts, note contents and file mode, per-session notes and the listing filter, and
 * that exit creates nothing when no note exists. They also check that enter still succeeds when
 * the directory cannot be made. The last fixture test routes the appended note through a
 * permission checker, covering a symlink to an outside file, a FIFO and an ordinary note.
 */
#include "internal/tool/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/testing/test_server.h"
#include "internal/tool/state.h"

namespace nimbo::tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PlanTest : public ::testing::Test {
 protected:
  // The context carries no CheckPermission, so the judged writes here run without a checker.
  ToolResult Run(const ToolDef& def, const std::string& session, const Json& input) {
    auto r = def.Execute(Context(), {.SessionID = session, .State = state_, .WorkDir = dir_.path()},
                         input);
    if (!r) {
      // An error value is recorded as a failure, and an empty result is returned so the remaining
      // expectations still run.
      ADD_FAILURE() << def.Name << " returned an error value";
      return ToolResult{};
    }
    EXPECT_FALSE(r->IsError) << r->Output;
    return *r;
  }
  // Takes the already-truncated session prefix, not the full id.
  std::string Note(const std::string& prefix) {
    return dir_.Read(".nimbo/plans/plan_" + prefix + ".md");
  }

  testing::TempDir dir_;
  // Shared by every call in a test so the plan flag can be read after each one.
  std::shared_ptr<SessionState> state_ = std::make_shared<SessionState>();
  ToolDef enter_ = PlanEnterTool();
  ToolDef exit_ = PlanExitTool();
};

TEST_F(PlanTest, EnterWritesAFreshNoteAndExitAppendsTheSummary) {
  // The id has ten characters: the file is named after the first eight, while the note body keeps
  // the full id.
  ToolResult r = Run(enter_, "abcdefgh12", Json{{"description", "Refactor the store"}});
  EXPECT_EQ(r.Output,
            "Entered plan mode: Refactor the store\n\nYou are now in read-only analysis mode. "
            "You can:\n- Read and explore code\n- Search for patterns and definitions\n"
            "- Think through approaches\n- Write notes to .nimbo/plans/\n\n"
            "Use plan_exit when you're ready to implement changes.");
  EXPECT_EQ(Note("abcdefgh"),
            "# Plan: Refactor the store\n\nSession: abcdefgh12\n\n## Analysis\n\n");
  struct stat st {};
  ASSERT_EQ(stat(dir_.Join(".nimbo/plans/plan_abcdefgh.md").c_str(), &st), 0);
  // Only the permission bits are compared against the 0644 that ExecutePlanEnter passes.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(state_->PlanMode());

  r = Run(exit_, "abcdefgh12", Json{{"summary", "Split the lock"}});
  EXPECT_FALSE(state_->PlanMode());
  EXPECT_EQ(r.Output,
            "Exited plan mode. You can now make changes to files.\n\nPlan summary: Split the lock"
            "\n\nPlan files: plan_abcdefgh.md");
  // The appended text begins with a newline, which leaves a blank line after the Analysis heading.
  EXPECT_EQ(Note("abcdefgh"),
            "# Plan: Refactor the store\n\nSession: abcdefgh12\n\n## Analysis\n\n"
            "\n## Summary\n\nSplit the lock\n");

  // Entering again starts the note over.
  Run(enter_, "abcdefgh12", Json());
  // Null input takes the default description, and the earlier summary is gone because enter
  // rewrites the whole note.
  EXPECT_EQ(Note("abcdefgh"),
            "# Plan: Analysis and planning\n\nSession: abcdefgh12\n\n## Analysis\n\n");
}

TEST_F(PlanTest, NotesArePerSessionAndExitListsAllOfThem) {
  Run(enter_, "sessionA", Json{{"description", "a"}});
  // "s2" is shorter than the eight-character prefix, so it is used whole as plan_s2.md.
  ToolResult r = Run(enter_, "s2", Json{{"description", 7}});  // not text: absent
  EXPECT_THAT(r.Output, HasSubstr("Entered plan mode: Analysis and planning"));
  // These two entries are decoys that plan_exit's filter must skip: the first lacks the .md
  // suffix, and the second is a directory.
  dir_.Write(".nimbo/plans/readme.txt", "x");
  ASSERT_TRUE(platform::MkdirAll(dir_.Join(".nimbo/plans/old.md")));  // a directory

  r = Run(exit_, "sessionA", Json{{"summary", "A done"}});
  EXPECT_THAT(r.Output, HasSubstr("\n\nPlan files: plan_s2.md, plan_sessionA.md"));
  EXPECT_THAT(Note("sessionA"), HasSubstr("## Summary\n\nA done\n"));
  // Exiting sessionA appends only to sessionA's note.
  EXPECT_THAT(Note("s2"), Not(HasSubstr("Summary")));
  EXPECT_EQ(Note("s2"), "# Plan: Analysis and planning\n\nSession: s2\n\n## Analysis\n\n");
}

TEST_F(PlanTest, ExitWithoutANoteCreatesNothing) {
  ToolResult r = Run(exit_, "nonote12", Json{{"summary", "S"}});
  EXPECT_EQ(r.Output, "Exited plan mode. You can now make changes to files.\n\nPlan summary: S");
  EXPECT_FALSE(platform::Exists(dir_.Join(".nimbo/plans/plan_nonote12.md")));
  // Not even the plans directory is created by exit.
  EXPECT_FALSE(platform::Exists(dir_.Join(".nimbo/plans")));

  // No summary: nothing appended and no summary line.
  Run(enter_, "nonote12", Json());
  // Captured after enter so the no-summary exit can be shown to leave the note byte for byte
  // unchanged.
  const std::string before = Note("nonote12");
  r = Run(exit_, "nonote12", Json());
  EXPECT_EQ(r.Output,
            "Exited plan mode. You can now make changes to files.\n\nPlan files: plan_nonote12.md");
  EXPECT_EQ(Note("nonote12"), before);
}

TEST_F(PlanTest, EnterSucceedsWhenTheNoteCannotBeWritten) {
  // A regular file at .nimbo makes creating .nimbo/plans fail.
  dir_.Write(".nimbo", "a file where the directory should be");
  ToolResult r = Run(enter_, "blocked1", Json{{"description", "d"}});
  EXPECT_THAT(r.Output, HasSubstr("Entered plan mode: d"));
}

// The note is judged where it leads before the summary goes in: through a
// link to a file outside the project, a rule that keeps the tools inside
// refuses, and the file outside stays as it was. A FIFO in the note's place
// is never opened for writing (it would hold the call).
TEST_F(PlanTest, ExitAppendsOnlyToWhatTheRulesAllow) {
  // A second temporary directory stands for a location outside the project.
  testing::TempDir outside;
  outside.Write("victim.md", "not yours\n");
  ASSERT_TRUE(platform::MkdirAll(dir_.Join(".nimbo/plans")));
  ASSERT_EQ(::symlink(outside.Join("victim.md").c_str(),
                      dir_.Join(".nimbo/plans/plan_linked12.md").c_str()),
            0);
  ASSERT_EQ(::mkfifo(dir_.Join(".nimbo/plans/plan_fifo1234.md").c_str(), 0644), 0);
  dir_.Write(".nimbo/plans/plan_inside12.md", "# Plan\n");

  // Asks carry resolved paths, and the link's ask names victim.md's real path, so the root is
  // resolved too before the prefix comparison.
  const std::string root = *platform::RealPath(dir_.path());
  std::vector<std::string> asked;
  auto inside = [&](const PermissionAsk& a) -> Status {
    asked.emplace_back(a.Path);
    // Only asks marked Opened that lie outside the root are refused; all others pass.
    if (a.Opened && !std::string(a.Path).starts_with(root + "/")) {
      return Fail(Error("outside the project", ErrorCode::kPermissionDenied));
    }
    return Ok();
  };
  // These ids truncate to linked12, fifo1234 and inside12, matching the three entries created
  // above.
  for (const char* session : {"linked123", "fifo12345", "inside12"}) {
    auto r = exit_.Execute(
        Context(),
        {.SessionID = session, .State = state_, .WorkDir = dir_.path(), .CheckPermission = inside},
        Json{{"summary", "S"}});
    ASSERT_TRUE(r) << session;
    EXPECT_FALSE(r->IsError) << session;
    // A refused or skipped append does not turn the call into an error; the summary is still
    // reported.
    EXPECT_THAT(r->Output, HasSubstr("Plan summary: S")) << session;
  }
  EXPECT_EQ(outside.Read("victim.md"), "not yours\n");
  EXPECT_THAT(asked, ::testing::Contains(*platform::RealPath(outside.Join("victim.md"))));
  // The ordinary note inside the project receives the summary after its existing text.
  EXPECT_EQ(Note("inside12"), "# Plan\n\n## Summary\n\nS\n");
}

TEST(PlanNotePathTest, PrefixOfTheSessionId) {
  // Ten characters are cut to eight, three are kept whole, and an empty work directory leaves a
  // relative path.
  EXPECT_EQ(PlanNotePath("/w", "0123456789"), "/w/.nimbo/plans/plan_01234567.md");
  EXPECT_EQ(PlanNotePath("/w", "abc"), "/w/.nimbo/plans/plan_abc.md");
  EXPECT_EQ(PlanNotePath("", "abcdefgh"), ".nimbo/plans/plan_abcdefgh.md");
}

}  // namespace
}  // namespace nimbo::tool
