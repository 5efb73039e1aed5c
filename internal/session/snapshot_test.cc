/*
 * Tests Snapshot end to end against a real git binary, with each fixture giving a fresh home and a
 * fresh work tree. Track records states, and the other calls are checked against those hashes:
 * Patch lists changed files, Restore and Revert write files back, and Diff and DiffFull report
 * changes. Further tests check git quoting, literal pathspecs, paths that escape the work tree, a
 * missing git, an unusable directory and two work trees sharing one git directory.
 */
#include "internal/session/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"

namespace nimbo::session {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace path = platform::path;

// A private git directory under a temporary home and a work tree beside it.
class SnapshotTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so HOME already points at the temporary home when
  // NewSnapshot runs.
  SnapshotTest()
      : homeEnv_("HOME", home_.path().c_str()),
        snap_(NewSnapshot(path::Join({home_.path(), ".config", "nimbo", "snapshot"}),
                          work_.path())) {}

  std::string W(std::string_view rel) const { return work_.Join(rel); }
  void Write(std::string_view rel, std::string_view content) { work_.Write(rel, content); }
  std::string Read(std::string_view rel) const { return work_.Read(rel); }
  bool Exists(std::string_view rel) const { return platform::Exists(W(rel)); }

  // A failed Track is reported as a test failure and yields "", so the test keeps running instead
  // of aborting.
  std::string Track() {
    auto h = snap_.Track();
    EXPECT_TRUE(h.has_value()) << h.error().What();
    return h.value_or("");
  }

  // The file names a tree records, by asking git directly.
  std::vector<std::string> TreeFiles(const std::string& hash) {
    // Asks git with only the git directory, so the answer comes from the stored tree and not from
    // any work tree or index.
    auto r = platform::RunProcess(
        Context::Background(),
        {.argv = {"git", "--git-dir", snap_.GitDir(), "ls-tree", "-r", "--name-only", hash}});
    EXPECT_TRUE(r && !r->exit_error);
    // Trimming drops the final newline, so the split yields no empty trailing name.
    return r ? platform::Split(platform::TrimSpace(r->out), "\n") : std::vector<std::string>{};
  }

  testing::TempDir home_;
  testing::TempDir work_;
  testing::ScopedEnv homeEnv_;
  Snapshot snap_;
};

TEST_F(SnapshotTest, FirstTrackCreatesTheRepositoryAndUnchangedFilesKeepTheHash) {
  Write("a.txt", "one\n");
  Write("dir/b.txt", "two\n");
  std::string first = Track();
  // A 40-character hex name is a SHA-1 object name.
  EXPECT_EQ(first.size(), 40u);
  EXPECT_TRUE(platform::Exists(path::Join({snap_.GitDir(), "HEAD"})));
  // A second Track with nothing changed must give the same tree hash.
  EXPECT_EQ(Track(), first);
  // The project's own files are untouched: no .git appears in the work tree.
  EXPECT_FALSE(Exists(".git"));
}

TEST_F(SnapshotTest, PatchListsEditedCreatedAndDeletedFiles) {
  Write("edited.txt", "old\n");
  Write("deleted.txt", "gone soon\n");
  Write("keep.txt", "same\n");
  // The pattern makes noise.log ignored, so neither Patch nor the next tree should include it.
  Write(".gitignore", "*.log\n");
  std::string before = Track();

  Write("edited.txt", "new\n");
  ASSERT_TRUE(platform::Remove(W("deleted.txt")));
  Write("sub/created.txt", "hello\n");
  Write("noise.log", "ignored\n");
  EXPECT_THAT(snap_.Patch(before),
              UnorderedElementsAre(W("edited.txt"), W("deleted.txt"), W("sub/created.txt")));

  std::string after = Track();
  EXPECT_THAT(snap_.Patch(after), IsEmpty());
  EXPECT_THAT(TreeFiles(after), ::testing::Not(::testing::Contains("noise.log")));
}

TEST_F(SnapshotTest, PatchOfAnUnknownHashIsEmpty) {
  Write("a.txt", "x");
  Track();
  // A hash git does not know gives an empty list rather than an error.
  EXPECT_THAT(snap_.Patch("0123456789012345678901234567890123456789"), IsEmpty());
}

