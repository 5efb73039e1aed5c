/*
 * Drives the apply_patch tool through its ToolDef in a temporary directory, checking report text,
 * file contents, modes and the permission callback, then tests parseCustomPatch and
 * applyCustomPatchChanges directly.
 */
#include "internal/tool/apply_patch.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ApplyPatchToolTest : public ::testing::Test {
 protected:
  // Without a caller's context only WorkDir is set and no CheckPermission; an error value fails
  // the expectation and yields an empty result so the test goes on.
  ToolResult Run(const std::string& patch, const ToolContext* tctx = nullptr) {
    ToolContext plain{.WorkDir = dir_.path()};
    auto r = def_.Execute(Context(), tctx ? *tctx : plain, Json{{"patch", patch}});
    EXPECT_TRUE(r) << "returned an error value";
    return r ? *r : ToolResult{};
  }

  testing::TempDir dir_;
  ToolDef def_ = ApplyPatchTool();
};

TEST_F(ApplyPatchToolTest, AddUpdateDelete) {
  dir_.Write("b.txt", "keep\nx := 1\nkeep\ny := 2\n");
  dir_.Write("c.txt", "bye\n");
  // A mode other than the default, to see that the rewrite keeps it.
  ASSERT_EQ(chmod(dir_.Join("b.txt").c_str(), 0600), 0);
  // Covers a preamble before Begin, a content line without '+', a second pair opened by "---" and
  // "+++" whose lines lose one leading blank, and a section after End Patch that must be ignored.
  ToolResult r =
      Run("Here is the patch:\n"
          "*** Begin Patch\n"
          "*** new/a.txt\n"
          "*** NEW FILE ***\n"
          "+first\n"
          "  indented\n"
          "*** b.txt\n"
          "*** before\n"
          "-x := 1\n"
          "*** after\n"
          "+x := 10\n"
          "+x2 := 11\n"
          "---\n"
          " y := 2\n"
          "+++\n"
          " y := 20\n"
          "*** c.txt\n"
          "*** DELETE FILE ***\n"
          "*** End Patch\n"
          "*** ignored.txt\n"
          "*** NEW FILE ***\n");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output,
            "Created: new/a.txt\nModified: b.txt (2 changes)\nDeleted: c.txt\n"
            "Applied 3/3 file changes");
  EXPECT_EQ(dir_.Read("new/a.txt"), "first\n  indented\n");
  // The first pair turns "x := 1" into two lines; the second finds "y := 2" and replaces it.
  EXPECT_EQ(dir_.Read("b.txt"), "keep\nx := 10\nx2 := 11\nkeep\ny := 20\n");
  EXPECT_FALSE(platform::Exists(dir_.Join("c.txt")));
  EXPECT_FALSE(platform::Exists(dir_.Join("ignored.txt")));
  auto info = platform::Stat(dir_.Join("b.txt"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 07777, 0600u);
}

TEST_F(ApplyPatchToolTest, OtherMarkersWithoutBeginOrEnd) {
  dir_.Write("old.txt", "x\n");
  dir_.Write("m.txt", "a\nb\n");
  // No Begin marker: parsing starts at the first "***" line, and the alternative new, delete and
  // block markers are used.
  ToolResult r =
      Run("*** n.txt\n+++ new file\nhello\n"
          "*** old.txt\n--- deleted\n"
          "*** m.txt\n---\n-b\n+++\n+B\n");
  EXPECT_EQ(r.Output,
            "Created: n.txt\nDeleted: old.txt\nModified: m.txt (1 changes)\n"
            "Applied 3/3 file changes");
  // The final line break adds no empty line to the new file.
  EXPECT_EQ(dir_.Read("n.txt"), "hello\n");
  EXPECT_EQ(dir_.Read("m.txt"), "a\nB\n");
}

