/*
 * Tests drive the patch tool through its Execute entry against a temporary working directory, and
 * they call parsePatchSections and applyHunks directly. Each tool test plants files, runs a patch,
 * then checks the exact report text, the IsError flag and the resulting files. The fixture holds
 * one TempDir and one tool definition. Run uses a context with only WorkDir set unless a test
 * passes its own, for example one with a permission callback. Tree maps describe files both before
 * and after a run, with nullopt marking a path that must be absent afterwards.
 */
#include "internal/tool/patch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::tool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file's expected content; nullopt: the file must not exist.
using Tree = std::map<std::string, std::optional<std::string>>;

// Entries with nullopt are skipped, so a nullopt in a "before" tree simply plants nothing.
void Plant(const testing::TempDir& dir, const Tree& files) {
  for (const auto& [rel, content] : files) {
    if (content) dir.Write(rel, *content);
  }
}

// Only the listed paths are checked; other files left in the directory pass unnoticed.
void ExpectTree(const testing::TempDir& dir, const Tree& files, const std::string& label) {
  for (const auto& [rel, content] : files) {
    if (content) {
      EXPECT_EQ(dir.Read(rel), *content) << label << ": " << rel;
    } else {
      EXPECT_FALSE(platform::Exists(dir.Join(rel))) << label << ": " << rel << " remains";
    }
  }
}