TEST_F(SnapshotTest, NamesThatGitQuoteComeBackAsRealPaths) {
  Write("plain.txt", "x");
  std::string before = Track();
  // These names contain a quote, a tab and non-ASCII bytes, which git quotes in its output; Patch
  // must return them decoded.
  Write("we\"ird.txt", "quote");
  Write("tab\there.txt", "tab");
  Write("ünïcode.txt", "utf8");
  auto files = snap_.Patch(before);
  EXPECT_THAT(files, UnorderedElementsAre(W("we\"ird.txt"), W("tab\there.txt"), W("ünïcode.txt")));
  // Each returned path exists on disk, which shows the decoded name is the real file name.
  for (const auto& f : files) EXPECT_TRUE(platform::Exists(f)) << f;
}

TEST_F(SnapshotTest, RestorePutsRecordedFilesBackAndLeavesOthers) {
  Write("a.txt", "original");
  Write("b.txt", "will be deleted");
  std::string hash = Track();
  Write("a.txt", "changed");
  ASSERT_TRUE(platform::Remove(W("b.txt")));
  Write("c.txt", "new file");

  // Restore writes back what the state recorded, but c.txt, which the state lacks, is not deleted.
  ASSERT_TRUE(snap_.Restore(hash));
  EXPECT_EQ(Read("a.txt"), "original");
  EXPECT_EQ(Read("b.txt"), "will be deleted");
  EXPECT_EQ(Read("c.txt"), "new file");
}

TEST_F(SnapshotTest, RestoreOfAnUnknownHashFails) {
  Write("a.txt", "x");
  Track();
  auto st = snap_.Restore("0123456789012345678901234567890123456789");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("restore failed: "));
  // Git's failure is wrapped under the "restore failed: " prefix, and the process error supplies
  // the exit status text.
  EXPECT_THAT(st.error().What(), HasSubstr("exit status"));
}

TEST_F(SnapshotTest, RevertTakesTheFirstPatchAndDeletesFilesCreatedLater) {
  Write("a.txt", "v1");
  Write("sub/deep.txt", "deep v1");
  std::string h1 = Track();
  Write("a.txt", "v2");
  Write("created.txt", "made in step 1");
  Write("sub/new.txt", "made in step 1");
  Write("fresh/dir.txt", "made in step 1");
  std::string h2 = Track();
  Write("a.txt", "v3");
  Write("sub/deep.txt", "deep v3");
  Write("later.txt", "made in step 2");

  // For a file named in several patches, the earliest patch's state wins: a.txt goes back to v1
  // from h1, not v2 from h2. sub/deep.txt is first named under h2, where it still held "deep v1".
  // Files absent from their first patch's state are deleted: created.txt, sub/new.txt and
  // fresh/dir.txt from h1, and later.txt from h2.
  ASSERT_TRUE(snap_.Revert(
      {{h1, {W("a.txt"), W("created.txt"), W("sub/new.txt"), W("fresh/dir.txt")}},
       {h2, {W("a.txt"), W("later.txt"), W("sub/deep.txt")}}}));
  EXPECT_EQ(Read("a.txt"), "v1");
  EXPECT_EQ(Read("sub/deep.txt"), "deep v1");
  EXPECT_FALSE(Exists("created.txt"));
  EXPECT_FALSE(Exists("sub/new.txt"));
  EXPECT_FALSE(Exists("fresh/dir.txt"));
  EXPECT_FALSE(Exists("later.txt"));
}

TEST_F(SnapshotTest, RevertTakesNamesLiterally) {
  Write("a*.txt", "star v1");
  Write("ab.txt", "ab v1");
  std::string h = Track();
  Write("a*.txt", "star v2");
  Write("ab.txt", "ab v2");
  // Read as a pattern, "a*.txt" would also match ab.txt; taken literally, ab.txt keeps its v2
  // content.
  ASSERT_TRUE(snap_.Revert({{h, {W("a*.txt")}}}));
  EXPECT_EQ(Read("a*.txt"), "star v1");
  EXPECT_EQ(Read("ab.txt"), "ab v2");
}