TEST_F(ApplyPatchToolTest, FailuresAreCountedPerFile) {
  const std::string content = "one\ntwo\n";
  dir_.Write("f.txt", content);
  const std::string long_block(250, 'z');
  // The only section fails, so the result is an error and the block is cut to 200 bytes plus
  // "...".
  ToolResult r = Run("*** f.txt\n*** before\n" + long_block + "\n*** after\nx\n");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "Error applying changes to f.txt: could not find before block in file:\n" +
                          long_block.substr(0, 200) + "...\nApplied 0/1 file changes (1 failed)");
  EXPECT_EQ(dir_.Read("f.txt"), content);

  // One pair of two not found: nothing of the file is written.
  r = Run("*** f.txt\n*** before\none\n*** after\nONE\n*** before\nthree\n*** after\n3\n");
  EXPECT_THAT(r.Output, HasSubstr("could not find before block in file:\nthree\n"));
  EXPECT_EQ(dir_.Read("f.txt"), content);

  // One success among two sections keeps IsError false; the read error names the resolved path.
  r = Run("*** made.txt\n*** NEW FILE ***\nx\n*** absent.txt\n*** before\na\n*** after\nb\n");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "Created: made.txt\nError reading absent.txt: open " +
                          dir_.Join("absent.txt") +
                          ": no such file or directory\nApplied 1/2 file changes (1 failed)");

  // A keyword before the path is part of the path.
  r = Run("*** Update File: f.txt\n*** before\none\n*** after\n1\n");
  EXPECT_THAT(r.Output, HasSubstr("Error reading Update File: f.txt: "));
}

TEST_F(ApplyPatchToolTest, InputErrors) {
  // A missing key, an empty string and a non-string value all get the same message.
  for (const Json& input : {Json(), Json{{"patch", ""}}, Json{{"patch", true}}}) {
    auto r = def_.Execute(Context(), {.WorkDir = dir_.path()}, input);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError);
    EXPECT_EQ(r->Output, "Error: patch content is required");
  }
  // Text without headers and a patch with only Begin and End both parse to no sections.
  for (const std::string patch : {"no markers here\n", "*** Begin Patch\n*** End Patch\n"}) {
    ToolResult r = Run(patch);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "Error: no file changes found in patch") << patch;
  }
}

TEST_F(ApplyPatchToolTest, EverySectionPathIsPutToThePermissionCheck) {
  testing::TempDir outside;
  dir_.Write("in.txt", "a\n");
  outside.Write("victim.txt", "keep\n");
  std::vector<std::string> asked;
  // Records every non-opened ask and refuses paths that climb out with "../"; asks about files the
  // tool opens are let through.
  ToolContext tctx{.WorkDir = dir_.path(),
                   .CheckPermission = [&](const PermissionAsk& ask) -> Status {
                     if (ask.Opened)
                       return Ok();  // what the tool opened: judged again, inside here
                     const std::string p(ask.Path);
                     asked.push_back(std::string(ask.Tool) + " " + p);
                     if (p.starts_with("../"))
                       return Fail("permission denied: external_directory " + p);
                     return Ok();
                   }};
  // Reaches the sibling temporary directory from inside dir_ with a relative path.
  const std::string victim = "../" + platform::path::Base(outside.path()) + "/victim.txt";
  ToolResult r = Run("*** " + victim +
                         "\n*** DELETE FILE ***\n"
                         "*** in.txt\n*** before\na\n*** after\nb\n",
                     &tctx);
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "Error deleting " + victim + ": permission denied: external_directory " +
                          victim +
                          "\nModified: in.txt (1 changes)\nApplied 1/2 file changes (1 failed)");
  EXPECT_EQ(outside.Read("victim.txt"), "keep\n");
  // Both paths are asked about as written, in patch order, and the refused deletion does not stop
  // in.txt from being changed.
  EXPECT_THAT(asked, ElementsAre("apply_patch " + victim, "apply_patch in.txt"));
}