class PatchToolTest : public ::testing::Test {
 protected:
  // An error value from Execute fails the expectation and yields an empty ToolResult, so later
  // checks still run and report.
  ToolResult Run(const std::string& patch, const ToolContext* tctx = nullptr) {
    ToolContext plain{.WorkDir = dir_.path()};
    auto r = def_.Execute(Context(), tctx ? *tctx : plain, Json{{"patch", patch}});
    EXPECT_TRUE(r) << "returned an error value";
    return r ? *r : ToolResult{};
  }
  // An unchanged inode shows the file was not replaced, which a whole-file write through the
  // atomic writer would do.
  ino_t Inode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(stat(dir_.Join(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }

  testing::TempDir dir_;
  ToolDef def_ = PatchTool();
};

const char kMainGo[] =
    "package main\n\nimport \"fmt\"\n\nfunc a() {\n\tfmt.Println(\"a\")\n}\n\nfunc b() {\n"
    "\tfmt.Println(\"b\")\n}\n\nfunc c() {\n\tfmt.Println(\"c\")\n}\n\nfunc main() {\n"
    "\ta()\n\tb()\n\tc()\n}\n";

// Output of git diff and diff -u as those tools write it (blank context
// lines are a single space, names may carry tabs and timestamps).
TEST_F(PatchToolTest, RealWorldDiffs) {
  struct Case {
    std::string name;
    Tree before;
    std::string patch;
    std::string output;
    Tree after;
  };
  const std::vector<Case> cases = {
      {"git: delete, two hunks with an offset, create",
       {{"gone.txt", "old\nfile\n"}, {"main.go", kMainGo}},
       "diff --git a/gone.txt b/gone.txt\n"
       "deleted file mode 100644\n"
       "index f8007f6..0000000\n"
       "--- a/gone.txt\n"
       "+++ /dev/null\n"
       "@@ -1,2 +0,0 @@\n"
       "-old\n"
       "-file\n"
       "diff --git a/main.go b/main.go\n"
       "index 96f8c22..e4ba0e3 100644\n"
       "--- a/main.go\n"
       "+++ b/main.go\n"
       "@@ -3,7 +3,8 @@ package main\n"
       " import \"fmt\"\n"
       " \n"
       " func a() {\n"
       "-\tfmt.Println(\"a\")\n"
       "+\tfmt.Println(\"A\")\n"
       "+\tfmt.Println(\"A2\")\n"
       " }\n"
       " \n"
       " func b() {\n"
       "@@ -18,4 +19,5 @@ func main() {\n"
       " \ta()\n"
       " \tb()\n"
       " \tc()\n"
       "+\tfmt.Println(\"done\")\n"
       " }\n"
       "diff --git a/pkg/new.go b/pkg/new.go\n"
       "new file mode 100644\n"
       "index 0000000..3cc27c2\n"
       "--- /dev/null\n"
       "+++ b/pkg/new.go\n"
       "@@ -0,0 +1,3 @@\n"
       "+package pkg\n"
       "+\n"
       "+const X = 1\n",
       "Deleted gone.txt\nPatched main.go\nCreated pkg/new.go",
       {{"gone.txt", std::nullopt},
        {"main.go",
         "package main\n\nimport \"fmt\"\n\nfunc a() {\n\tfmt.Println(\"A\")\n"
         "\tfmt.Println(\"A2\")\n}\n\nfunc b() {\n\tfmt.Println(\"b\")\n}\n\nfunc c() {\n"
         "\tfmt.Println(\"c\")\n}\n\nfunc main() {\n\ta()\n\tb()\n\tc()\n"
         "\tfmt.Println(\"done\")\n}\n"},
        {"pkg/new.go", "package pkg\n\nconst X = 1\n"}}},
      {"diff -u: names followed by a tab and a timestamp",
       {{"hello.c", "one\ntwo\nthree\n"}},
       "--- hello.c.orig\t2024-05-01 10:00:00.000000000 +0200\n"
       "+++ hello.c\t2024-05-01 10:01:00.000000000 +0200\n"
       "@@ -1,3 +1,4 @@\n"
       " one\n"
       "-two\n"
       "+2\n"
       " three\n"
       "+four\n",
       "Patched hello.c",
       {{"hello.c", "one\n2\nthree\nfour\n"}}},
      {"diff -U0: an empty old range inserts after its line",
       {{"u", "a\nb\nc\nd\n"}},
       "--- u\t2024-05-01 10:00:00.000000000 +0000\n"
       "+++ u\t2024-05-01 10:00:00.000000000 +0000\n"
       "@@ -2,0 +3 @@\n"
       "+X\n"
       "@@ -4 +5,0 @@\n"
       "-d\n",
       "Patched u",
       {{"u", "a\nb\nX\nc\n"}}},
      {"no newline at end of file, on either side",
       {{"nl.txt", "has newline\n"}, {"nonl.txt", "no newline"}},
       "diff --git a/nl.txt b/nl.txt\n"
       "index 9d0103b..35f65f0 100644\n"
       "--- a/nl.txt\n"
       "+++ b/nl.txt\n"
       "@@ -1 +1,2 @@\n"
       " has newline\n"
       "+now not\n"
       "\\ No newline at end of file\n"
       "diff --git a/nonl.txt b/nonl.txt\n"
       "index 20cbb4d..7bcfef5 100644\n"
       "--- a/nonl.txt\n"
       "+++ b/nonl.txt\n"
       "@@ -1 +1 @@\n"
       "-no newline\n"
       "\\ No newline at end of file\n"
       "+no newline\n",
       "Patched nl.txt\nPatched nonl.txt",
       {{"nl.txt", "has newline\nnow not"}, {"nonl.txt", "no newline\n"}}},
      {"a new file without a final newline",
       {},
       "--- /dev/null\n"
       "+++ b/n.txt\n"
       "@@ -0,0 +1,2 @@\n"
       "+first\n"
       "+last\n"
       "\\ No newline at end of file\n",
       "Created n.txt",
       {{"n.txt", "first\nlast"}}},
      {"git: CRLF file",
       {{"crlf.txt", "line one\r\nline two\r\nline three\r\n"}},
       "diff --git a/crlf.txt b/crlf.txt\n"
       "--- a/crlf.txt\n"
       "+++ b/crlf.txt\n"
       "@@ -1,3 +1,3 @@\n"
       " line one\r\n"
       "-line two\r\n"
       "+line 2\r\n"
       " line three\r\n",
       "Patched crlf.txt",
       {{"crlf.txt", "line one\r\nline 2\r\nline three\r\n"}}},
      {"hand-written diff with plain line breaks for a CRLF file",
       {{"w.txt", "alpha\r\nbeta\r\n"}},
       "--- w.txt\n+++ w.txt\n@@ -1,2 +1,3 @@\n alpha\n-beta\n+BETA\n+gamma\n",
       "Patched w.txt",
       {{"w.txt", "alpha\r\nBETA\r\ngamma\r\n"}}},
      {"removed lines that read like headers; a name with a blank",
       {{"q.sql", "-- setup\nSELECT 1;\n-- teardown\nSELECT 2;\n"}, {"my file.txt", "x\n"}},
       "diff --git a/my file.txt b/my file.txt\n"
       "--- a/my file.txt\t\n"
       "+++ b/my file.txt\t\n"
       "@@ -1 +1 @@\n"
       "-x\n"
       "+y\n"
       "diff --git a/q.sql b/q.sql\n"
       "--- a/q.sql\n"
       "+++ b/q.sql\n"
       "@@ -1,4 +1,3 @@\n"
       "--- setup\n"
       "+-- setup v2\n"
       " SELECT 1;\n"
       "--- teardown\n"
       " SELECT 2;\n",
       "Patched my file.txt\nPatched q.sql",
       {{"q.sql", "-- setup v2\nSELECT 1;\nSELECT 2;\n"}, {"my file.txt", "y\n"}}},
      {"git format-patch mail: signature after the last hunk",
       {{"s.txt", "a\nb\n"}},
       "From 1234 Mon Sep 17 00:00:00 2001\n"
       "Subject: [PATCH] change b\n"
       "\n"
       "---\n"
       " s.txt | 2 +-\n"
       " 1 file changed, 1 insertion(+), 1 deletion(-)\n"
       "\n"
       "diff --git a/s.txt b/s.txt\n"
       "--- a/s.txt\n"
       "+++ b/s.txt\n"
       "@@ -1,2 +1,2 @@\n"
       " a\n"
       "-b\n"
       "+B\n"
       "-- \n"
       "2.39.2\n"
       "\n",
       "Patched s.txt",
       {{"s.txt", "a\nB\n"}}},
      {"git quotes a name with non-ASCII bytes",
       {{"\xc3\xa4.txt", "1\n"}},
       "--- \"a/\\303\\244.txt\"\n+++ \"b/\\303\\244.txt\"\n@@ -1 +1 @@\n-1\n+2\n",
       "Patched \xc3\xa4.txt",
       {{"\xc3\xa4.txt", "2\n"}}},
      {"blank context line that lost its blank; no trailing piece taken",
       {{"b.txt", "a\n\nc\n"}},
       "--- a/b.txt\n+++ b/b.txt\n@@ -1,3 +1,3 @@\n a\n\n-c\n+C\n\n",
       "Patched b.txt",
       {{"b.txt", "a\n\nC\n"}}},
      {"a header of the next file under a miscounted hunk",
       {{"a.txt", "x\ny\n"}, {"b.txt", "p\n"}},
       "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n x\n-y\n+Y\n"
       "--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-p\n+P\n",
       "Patched a.txt\nPatched b.txt",
       {{"a.txt", "x\nY\n"}, {"b.txt", "P\n"}}},
      {"-0,0 puts its lines before the first line",
       {{"top.txt", "body\n"}},
       "--- a/top.txt\n+++ b/top.txt\n@@ -0,0 +1 @@\n+head\n",
       "Patched top.txt",
       {{"top.txt", "head\nbody\n"}}},
  };
  // Each case gets its own TempDir instead of the fixture's dir_, so files written by one case
  // cannot satisfy or spoil another.
  for (const Case& c : cases) {
    testing::TempDir dir;
    Plant(dir, c.before);
    ToolContext tctx{.WorkDir = dir.path()};
    ToolResult r = Run(c.patch, &tctx);
    EXPECT_FALSE(r.IsError) << c.name;
    EXPECT_EQ(r.Output, c.output) << c.name;
    ExpectTree(dir, c.after, c.name);
  }
}

TEST_F(PatchToolTest, HunkThatDoesNotMatchLeavesFileUntouched) {
  // The file gained two lines at the top since the diff was made.
  const std::string content = "new 1\nnew 2\none\ntwo\nthree\nfour\n";
  dir_.Write("f.txt", content);
  const ino_t before = Inode("f.txt");
  // Old start 2 is index 1, which now holds "new 2" rather than "two", so the first context line
  // already fails.
  ToolResult r = Run("--- a/f.txt\n+++ b/f.txt\n@@ -2,3 +2,3 @@\n two\n-three\n+THREE\n four\n");
  EXPECT_TRUE(r.IsError);
  // No file succeeded, so the joined "done" list is empty and the report opens with the line break
  // before "Errors:".
  EXPECT_EQ(r.Output,
            "\nErrors:\nFailed to apply patch to f.txt: hunk @@ -2,3 +2,3 @@ does not match "
            "the file at line 2: expected \"two\", found \"new 2\"");
  EXPECT_EQ(dir_.Read("f.txt"), content);
  EXPECT_EQ(Inode("f.txt"), before);

  // A later hunk failing keeps the earlier ones from being written too.
  r = Run("--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-new 1\n+NEW 1\n@@ -5 +5 @@\n-four\n+FOUR\n");
  // The first hunk swaps one line for one, leaving offset 0, so the second hunk is checked at
  // index 4 ("three"). applyHunks fails before any write, so "NEW 1" never reaches the file.
  EXPECT_THAT(r.Output, HasSubstr("hunk @@ -5 +5 @@ does not match the file at line 5: "
                                  "expected \"four\", found \"three\""));
  EXPECT_EQ(dir_.Read("f.txt"), content);

  struct Case {
    std::string patch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"@@ -10,1 +10,1 @@\n-x\n+y\n",
       "hunk @@ -10,1 +10,1 @@ starts at line 10, past the end of the file (6 lines)"},
      {"@@ -6,2 +6,2 @@\n four\n-five\n+FIVE\n",
       "hunk @@ -6,2 +6,2 @@ does not match the file: it expects \"five\" at line 7, but the "
       "file has 6 lines"},
      // More lines than the header counts: where the hunk ends is a guess.
      {"@@ -1,1 +1,1 @@\n-new 1\n+NEW 1\n+extra\n",
       "hunk @@ -1,1 +1,1 @@ holds more lines than its header counts"},
      // A reply stopped at its token limit: "new 2" and "one" would be lost.
      {"@@ -1,3 +1,3 @@\n-new 1\n-new 2\n-one\n+A\n",
       "hunk @@ -1,3 +1,3 @@ holds fewer lines than its header counts"},
      {"@@ -1,3 +1,5 @@\n new 1\n+ins\n",
       "hunk @@ -1,3 +1,5 @@ holds fewer lines than its header counts"},
      {"@@ -1,99999999999999999999 +1,1 @@\n-new 1\n+A\n",
       "hunk header @@ -1,99999999999999999999 +1,1 @@ cannot be read"},
      {"@@ bad @@\n-new 1\n+A\n", "hunk header @@ bad @@ cannot be read"},
  };
  for (const Case& c : cases) {
    // Every case fails, so f.txt keeps the same content and line count for the next case.
    r = Run("--- a/f.txt\n+++ b/f.txt\n" + c.patch);
    EXPECT_TRUE(r.IsError) << c.patch;
    EXPECT_EQ(r.Output, "\nErrors:\nFailed to apply patch to f.txt: " + c.message) << c.patch;
    EXPECT_EQ(dir_.Read("f.txt"), content) << c.patch;
  }
}

TEST_F(PatchToolTest, FilesAreIndependentAndReported) {
  dir_.Write("a.txt", "1\n");
  const std::string two_files =
      "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-1\n+2\n"
      "--- a/missing.txt\n+++ b/missing.txt\n@@ -1 +1 @@\n-1\n+2\n";
  // One section succeeded, so the run is not an error even though another section failed.
  ToolResult r = Run(two_files);
  EXPECT_FALSE(r.IsError);
  // The read failure is reported under "Failed to read", not through the section's fail helper,
  // and it carries the platform's open error text.
  EXPECT_EQ(r.Output, "Patched a.txt\nErrors:\nFailed to read missing.txt: open " +
                          dir_.Join("missing.txt") + ": no such file or directory");
  EXPECT_EQ(dir_.Read("a.txt"), "2\n");

  // Now every file fails: the answer starts with a line break and is an error.
  r = Run(two_files);
  // a.txt now holds "2", so the hunk expecting "1" no longer matches and no file succeeds.
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("\nErrors:\nFailed to apply patch to a.txt: hunk"));
  EXPECT_THAT(r.Output, HasSubstr("\nFailed to read missing.txt: "));