TEST_F(SnapshotTest, RevertNeverDeletesWhenGitFails) {
  Write("a.txt", "x");
  Track();
  Write("precious.txt", "keep me");

  // A state git does not have: it cannot say the file was absent there.
  auto st = snap_.Revert({{"0123456789012345678901234567890123456789", {W("precious.txt")}}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("failed to revert " + W("precious.txt")));
  EXPECT_EQ(Read("precious.txt"), "keep me");

  // No git at all.
  testing::TempDir emptyBin;
  testing::ScopedEnv noGit("PATH", emptyBin.path().c_str());
  // With git available this tree would name precious.txt as absent and lead to its deletion, so
  // only git's absence keeps the file here.
  std::string h = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";  // the empty tree
  st = snap_.Revert({{h, {W("precious.txt")}}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("executable file not found"));
  EXPECT_EQ(Read("precious.txt"), "keep me");
}

TEST_F(SnapshotTest, RevertRefusesPathsOutsideTheWorkTree) {
  Write("a.txt", "x");
  std::string h = Track();  // a state that holds none of the paths below
  testing::TempDir outside;
  outside.Write("victim.txt", "outside");
  ASSERT_EQ(::symlink(outside.path().c_str(), W("link").c_str()), 0);

  struct Case {
    std::string path;
  };
  // Three ways out of the work tree: an absolute path, a ".." step, and a symlinked directory
  // inside the tree.
  for (const Case& c : std::vector<Case>{
           {outside.Join("victim.txt")},
           {W("../" + path::Base(outside.path()) + "/victim.txt")},
           {W("link/victim.txt")},
       }) {
    // h holds none of these paths, so a Revert that accepted one would delete victim.txt.
    auto st = snap_.Revert({{h, {c.path}}});
    ASSERT_FALSE(st) << c.path;
    EXPECT_THAT(st.error().What(), HasSubstr("outside the work tree")) << c.path;
    EXPECT_EQ(outside.Read("victim.txt"), "outside") << c.path;
  }
}

TEST_F(SnapshotTest, DiffShowsTheChangeSinceAState) {
  Write("a.txt", "old line\n");
  std::string h = Track();
  // A state compared with the unchanged tree it was taken from gives an empty diff.
  EXPECT_EQ(snap_.Diff(h), "");
  Write("a.txt", "new line\n");
  std::string diff = snap_.Diff(h);
  EXPECT_THAT(diff, HasSubstr("-old line"));
  EXPECT_THAT(diff, HasSubstr("+new line"));
  // An invalid hash gives an empty string, not an error.
  EXPECT_EQ(snap_.Diff("not-a-hash"), "");
}

TEST_F(SnapshotTest, DiffFullReportsEachChangedFile) {
  Write("mod.txt", "a\nb\n");
  Write("del.txt", "bye\n");
  // The length is passed explicitly because the content holds a NUL byte, which would end a C
  // string early and which also makes git treat the file as binary.
  Write("img.bin", std::string("\x89PNG\0\x01\x02", 7));
  std::string from = Track();
  Write("mod.txt", "a\nc\nd\n");
  ASSERT_TRUE(platform::Remove(W("del.txt")));
  Write("add.txt", "hi\n");
  Write("img.bin", std::string("\x89PNG\0\x03\x04", 7));
  std::string to = Track();

  auto diffs = snap_.DiffFull(from, to);
  // Sorted by file name so the checks do not depend on the order DiffFull returns.
  std::sort(diffs.begin(), diffs.end(),
            [](const FileDiff& a, const FileDiff& b) { return a.File < b.File; });
  ASSERT_EQ(diffs.size(), 4u);
  auto row = [](const FileDiff& d) {
    return std::make_tuple(d.File, d.Status, d.Additions, d.Deletions, d.Before, d.After);
  };
  EXPECT_EQ(row(diffs[0]), std::make_tuple(std::string("add.txt"), std::string("added"), 1, 0,
                                           std::string(), std::string("hi\n")));
  EXPECT_EQ(row(diffs[1]), std::make_tuple(std::string("del.txt"), std::string("deleted"), 0, 1,
                                           std::string("bye\n"), std::string()));
  // A binary change has 0 additions and 0 deletions and carries no Before or After text.
  EXPECT_EQ(row(diffs[2]), std::make_tuple(std::string("img.bin"), std::string("modified"), 0, 0,
                                           std::string(), std::string()));
  // Going from "a b" to "a c d", b is removed and c and d are added, giving 2 additions and 1
  // deletion.
  EXPECT_EQ(row(diffs[3]), std::make_tuple(std::string("mod.txt"), std::string("modified"), 2, 1,
                                           std::string("a\nb\n"), std::string("a\nc\nd\n")));
  EXPECT_THAT(snap_.DiffFull(from, "bogus"), IsEmpty());
}

TEST_F(SnapshotTest, WithoutGitTrackFailsAtInit) {
  testing::TempDir emptyBin;
  // With PATH set to an empty directory, no git executable can be found.
  testing::ScopedEnv noGit("PATH", emptyBin.path().c_str());
  auto h = snap_.Track();
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().What(), HasSubstr("git init failed: "));
  EXPECT_THAT(h.error().What(), HasSubstr("executable file not found"));
  // Patch and Diff report failures as empty results rather than errors.
  EXPECT_THAT(snap_.Patch("x"), IsEmpty());
  EXPECT_EQ(snap_.Diff("x"), "");
}

TEST_F(SnapshotTest, UnusableGitDirectoryIsReported) {
  // A regular file stands where a parent directory is needed, so the snapshot directory cannot be
  // created.
  home_.Write("file", "not a directory");
  Snapshot bad = NewSnapshot(home_.Join("file/snapshot"), work_.path());
  auto h = bad.Track();
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().What(), HasSubstr("failed to create snapshot dir: "));
}