TEST(ParseCustomPatchTest, BlocksAndMarkers) {
  auto sections = parseCustomPatch(
      "*** Begin Patch\n"
      "*** a.txt\n"
      "*** before\n"
      "- one\n"
      "*** before\n"  // a second opener inside a block is content
      "*** after\n"
      "+ ONE\n"
      "  two\n"
      "*** before\n"
      "dropped, no after block\n"
      "*** b.txt\n"
      "*** c.txt");
  // a.txt keeps its one paired change; the trailing "*** before" lacks an after block and is
  // dropped, and b.txt and c.txt end with no blocks.
  ASSERT_EQ(sections.size(), 3u);
  ASSERT_EQ(sections[0].changes.size(), 1u);
  // Only the '-' mark is dropped from "- one", and the inner "*** before" is kept as content.
  EXPECT_EQ(sections[0].changes[0].before, " one\n*** before\n");
  // One leading '+' or blank goes: "+ ONE" gives " ONE" and "  two" gives " two".
  EXPECT_EQ(sections[0].changes[0].after, " ONE\n two\n");
  EXPECT_EQ(sections[1].path, "b.txt");
  EXPECT_TRUE(sections[1].changes.empty());
  EXPECT_EQ(sections[2].path, "c.txt");
}

TEST(ApplyCustomPatchChangesTest, MatchingAndTrailingBlanks) {
  struct Case {
    std::string name;
    std::string content;
    std::string before;
    std::string after;
    std::string want;
  };
  // In the third case the exact search fails and the normalised one matches, keeping "\t " after
  // "g();" since the replaced span ends at the last matched character; in the fifth, "\n\n" cuts
  // to empty, is found at 0, and "head\n" cuts to "head".
  const std::vector<Case> cases = {
      {"exact, first of two occurrences", "x\ny\nx\n", "x\n", "X\n", "X\ny\nx\n"},
      {"trailing empty lines of the blocks make no difference", "a\nb\n", "a\n\n\n", "A\n\n",
       "A\nb\n"},
      {"file has trailing blanks the block lacks; the last line's stay", "f() {  \n\tg();\t \n}\n",
       "f() {\n\tg();\n", "f(x) {\n\tg(x);\n", "f(x) {\n\tg(x);\t \n}\n"},
      {"block has trailing blanks the file lacks", "p\nq\nr\n", "p  \nq\t\n", "P\nQ\n",
       "P\nQ\nr\n"},
      {"a block of empty lines is found at the start", "body\n", "\n\n", "head\n", "headbody\n"},
  };
  for (const Case& c : cases) {
    auto out = applyCustomPatchChanges(c.content, {{c.before, c.after}});
    ASSERT_TRUE(out) << c.name << ": " << out.error().What();
    EXPECT_EQ(*out, c.want) << c.name;
  }
  // Added lines take a CRLF file's ending.
  auto crlf = applyCustomPatchChanges("a\r\nb\r\nc\r\n", {{"b\n", "B\nB2\n"}});
  ASSERT_TRUE(crlf) << crlf.error().What();
  EXPECT_EQ(*crlf, "a\r\nB\r\nB2\r\nc\r\n");
  // A last line "c" replaced by two lines: the inner break is made "\r\n", and the file's final
  // "\r\n" is untouched.
  crlf = applyCustomPatchChanges("a\r\nb\r\nc\r\n", {{"c", "x\ny"}});
  ASSERT_TRUE(crlf) << crlf.error().What();
  EXPECT_EQ(*crlf, "a\r\nb\r\nx\r\ny\r\n");
  // A carriage return is no blank: the blank before it is not trailing.
  EXPECT_FALSE(applyCustomPatchChanges("a \r\nb\r\n", {{"a\r\nb\r\n", "x\n"}}));
  // The blank after "\r" is trailing and cut; the last piece, only blanks, becomes empty.
  EXPECT_EQ(normalizeTrailingWhitespace("a \t\nb\r \n  "), "a\nb\r\n");
}

}  // namespace
}  // namespace nimbo::tool