  // A deletion with hunks reads the file first, so a missing file fails as a deletion.
  r = Run("--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n");
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, StartsWith("\nErrors:\nFailed to delete gone.txt: "));
}

TEST_F(PatchToolTest, TrailingContextMayBeMissing) {
  dir_.Write("f.txt", "a\nb\nc\nd\n");
  // The counts leave 2 old and 2 new lines unread. Equal leftovers can only be trailing context,
  // so the hunk applies to the lines "a" and "b" alone.
  ToolResult r = Run("--- a/f.txt\n+++ b/f.txt\n@@ -1,4 +1,4 @@\n a\n-b\n+B\n");
  EXPECT_EQ(r.Output, "Patched f.txt");
  EXPECT_EQ(dir_.Read("f.txt"), "a\nB\nc\nd\n");
  // A new file cut short is not created with half its content.
  r = Run("--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,3 @@\n+1\n");
  EXPECT_TRUE(r.IsError);
  EXPECT_FALSE(platform::Exists(dir_.Join("n.txt")));
}

// "Unrelated text" fails on mismatch. "Only the first lines" applies but leaves "keep 3", so the
// rest is not empty. "Cut short" leaves old_left 1 against new_left 0 and is marked by the parser.
// A section without hunks is deleted unconditionally.
TEST_F(PatchToolTest, DeletionMustRemoveTheWholeContent) {
  struct Case {
    const char* name;
    std::string hunks;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"unrelated text", "@@ -1,2 +0,0 @@\n-nothing\n-alike\n", false},
      {"only the first lines", "@@ -1,2 +0,0 @@\n-keep 1\n-keep 2\n", false},
      {"cut short", "@@ -1,3 +0,0 @@\n-keep 1\n-keep 2\n", false},
      {"the whole content", "@@ -1,3 +0,0 @@\n-keep 1\n-keep 2\n-keep 3\n", true},
      {"no hunks at all", "", true},
  };
  for (const Case& c : cases) {
    // Rewritten each time because the deleting case removes the file before the last case runs.
    dir_.Write("keep.txt", "keep 1\nkeep 2\nkeep 3\n");
    ToolResult r = Run("--- a/keep.txt\n+++ /dev/null\n" + c.hunks);
    EXPECT_EQ(platform::Exists(dir_.Join("keep.txt")), !c.deleted) << c.name;
    if (c.deleted) {
      EXPECT_EQ(r.Output, "Deleted keep.txt") << c.name;
    } else {
      EXPECT_TRUE(r.IsError) << c.name;
      EXPECT_THAT(r.Output, StartsWith("\nErrors:\nFailed to delete keep.txt: ")) << c.name;
      EXPECT_EQ(dir_.Read("keep.txt"), "keep 1\nkeep 2\nkeep 3\n") << c.name;
    }
  }
}