TEST_F(SnapshotTest, WorkTreesSharingTheDirectoryNeverRecordEachOthersFiles) {
  testing::TempDir other;
  other.Write("theirs.txt", "b");
  Write("mine.txt", "a");
  // Both snapshots share one git directory, each with its own work tree and index, and they Track
  // at the same time.
  Snapshot snapB = NewSnapshot(snap_.GitDir(), other.path());

  std::vector<std::string> hashesA, hashesB;
  std::thread tb([&] {
    for (int i = 0; i < 5; ++i) {
      other.Write("theirs.txt", "b" + std::to_string(i));
      auto h = snapB.Track();
      EXPECT_TRUE(h) << h.error().What();
      if (h) hashesB.push_back(*h);
    }
  });
  for (int i = 0; i < 5; ++i) {
    Write("mine.txt", "a" + std::to_string(i));
    auto h = snap_.Track();
    EXPECT_TRUE(h) << h.error().What();
    if (h) hashesA.push_back(*h);
  }
  tb.join();
  ASSERT_EQ(hashesA.size(), 5u);
  ASSERT_EQ(hashesB.size(), 5u);
  // Every tree holds only the file from its own work tree.
  for (const auto& h : hashesA) EXPECT_THAT(TreeFiles(h), ElementsAre("mine.txt"));
  for (const auto& h : hashesB) EXPECT_THAT(TreeFiles(h), ElementsAre("theirs.txt"));
  // A's last state still matches A's work tree, so B's runs did not disturb A's index.
  EXPECT_THAT(snap_.Patch(hashesA.back()), IsEmpty());
}

TEST(UnquoteGitPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  // Octal escapes become raw bytes, and a lone quote is kept as it is.
  for (const Case& c : std::vector<Case>{
           {"plain.txt", "plain.txt"},
           {"\"we\\\"ird.txt\"", "we\"ird.txt"},
           {"\"tab\\there\"", "tab\there"},
           {"\"back\\\\slash\"", "back\\slash"},
           {"\"\\303\\274ber\"", "\xc3\xbc" "ber"},
           {"\"\xc3\xbc" "ber \\\"x\\\"\"", "\xc3\xbc" "ber \"x\""},
           {"\"", "\""},
           // Names git could not have written are kept whole, never half-decoded.
           {"\"dangling\\\"", "\"dangling\\\""},
           {"\"bad\\qescape\"", "\"bad\\qescape\""},
           {"\"short\\30\"", "\"short\\30\""},
       }) {
    EXPECT_EQ(UnquoteGitPath(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace nimbo::session