// Diffs as diff -u writes them, from A to B, applied to A must give B.
TEST_F(PatchToolTest, GeneratedDiffsApply) {
  struct Case {
    const char* name;
    std::string a, b;
  };
  // Every seventh line changes (0, 7, … 56) and "inserted" follows every eleventh (0, 11, … 55).
  // This spreads edits over many hunks whose old starts depend on the offsets of earlier hunks.
  std::string many_a, many_b;
  for (int i = 0; i < 60; ++i) {
    many_a += "line " + std::to_string(i) + "\n";
    many_b +=
        i % 7 == 0 ? "changed " + std::to_string(i) + "\n" : "line " + std::to_string(i) + "\n";
    if (i % 11 == 0) many_b += "inserted\n";
  }
  const std::vector<Case> cases = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n"},
      {"no trailing newline on either side", "a\nb", "a\nc"},
      {"trailing newline added", "a\nb", "a\nb\n"},
      {"trailing newline removed", "a\nb\n", "a\nb"},
      {"lines that read like headers", "x\n-- x\n++ y\nz\n", "x\n--- x\n+++ y\nz\n"},
      {"header-like lines removed", "--- x\n+++ y\nq\n", "q\n"},
      {"empty old file", "", "new 1\nnew 2\n"},
      {"everything removed", "a\nb\n", ""},
      {"many hunks", many_a, many_b},
      {"blank lines", "\n\na\n\n", "\na\n\n\nb\n"},
  };
  for (const Case& c : cases) {
    dir_.Write("old", c.a);
    dir_.Write("new", c.b);
    auto diff =
        platform::RunProcess(Context(), {.argv = {"diff", "-u", "old", "new"}, .dir = dir_.path()});
    ASSERT_TRUE(diff) << c.name;
    // Drop diff's own header lines (they carry timestamps) for ours.
    std::string body = diff->out;
    // This drops diff's first two lines, its "--- old" and "+++ new" headers with timestamps, and
    // keeps only the hunks for the "a/f" and "b/f" header prepended below.
    for (int k = 0; k < 2; ++k) body.erase(0, body.find('\n') + 1);
    dir_.Write("f", c.a);
    // The file is named "f" so the patch's headers resolve to it, while "old" and "new" exist only
    // for diff.
    ToolResult r = Run("--- a/f\n+++ b/f\n" + body);
    EXPECT_EQ(r.Output, "Patched f") << c.name << "\n" << diff->out;
    EXPECT_EQ(dir_.Read("f"), c.b) << c.name << "\n" << diff->out;
  }
}

TEST_F(PatchToolTest, InputErrors) {
  // Per these expectations, a missing key, a null input, an empty string and a non-string value
  // all end in the same message.
  for (const Json& input : {Json(), Json::object(), Json{{"patch", ""}}, Json{{"patch", 5}}}) {
    auto r = def_.Execute(Context(), {.WorkDir = dir_.path()}, input);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError);
    EXPECT_EQ(r->Output, "Error: patch is required") << input.dump();
  }
  // The bare text yields no section. The "+++" line without a preceding "---" is ignored, and the
  // hunk that follows is parsed but dropped. The /dev/null pair is skipped by ExecutePatch. With
  // nothing done and nothing failed, the output is empty.
  for (const std::string patch :
       {"just text\n", "+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", "--- /dev/null\n+++ /dev/null\n"}) {
    ToolResult r = Run(patch);
    EXPECT_TRUE(r.IsError) << patch;
    EXPECT_EQ(r.Output, "No changes applied") << patch;
  }
}

TEST_F(PatchToolTest, KeepsModeAndWritesThroughLinks) {
  dir_.Write("run.sh", "echo a\n");
  ASSERT_EQ(chmod(dir_.Join("run.sh").c_str(), 0750), 0);
  ASSERT_EQ(symlink("run.sh", dir_.Join("link.sh").c_str()), 0);
  // The header names the link, and the change lands in the file it points to.
  ToolResult r = Run("--- a/link.sh\n+++ b/link.sh\n@@ -1 +1 @@\n-echo a\n+echo b\n");
  EXPECT_EQ(r.Output, "Patched link.sh");
  EXPECT_EQ(dir_.Read("run.sh"), "echo b\n");
  // Lstat confirms the link itself was not replaced by a regular file.
  auto link = platform::Lstat(dir_.Join("link.sh"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_symlink);
  auto target = platform::Stat(dir_.Join("run.sh"));
  ASSERT_TRUE(target);
  // Masking with 07777 keeps only the permission bits, dropping the file-type bits from the mode.
  EXPECT_EQ(target->mode & 07777, 0750u);
}

TEST_F(PatchToolTest, EverySectionPathIsPutToThePermissionCheck) {
  testing::TempDir outside;
  dir_.Write("in.txt", "a\n");
  std::vector<std::string> asked;
  // As the engine's external_directory deny rule answers for a path that
  // leads out of the working directory.
  ToolContext tctx{.WorkDir = dir_.path(),
                   .CheckPermission = [&](const PermissionAsk& ask) -> Status {
                     // Asks marked Opened come from the file operations themselves. Passing them
                     // here keeps "asked" to one path ask per section.
                     if (ask.Opened)
                       return Ok();  // what the tool opened: judged again, inside here
                     const std::string p(ask.Path);
                     asked.push_back(std::string(ask.Tool) + " " + p);
                     if (p.starts_with("../") || p.starts_with("/")) {
                       return Fail("permission denied: external_directory " + p);
                     }
                     return Ok();
                   }};
  // A relative name that leads out of dir_ through "..", so the callback's prefix rule denies it.
  const std::string escape = "../" + platform::path::Base(outside.path()) + "/x.txt";
  // Three sections follow: a creation outside, a change inside, and a hunkless deletion by
  // absolute path. The deletion would remove in.txt directly if its path check were skipped.
  ToolResult r = Run("--- /dev/null\n+++ b/" + escape +
                         "\n@@ -0,0 +1 @@\n+owned\n"
                         "--- a/in.txt\n+++ b/in.txt\n@@ -1 +1 @@\n-a\n+b\n"
                         "--- a/" +
                         dir_.Join("in.txt") + "\n+++ /dev/null\n",
                     &tctx);
  // The inside change succeeds, so the two denials do not make the run an error.
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "Patched in.txt\nErrors:\nFailed to create " + escape +
                          ": permission denied: external_directory " + escape +
                          "\nFailed to delete " + dir_.Join("in.txt") +
                          ": permission denied: external_directory " + dir_.Join("in.txt"));
  EXPECT_FALSE(platform::Exists(outside.Join("x.txt")));
  EXPECT_EQ(dir_.Read("in.txt"), "b\n");
  // Asks arrive in section order with the path as the header writes it less "a/" or "b/". "a/"
  // followed by an absolute path therefore asks about the absolute path.
  EXPECT_THAT(asked,
              ElementsAre("patch " + escape, "patch in.txt", "patch " + dir_.Join("in.txt")));
}

TEST(ParsePatchSectionsTest, HeadersAndRanges) {
  // The leading hunk has no section and is dropped. CRLF header lines lose their "\r", but body
  // lines keep it. After the unreadable header, the body is taken uncounted until the "---"/"+++"
  // pair. The "/dev/null" new side makes old.txt a deletion without hunks.
  auto sections = parsePatchSections(
      "@@ -1 +1 @@\n-orphan hunk\n"
      "--- a/x.txt\r\n+++ b/x.txt\r\n@@ -5 +5,2 @@ ctx\r\n-a\r\n+b\r\n+c\r\n"
      "@@ -0,0 +1 @@\n+d\n"
      "@@ bad header @@\n x\n-y\n+z\n"
      "--- a/old.txt\n+++ /dev/null\n"
      "--- /dev/null\n+++ b/new/file.txt\n@@ -0,0 +1,2 @@\n+ lead\n+tail\n");
  ASSERT_EQ(sections.size(), 3u);
  const PatchSection& x = sections[0];
  EXPECT_EQ(x.path, "x.txt");
  ASSERT_EQ(x.hunks.size(), 3u);
  EXPECT_EQ(x.hunks[0].header, "@@ -5 +5,2 @@ ctx");
  EXPECT_EQ(x.hunks[0].oldStart, 5);
  // A range without a count covers one line.
  EXPECT_EQ(x.hunks[0].oldCount, 1);
  EXPECT_EQ(x.hunks[0].newCount, 2);
  EXPECT_THAT(x.hunks[0].lines, ElementsAre("-a\r", "+b\r", "+c\r"));
  EXPECT_EQ(x.hunks[1].oldCount, 0);
  EXPECT_EQ(x.hunks[2].oldStart, 0);
  // ReadHunkHeader sets the old count to 1 before reading, so an unreadable header leaves start 0
  // and count 1.
  EXPECT_EQ(x.hunks[2].oldCount, 1);
  EXPECT_THAT(x.hunks[2].lines, ElementsAre(" x", "-y", "+z"));

  EXPECT_EQ(sections[1].path, "old.txt");
  EXPECT_TRUE(sections[1].isDelete);
  EXPECT_EQ(sections[2].path, "new/file.txt");
  EXPECT_TRUE(sections[2].isNew);
  // Only the "+" mark is cut, so the blank that starts " lead" stays in the content.
  EXPECT_EQ(sections[2].newContent, " lead\ntail\n");
}

TEST(ParsePatchSectionsTest, QuotedNames) {
  struct Case {
    std::string header, want;
  };
  for (const Case& c : std::vector<Case>{
           {"a/plain.txt", "plain.txt"},
           {"\"a/\\303\\274ber.txt\"",
            "\xc3\xbc"
            "ber.txt"},
           {"\"a/\xc3\xbc"
            "ber.txt\"",
            "\xc3\xbc"
            "ber.txt"},
           {"\"a/we\\\"ird\\tname\"\t2024-01-01 10:00", "we\"ird\tname"},
           // Not a name git writes: taken as it stands, never half-decoded.
           {"\"a/bad\\qescape\"", "\"b/bad\\qescape\""},
           {"\"a/unclosed\\\"\t2024-01-01", "\"b/unclosed\\\""},
       }) {
    // Only the first "a/" is replaced, producing the matching new-side header from which the path
    // is taken.
    std::string newSide = c.header;
    newSide.replace(newSide.find("a/"), 2, "b/");
    auto sections =
        parsePatchSections("--- " + c.header + "\n+++ " + newSide + "\n@@ -1 +1 @@\n-x\n+y\n");
    ASSERT_EQ(sections.size(), 1u) << c.header;
    // Names that fail to unquote are cut at the first tab, and "b/" is not stripped because the
    // text begins with a quote. That is why the bad cases expect the raw new-side text.
    EXPECT_EQ(sections[0].path, c.want) << c.header;
  }
}

TEST(ApplyHunksTest, PlacesHunksByShiftedNumbers) {
  auto hunks = parsePatchSections(
                   "--- a/f\n+++ b/f\n"
                   "@@ -1,2 +1,3 @@\n a\n+a2\n b\n"
                   "@@ -4,2 +5,1 @@\n d\n-e\n")[0]
                   .hunks;
  // The first hunk adds "a2" (offset +1). The second hunk's old start 4 becomes index 4 in
  // a,a2,b,c,d,e, which is "d", and "e" after it is removed.
  auto out = applyHunks("a\nb\nc\nd\ne\n", hunks);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, "a\na2\nb\nc\nd\n");
  // Into an empty file.
  out = applyHunks("", parsePatchSections("--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+x\n+y\n")[0].hunks);
  ASSERT_TRUE(out);
  // The empty content has no lines and keeps its final newline flag. "-0,0" inserts at index 0,
  // and the join adds the trailing break.
  EXPECT_EQ(*out, "x\ny\n");
}

}  // namespace
}  // namespace nimbo::tool
