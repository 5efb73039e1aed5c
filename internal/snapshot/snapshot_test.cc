#include "internal/snapshot/snapshot.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/snapshot/fixture.h"
#include "internal/snapshot/watch.h"

namespace nimbo::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace path = platform::path;

// A private git directory under a temporary home and a work tree beside it.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest()
      : homeEnv_("HOME", home_.path().c_str()),
        snap_(NewSnapshot(path::Join({home_.path(), ".config", "nimbo", "snapshot"}),
                          work_.path())) {}

  std::string W(std::string_view rel) const { return work_.Join(rel); }
  void Write(std::string_view rel, std::string_view content) { work_.Write(rel, content); }
  std::string Read(std::string_view rel) const { return work_.Read(rel); }
  bool Exists(std::string_view rel) const { return platform::Exists(W(rel)); }

  std::string Track() {
    auto h = snap_.Track();
    EXPECT_TRUE(h.has_value()) << h.error().What();
    return h.value_or("");
  }

  // The file names a tree records, by asking git directly.
  std::vector<std::string> TreeFiles(const std::string& hash) {
    auto r = platform::RunProcess(
        Context::Background(),
        {.argv = {"git", "--git-dir", snap_.GitDir(), "ls-tree", "-r", "--name-only", hash}});
    EXPECT_TRUE(r && !r->exit_error);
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
  EXPECT_EQ(first.size(), 40u);
  EXPECT_TRUE(platform::Exists(path::Join({snap_.GitDir(), "HEAD"})));
  EXPECT_EQ(Track(), first);
  // The project's own files are untouched: no .git appears in the work tree.
  EXPECT_FALSE(Exists(".git"));
}

TEST_F(SnapshotTest, PatchListsEditedCreatedAndDeletedFiles) {
  Write("edited.txt", "old\n");
  Write("deleted.txt", "gone soon\n");
  Write("keep.txt", "same\n");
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
  EXPECT_THAT(snap_.Patch("0123456789012345678901234567890123456789"), IsEmpty());
}

TEST_F(SnapshotTest, NamesThatGitQuoteComeBackAsRealPaths) {
  Write("plain.txt", "x");
  std::string before = Track();
  Write("we\"ird.txt", "quote");
  Write("tab\there.txt", "tab");
  Write("ünïcode.txt", "utf8");
  Write(" spaced .txt", "space");
  auto files = snap_.Patch(before);
  EXPECT_THAT(files, UnorderedElementsAre(W("we\"ird.txt"), W("tab\there.txt"), W("ünïcode.txt"),
                                          W(" spaced .txt")));
  for (const auto& f : files) EXPECT_TRUE(platform::Exists(f)) << f;
  // The same between two states, compared here from their entries and,
  // once they are older than the few kept, by git.
  const std::string after = Track();
  const std::vector<std::string> want = {W(" spaced .txt"), W("tab\there.txt"), W("we\"ird.txt"),
                                         W("ünïcode.txt")};
  EXPECT_EQ(snap_.Changed(before, after), want);
  for (int i = 0; i < 4; ++i) {
    Write("plain.txt", std::to_string(i));
    Track();
  }
  EXPECT_EQ(snap_.Changed(before, after), want);
}

TEST_F(SnapshotTest, RestorePutsRecordedFilesBackAndLeavesOthers) {
  Write("a.txt", "original");
  Write("b.txt", "will be deleted");
  std::string hash = Track();
  Write("a.txt", "changed");
  ASSERT_TRUE(platform::Remove(W("b.txt")));
  Write("c.txt", "new file");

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

  ASSERT_TRUE(
      snap_.Revert({{h1, {W("a.txt"), W("created.txt"), W("sub/new.txt"), W("fresh/dir.txt")}},
                    {h2, {W("a.txt"), W("later.txt"), W("sub/deep.txt")}}}));
  EXPECT_EQ(Read("a.txt"), "v1");
  EXPECT_EQ(Read("sub/deep.txt"), "deep v1");
  EXPECT_FALSE(Exists("created.txt"));
  EXPECT_FALSE(Exists("sub/new.txt"));
  EXPECT_FALSE(Exists("fresh/dir.txt"));
  EXPECT_FALSE(Exists("later.txt"));
}

// Work trees whose paths changed type between the states a revert goes
// back through. Each step is recorded; the revert takes every step's patch
// from the first one on, oldest first, as the store does.
TEST_F(SnapshotTest, RevertPutsEachPathBackAsItsOwnEntry) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> base;
    std::vector<std::function<void(const testing::TempDir&)>> steps;
    std::map<std::string, std::string> want;  // every file afterwards ("->" a link)
  };
  auto rm = [](const testing::TempDir& w, const char* rel) {
    std::filesystem::remove_all(w.Join(rel));
  };
  const std::vector<Case> cases = {
      // Removing u/x.log must not follow the link u -> . to the x.log the
      // agent never touched.
      {"a directory replaced by a link to its parent",
       [](auto& w) { w.Write("x.log", "keep\n"); },
       {[](auto& w) { w.Write("u/x.log", "made\n"); },
        [&](auto& w) {
          rm(w, "u");
          std::filesystem::create_directory_symlink(".", w.Join("u"));
        }},
       {{"x.log", "keep\n"}}},
      // X is a directory in the second state: putting it back as a whole
      // would write the second state's X/child over the first's, bring
      // back X/other and its executable bit.
      {"a directory in a later patch",
       [](auto& w) { w.Write("X/child", "first\n"); },
       {[](auto& w) {
          w.Write("X/child", "second\n");
          ASSERT_EQ(::chmod(w.Join("X/child").c_str(), 0755), 0);
          w.Write("X/other", "second only\n");
        },
        [&](auto& w) {
          rm(w, "X");
          w.Write("X", "now a file\n");
        }},
       {{"X/child", "first\n"}}},
      // Paths already gone with their directory, or a directory left
      // holding only what no state records, count as put back.
      {"a directory now a file, another not empty",
       [](auto& w) { w.Write(".gitignore", "*.log\n"); },
       {[](auto& w) {
          w.Write("d/f", "made\n");
          w.Write("e", "a file\n");
        },
        [&](auto& w) {
          rm(w, "d");
          w.Write("d", "now a file\n");
          rm(w, "e");
          w.Write("e/g", "made\n");
          w.Write("e/h.log", "ignored, never recorded\n");
        }},
       {{".gitignore", "*.log\n"}, {"e/h.log", "ignored, never recorded\n"}}},
      // Every file comes back in the line endings the target's attributes
      // give it, whether its name sorts before the attributes file or
      // after. Its blob is the same either way: only the bytes tell.
      {"files that sort before the attributes file",
       [](auto& w) {
         w.Write(".gitattributes", "*.txt text eol=crlf\n");
         for (const char* f : {"-a.txt", ".a.txt", "b.txt"}) w.Write(f, "one\r\ntwo\r\n");
       },
       {[](auto& w) {
         w.Write(".gitattributes", "");
         for (const char* f : {"-a.txt", ".a.txt", "b.txt"}) w.Write(f, "changed\n");
       }},
       {{".gitattributes", "*.txt text eol=crlf\n"},
        {"-a.txt", "one\r\ntwo\r\n"},
        {".a.txt", "one\r\ntwo\r\n"},
        {"b.txt", "one\r\ntwo\r\n"}}},
      // As git's checkout writes them: the attributes file under its own
      // rules, a deeper one under those above it although it sorts first,
      // and its own directory's files under both.
      {"attributes files under their own rules and those above",
       [](auto& w) {
         w.Write(".gitattributes", "* text eol=crlf\r\n");
         w.Write("-d/.gitattributes", "*.c eol=lf\r\n");
         w.Write("-d/-x.c", "int x;\n");
         w.Write("-d/y.txt", "y\r\n");
       },
       {[](auto& w) {
         w.Write(".gitattributes", "");
         w.Write("-d/.gitattributes", "");
         w.Write("-d/-x.c", "int y;\n");
         w.Write("-d/y.txt", "z\n");
       }},
       {{".gitattributes", "* text eol=crlf\r\n"},
        {"-d/.gitattributes", "*.c eol=lf\r\n"},
        {"-d/-x.c", "int x;\n"},
        {"-d/y.txt", "y\r\n"}}},
      // Attributes the target does not have are gone before any file is
      // written.
      {"attributes added after the target",
       [](auto& w) { w.Write("b.txt", "one\ntwo\n"); },
       {[](auto& w) {
         w.Write(".gitattributes", "*.txt text eol=crlf\n");
         w.Write("b.txt", "changed\r\n");
       }},
       {{"b.txt", "one\ntwo\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir w;
    c.base(w);
    Snapshot snap = NewSnapshot(home_.Join("store-" + path::Base(w.path())), w.path());
    std::vector<std::string> states = {snap.Track().value_or("")};
    std::vector<SnapshotPatch> patches;
    for (const auto& step : c.steps) {
      step(w);
      states.push_back(snap.Track().value_or(""));
      ASSERT_EQ(states.back().size(), 40u);
      const std::string& from = states[states.size() - 2];
      patches.push_back({from, snap.Changed(from, states.back())});
    }
    auto st = snap.Revert(patches);
    EXPECT_TRUE(st) << st.error().What();
    std::map<std::string, std::string> files;
    for (auto it = std::filesystem::recursive_directory_iterator(w.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().string().substr(w.path().size() + 1);
      if (it->is_symlink()) {
        files[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        files[rel] = w.Read(rel);
      }
    }
    EXPECT_EQ(files, c.want);
    EXPECT_EQ(snap.Track().value_or(""), states[0]);
    struct stat st0;
    if (::stat(w.Join("X/child").c_str(), &st0) == 0) {
      EXPECT_EQ(st0.st_mode & 0111, 0u);
    }
  }
}

// What cannot be put back is named, the rest is put back all the same.
TEST_F(SnapshotTest, RevertNamesThePathsItCouldNotPutBack) {
  Write("a.txt", "v1\n");
  Write("b.txt", "v1\n");
  const std::string first = Track();
  ASSERT_TRUE(platform::Remove(W("a.txt")));
  Write("a.txt/keep.txt", "a directory now, holding a file no state records\n");
  Write(".gitignore", "a.txt/\n");
  Write("b.txt", "v2\n");
  const std::string second = Track();
  auto st = snap_.Revert({{first, snap_.Changed(first, second)}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("failed to revert " + W("a.txt") + ": "));
  EXPECT_THAT(st.error().What(), ::testing::Not(HasSubstr("b.txt")));
  EXPECT_EQ(Read("b.txt"), "v1\n");
  EXPECT_FALSE(Exists(".gitignore"));
  EXPECT_EQ(Read("a.txt/keep.txt"), "a directory now, holding a file no state records\n");
}

TEST_F(SnapshotTest, RevertTakesNamesLiterally) {
  Write("a*.txt", "star v1");
  Write("ab.txt", "ab v1");
  std::string h = Track();
  Write("a*.txt", "star v2");
  Write("ab.txt", "ab v2");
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
  std::string h = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";  // the empty tree
  st = snap_.Revert({{h, {W("precious.txt")}}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("executable file not found"));
  EXPECT_EQ(Read("precious.txt"), "keep me");
}

// Paths outside the work tree are refused; one through a link of the work
// tree names no file of it (git never records a path through a link), so
// there is nothing to remove, and the link's target is never reached.
TEST_F(SnapshotTest, RevertNeverReachesOutsideTheWorkTree) {
  Write("a.txt", "x");
  std::string h = Track();  // a state that holds none of the paths below
  testing::TempDir outside;
  outside.Write("victim.txt", "outside");
  ASSERT_EQ(::symlink(outside.path().c_str(), W("link").c_str()), 0);

  struct Case {
    std::string path;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {outside.Join("victim.txt"), true},
           {W("../" + path::Base(outside.path()) + "/victim.txt"), true},
           {W("link/victim.txt"), false},
       }) {
    auto st = snap_.Revert({{h, {c.path}}});
    if (c.refused) {
      ASSERT_FALSE(st) << c.path;
      EXPECT_THAT(st.error().What(), HasSubstr("outside the work tree")) << c.path;
    } else {
      EXPECT_TRUE(st) << st.error().What();
    }
    EXPECT_EQ(outside.Read("victim.txt"), "outside") << c.path;
  }
}

TEST_F(SnapshotTest, DiffShowsTheChangeSinceAState) {
  Write("a.txt", "old line\n");
  std::string h = Track();
  EXPECT_EQ(snap_.Diff(h), "");
  Write("a.txt", "new line\n");
  std::string diff = snap_.Diff(h);
  EXPECT_THAT(diff, HasSubstr("-old line"));
  EXPECT_THAT(diff, HasSubstr("+new line"));
  EXPECT_EQ(snap_.Diff("not-a-hash"), "");
}

TEST_F(SnapshotTest, DiffFullReportsEachChangedFile) {
  Write("mod.txt", "a\nb\n");
  Write("del.txt", "bye\n");
  Write("img.bin", std::string("\x89PNG\0\x01\x02", 7));
  std::string from = Track();
  Write("mod.txt", "a\nc\nd\n");
  ASSERT_TRUE(platform::Remove(W("del.txt")));
  Write("add.txt", "hi\n");
  Write("img.bin", std::string("\x89PNG\0\x03\x04", 7));
  Write("zz ", "space\n");  // last in git's order, a name ending in a space
  std::string to = Track();

  auto diffs = snap_.DiffFull(from, to);
  std::sort(diffs.begin(), diffs.end(),
            [](const FileDiff& a, const FileDiff& b) { return a.File < b.File; });
  ASSERT_EQ(diffs.size(), 5u);
  EXPECT_EQ(diffs[4].File, "zz ");
  EXPECT_EQ(diffs[4].Status, "added");
  auto row = [](const FileDiff& d) {
    return std::make_tuple(d.File, d.Status, d.Additions, d.Deletions, d.Before, d.After);
  };
  EXPECT_EQ(row(diffs[0]), std::make_tuple(std::string("add.txt"), std::string("added"), 1, 0,
                                           std::string(), std::string("hi\n")));
  EXPECT_EQ(row(diffs[1]), std::make_tuple(std::string("del.txt"), std::string("deleted"), 0, 1,
                                           std::string("bye\n"), std::string()));
  EXPECT_EQ(row(diffs[2]), std::make_tuple(std::string("img.bin"), std::string("modified"), 0, 0,
                                           std::string(), std::string()));
  EXPECT_EQ(row(diffs[3]), std::make_tuple(std::string("mod.txt"), std::string("modified"), 2, 1,
                                           std::string("a\nb\n"), std::string("a\nc\nd\n")));
  EXPECT_THAT(snap_.DiffFull(from, "bogus"), IsEmpty());
}

TEST_F(SnapshotTest, WithoutGitTrackFailsAtInit) {
  testing::TempDir emptyBin;
  testing::ScopedEnv noGit("PATH", emptyBin.path().c_str());
  auto h = snap_.Track();
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().What(), HasSubstr("git init failed: "));
  EXPECT_THAT(h.error().What(), HasSubstr("executable file not found"));
  EXPECT_THAT(snap_.Patch("x"), IsEmpty());
  EXPECT_EQ(snap_.Diff("x"), "");
}

TEST_F(SnapshotTest, UnusableGitDirectoryIsReported) {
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
  for (const auto& h : hashesA) EXPECT_THAT(TreeFiles(h), ElementsAre("mine.txt"));
  for (const auto& h : hashesB) EXPECT_THAT(TreeFiles(h), ElementsAre("theirs.txt"));
  EXPECT_THAT(snap_.Patch(hashesA.back()), IsEmpty());
}

// Every file under `dir` but the project's own .git, with its content.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    out[rel] = *platform::ReadFile(it->path().string());
  }
  return out;
}

std::string GitOut(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  argv.insert(argv.begin(), "git");
  auto r = platform::RunProcess(Context::Background(), {.argv = argv, .env = env});
  EXPECT_TRUE(r && !r->exit_error) << platform::JoinStrings(argv, " ");
  return r ? std::string(platform::TrimSpace(r->out)) : "";
}

// The version in the header of a git index file; 0 when it cannot be read.
uint32_t IndexVersion(const std::string& file) {
  auto data = platform::ReadFile(file);
  if (!data || data->size() < 8) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(data->data());
  return (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
}

// The index files a private directory holds, one per work tree.
std::vector<std::string> IndexFiles(const std::string& gitDir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(gitDir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("index-") && name.find('.') == std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// One kind of change a step's tools make. The patch is recorded as the turn
// loop records it (a state after the tools, compared tree to tree with the
// state before) and, for reference, as earlier builds did (another add,
// then a comparison of the state before with the work tree); both must name
// the same files, and reverting the patch must give back the files as they
// were before the step (an ignored file is never recorded, so it stays).
TEST_F(SnapshotTest, PatchRecordsOfOneStepMatchTheWorkTreeComparison) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> change;
    std::vector<std::string> files;                 // relative, in git's order
    std::map<std::string, std::string> left = {};  // files a revert leaves
  };
  const std::vector<Case> cases = {
      {"file added", [](auto& w) { w.Write("new.txt", "fresh\n"); }, {"new.txt"}},
      {"file changed", [](auto& w) { w.Write("edit.txt", "after\n"); }, {"edit.txt"}},
      {"file deleted",
       [](auto& w) { ASSERT_TRUE(platform::Remove(w.Join("gone.txt"))); },
       {"gone.txt"}},
      // Both paths: a revert must bring back the old one, not only drop the new.
      {"file renamed",
       [](auto& w) { std::filesystem::rename(w.Join("old.txt"), w.Join("renamed.txt")); },
       {"old.txt", "renamed.txt"}},
      {"new ignored file",
       [](auto& w) { w.Write("debug.log", "noise\n"); },
       {},
       {{"debug.log", "noise\n"}}},
      {"file in a new directory",
       [](auto& w) { w.Write("pkg/inner/x.txt", "deep\n"); },
       {"pkg/inner/x.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir w;
    w.Write(".gitignore", "*.log\n");
    w.Write("edit.txt", "before\n");
    w.Write("gone.txt", "soon gone\n");
    w.Write("old.txt", "a file long enough to be seen as renamed\nline two\nline three\n");
    w.Write("sub/kept.txt", "kept\n");
    const auto base = Listing(w.path());
    Snapshot now = NewSnapshot(home_.Join("now-" + c.name), w.path());
    Snapshot earlier = NewSnapshot(home_.Join("earlier-" + c.name), w.path());

    auto before = now.Track();
    auto beforeRef = earlier.Track();
    ASSERT_TRUE(before && beforeRef);
    EXPECT_EQ(*before, *beforeRef);

    c.change(w);
    auto after = now.Track();
    auto afterRef = earlier.Track();
    ASSERT_TRUE(after && afterRef);
    EXPECT_EQ(*after, *afterRef);
    const std::vector<std::string> files = now.Changed(*before, *after);
    EXPECT_EQ(files, earlier.Patch(*beforeRef));
    std::vector<std::string> want;
    for (const auto& f : c.files) want.push_back(w.Join(f));
    EXPECT_EQ(files, want);

    ASSERT_TRUE(now.Revert({{*before, files}}));
    auto wantFiles = base;
    wantFiles.insert(c.left.begin(), c.left.end());
    EXPECT_EQ(Listing(w.path()), wantFiles);
  }
}

TEST_F(SnapshotTest, RepositoryOfAnEarlierBuildIsUpgradedAndItsStatesStillRevert) {
  Write("a.txt", "v1\n");
  Write("sub/b.txt", "b1\n");
  const std::string old = Track();
  // What an earlier build left: only core.autocrlf set, a version 2 index.
  const std::string g = snap_.GitDir();
  for (const char* key : {"index.version", "core.untrackedCache", "core.looseCompression"}) {
    GitOut({"--git-dir", g, "config", "--unset", key});
  }
  const std::vector<std::string> indexes = IndexFiles(g);
  ASSERT_EQ(indexes.size(), 1u);
  GitOut({"--git-dir", g, "--work-tree", work_.path(), "update-index", "--index-version", "2"},
         {"GIT_INDEX_FILE=" + indexes[0]});
  ASSERT_EQ(IndexVersion(indexes[0]), 2u);

  Write("a.txt", "v2\n");
  Write("c.txt", "new\n");
  Snapshot reopened = NewSnapshot(g, work_.path());  // as a new process opens it
  auto now = reopened.Track();
  ASSERT_TRUE(now) << now.error().What();
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "index.version"}), "4");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.untrackedCache"}), "true");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.looseCompression"}), "1");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.autocrlf"}), "false");
  EXPECT_EQ(IndexVersion(indexes[0]), 4u);

  const std::vector<std::string> files = reopened.Changed(old, *now);
  EXPECT_THAT(files, ElementsAre(W("a.txt"), W("c.txt")));
  ASSERT_TRUE(reopened.Revert({{old, files}}));
  EXPECT_EQ(Read("a.txt"), "v1\n");
  EXPECT_FALSE(Exists("c.txt"));
  ASSERT_TRUE(reopened.Restore(*now));
  EXPECT_EQ(Read("a.txt"), "v2\n");
  EXPECT_EQ(Read("c.txt"), "new\n");
}

TEST_F(SnapshotTest, NewRepositoryIsSetUpForManyFiles) {
  Write("a.txt", "x");
  Track();
  const std::string g = snap_.GitDir();
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "index.version"}), "4");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.untrackedCache"}), "true");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.looseCompression"}), "1");
  const std::vector<std::string> indexes = IndexFiles(g);
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(IndexVersion(indexes[0]), 4u);
}

// The project's own repository may be pruned or rewritten: the states must
// hold everything they name.
TEST_F(SnapshotTest, StatesOutliveTheProjectsOwnRepository) {
  Write("a.txt", "committed\n");
  GitOut({"-C", work_.path(), "init", "-q"});
  GitOut({"-C", work_.path(), "add", "."});
  GitOut({"-C", work_.path(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"});
  const std::string h = Track();
  std::filesystem::remove_all(W(".git"));
  Write("a.txt", "edited\n");
  ASSERT_TRUE(snap_.Revert({{h, {W("a.txt")}}}));
  EXPECT_EQ(Read("a.txt"), "committed\n");
  EXPECT_FALSE(platform::Exists(path::Join({snap_.GitDir(), "objects", "info", "alternates"})));
}

// Once a state is recorded, git runs only for what changed: nothing when no
// file did, one add of the changed paths otherwise (which also answers
// whether a new name is ignored), and the tree is made here. Every hash is the one
// git writes for the files.
TEST_F(SnapshotTest, TrackRunsGitOnlyForWhatChanged) {
  testing::TempDir bin;
  const std::string log = bin.Join("log");
  auto real = platform::LookPath("git");
  ASSERT_TRUE(real);
  bin.Write("git", "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec '" + *real + "' \"$@\"\n");
  ASSERT_EQ(::chmod(bin.Join("git").c_str(), 0755), 0);
  const char* oldPath = std::getenv("PATH");
  testing::ScopedEnv path("PATH", (bin.path() + ":" + (oldPath ? oldPath : "")).c_str());
  auto gitRuns = [&] {
    auto text = platform::ReadFile(log);
    (void)platform::Remove(log);
    int n = 0;
    for (const std::string& line : platform::Split(text.value_or(""), "\n")) n += !line.empty();
    return n;
  };
  Snapshot other = NewSnapshot(snap_.GitDir(), work_.path());  // as another process
  auto tracked = [&](Snapshot& s) {
    auto h = s.Track();
    EXPECT_TRUE(h) << h.error().What();
    return h.value_or("");
  };

  // Written with a time well before the index's, so that git never takes
  // the entry as racily clean and refreshes the index on the next add.
  int age = 100;
  auto writeOld = [&](std::string_view rel, std::string_view content) {
    Write(rel, content);
    std::filesystem::last_write_time(
        W(rel), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(age--));
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    Snapshot* by;
    int gitRuns;
  };
  writeOld("a.txt", "one\n");
  writeOld(".gitignore", "*.log\nout/\n");
  tracked(snap_);
  tracked(snap_);  // the first look of the process reads git's settings
  gitRuns();
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, &snap_, 0},
      {"a file changed", [&] { writeOld("a.txt", "two\n"); }, &snap_, 1},
      {"again nothing", [] {}, &snap_, 0},
      {"another record of the same work tree", [&] { writeOld("b.txt", "new\n"); }, &other, 1},
      {"ours after theirs", [] {}, &snap_, 0},
      {"content put back", [&] { writeOld("a.txt", "one\n"); }, &snap_, 1},
      // The status data alone changed, and the file is as new as the index:
      // its content is looked at, and the tree stays.
      {"same content written just now", [&] { Write("a.txt", "one\n"); }, &snap_, 0},
      {"nothing changed, the file still new", [] {}, &snap_, 0},
      {"a new file written just now", [&] { Write("c.txt", "c\n"); }, &snap_, 1},
      {"an ignored file", [&] { Write("d.log", "d\n"); }, &snap_, 1},
      {"the ignored file again", [&] { Write("d.log", "dd\n"); }, &snap_, 0},
      {"an ignored directory", [&] { Write("out/e.o", "e\n"); }, &snap_, 1},
      {"a file in it", [&] { Write("out/f.o", "f\n"); }, &snap_, 0},
      {"a new directory", [&] { Write("src/g.c", "g\n"); }, &snap_, 2},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    st.change();
    const std::string h = tracked(*st.by);
    const int runs = gitRuns();
    if (LocalTimesKept(work_.path())) {
      EXPECT_EQ(runs, st.gitRuns);
    }
    // The tree git itself writes from the work tree as it is now.
    Snapshot fresh = NewSnapshot(home_.Join("fresh"), work_.path());
    EXPECT_EQ(h, tracked(fresh));
    gitRuns();
  }
}

// A fresh private directory is made by one git run (`init`), its settings
// written with the config file; git reads them back as set.
TEST_F(SnapshotTest, AFreshStoreIsMadeWithItsSettingsInOneGitRun) {
  testing::TempDir bin;
  const std::string log = bin.Join("log");
  auto real = platform::LookPath("git");
  ASSERT_TRUE(real);
  bin.Write("git", "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec '" + *real + "' \"$@\"\n");
  ASSERT_EQ(::chmod(bin.Join("git").c_str(), 0755), 0);
  const char* oldPath = std::getenv("PATH");
  {
    testing::ScopedEnv path("PATH", (bin.path() + ":" + (oldPath ? oldPath : "")).c_str());
    ASSERT_TRUE(snap_.Init());
  }
  const std::vector<std::string> runs =
      platform::Split(platform::TrimSpace(platform::ReadFile(log).value_or("")), "\n");
  ASSERT_EQ(runs.size(), 1u) << platform::JoinStrings(runs, "\n");
  EXPECT_THAT(runs[0], HasSubstr("init"));
  // The overrides that keep a configured program from running go with it.
  EXPECT_THAT(runs[0], HasSubstr("core.hookspath=/dev/null"));
  const std::string g = snap_.GitDir();
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "index.version"}), "4");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.untrackedCache"}), "true");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.looseCompression"}), "1");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.autocrlf"}), "false");
  EXPECT_EQ(GitOut({"--git-dir", g, "config", "core.bare"}), "false");
  Write("a.txt", "x");
  const std::string h = Track();
  EXPECT_THAT(TreeFiles(h), ElementsAre("a.txt"));
}

// The user's own ignore file, named from the home directory ("~/"): what
// it ignores is not recorded, and once it changes the next state follows
// it, whether or not the watch vouched for the tree before.
TEST_F(SnapshotTest, TheUsersIgnoreFileIsFollowed) {
  home_.Write(".gitconfig", "[core]\n\texcludesFile = ~/my-ignore\n");
  home_.Write("my-ignore", "*.secret\n");
  Write("a.txt", "a\n");
  Write("b.secret", "b\n");
  const std::string first = Track();
  EXPECT_THAT(TreeFiles(first), ElementsAre("a.txt"));
  EXPECT_EQ(Track(), first);  // the watch's look, now that a state stands
  home_.Write("my-ignore", "*.other\n");
  const std::string second = Track();
  EXPECT_THAT(TreeFiles(second), ElementsAre("a.txt", "b.secret"));
}

// Another program creates and deletes files while states are taken (a
// build, a test run): each state records what exists, never fails for a
// file gone midway, and holds every file written before it. Every other
// state follows a change of the ignore rules, so git walks the whole tree
// there rather than adding the paths the watch names.
TEST_F(SnapshotTest, FilesVanishingWhileAStateIsTakenAreTakenAsDeleted) {
  for (int d = 0; d < 20; ++d) Write(fmt::format("src/d{}/kept.txt", d), "kept\n");
  Track();
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      const std::string f = W(fmt::format("src/d{}/tmp{}.o", i % 20, i % 7));
      if (i % 2 == 0) {
        (void)platform::WriteFileAtomic(f, "object", 0644, platform::DirSync::kNoSync);
      } else {
        (void)::unlink(W(fmt::format("src/d{}/tmp{}.o", (i - 1) % 20, (i - 1) % 7)).c_str());
      }
    }
  });
  std::vector<std::string> failures;
  for (int i = 0; i < 24; ++i) {
    const std::string mine = fmt::format("written{}.txt", i);
    Write(mine, "turn\n");
    if (i % 2 == 0) Write(".gitignore", fmt::format("*.log{}\n", i));
    auto h = snap_.Track();
    if (!h) {
      failures.push_back(h.error().What());
      continue;
    }
    const std::vector<std::string> files = TreeFiles(*h);
    EXPECT_THAT(files, ::testing::Contains(mine)) << i;
  }
  stop = true;
  churn.join();
  EXPECT_THAT(failures, IsEmpty());
}

// Should the walk of the whole tree keep meeting files gone (new names
// each time), the paths git lists as new, changed or deleted are added by
// name instead. What that records is what the whole tree's add would have:
// a tracked file the rules ignore now stays, a deleted one goes, an ignored
// new one is left out. Once an add of the list stops at a vanished file,
// every other listed new file gone by then is left out with it.
TEST_F(SnapshotTest, AddsThatKeepMeetingVanishedFilesGiveWayToTheListedPaths) {
  Write("a.txt", "a\n");
  Write("b.txt", "b\n");
  Write("c.txt", "c\n");
  Write("keep/x.txt", "x\n");
  Write(".gitignore", "*.log\n");
  Track();
  Snapshot twin = NewSnapshot(home_.Join("twin"), work_.path());
  ASSERT_TRUE(twin.Track());

  Write("a.txt", "a2\n");
  Write(".gitignore", "*.log\nb.txt\n");
  Write("b.txt", "b2\n");
  ASSERT_TRUE(platform::Remove(W("c.txt")));
  Write("d1.txt", "d\n");
  Write("d2.txt", "d\n");
  Write("d3.txt", "d\n");
  Write("dir/e.txt", "e\n");
  Write("f.log", "f\n");

  // Every add of the whole tree meets a file gone; the first add of named
  // paths finds two of them deleted by then.
  testing::TempDir bin;
  const std::string log = bin.Join("adds");
  auto real = platform::LookPath("git");
  ASSERT_TRUE(real);
  bin.Write("git",
            "#!/bin/sh\n"
            "for a in \"$@\"; do\n"
            "  [ \"$a\" = add ] || continue\n"
            "  case \"$*\" in *--pathspec-from-file*) ;; *)\n"
            "    echo tree >> '" +
                log +
                "'\n"
                "    echo \"fatal: unable to stat 'tmp$$.o': No such file or directory\" >&2\n"
                "    exit 128 ;;\n"
                "  esac\n"
                "  echo paths >> '" +
                log +
                "'\n"
                "  if [ ! -e '" +
                bin.Join("met") +
                "' ]; then\n"
                "    : > '" +
                bin.Join("met") +
                "'\n"
                "    rm '" +
                W("d2.txt") + "' '" + W("d3.txt") +
                "'\n"
                "    echo \"fatal: unable to stat 'd2.txt': No such file or directory\" >&2\n"
                "    exit 128\n"
                "  fi\n"
                "done\n"
                "exec '" +
                *real + "' \"$@\"\n");
  ASSERT_EQ(::chmod(bin.Join("git").c_str(), 0755), 0);
  std::string h;
  {
    const char* oldPath = std::getenv("PATH");
    testing::ScopedEnv path("PATH", (bin.path() + ":" + (oldPath ? oldPath : "")).c_str());
    h = Track();
  }
  EXPECT_THAT(platform::Split(platform::TrimSpace(platform::ReadFile(log).value_or("")), "\n"),
              ElementsAre("tree", "tree", "paths", "paths"));
  EXPECT_THAT(TreeFiles(h),
              ElementsAre(".gitignore", "a.txt", "b.txt", "d1.txt", "dir/e.txt", "keep/x.txt"));
  // The same tree as the whole tree's add writes.
  auto theirs = twin.Track();
  ASSERT_TRUE(theirs) << theirs.error().What();
  EXPECT_EQ(h, *theirs);
  auto blob = platform::RunProcess(
      Context::Background(),
      {.argv = {"git", "--git-dir", snap_.GitDir(), "cat-file", "blob", h + ":b.txt"}});
  ASSERT_TRUE(blob && !blob->exit_error);
  EXPECT_EQ(blob->out, "b2\n");
}

TEST_F(SnapshotTest, CancelledTrackStopsGitAndLeavesTheIndexUsable) {
  Write("a.txt", "one\n");
  const std::string first = Track();
  Write("b.txt", "new\n");  // so that git has something to add
  testing_git::HangingAdd git;
  git.Install();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    if (git.WaitForAdd()) cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto h = snap_.Track(ctx);
  canceller.join();
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().What(), HasSubstr("git add failed"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));

  git.Remove();
  Write("a.txt", "two\n");
  const std::string second = Track();
  EXPECT_NE(second, first);
  EXPECT_THAT(snap_.Changed(first, second), ElementsAre(W("a.txt"), W("b.txt")));
}

// What a private directory holds: objects in packs, and loose ones.
struct StoreFiles {
  int packs = 0;
  int loose = 0;
};
StoreFiles CountObjects(const std::string& gitDir) {
  StoreFiles n;
  const std::filesystem::path objects = path::Join({gitDir, "objects"});
  for (const auto& e : std::filesystem::recursive_directory_iterator(objects)) {
    if (!e.is_regular_file()) continue;
    const std::string parent = e.path().parent_path().filename().string();
    if (e.path().extension() == ".pack") ++n.packs;
    if (parent.size() == 2) ++n.loose;
  }
  return n;
}

// The tree git's own add and write-tree give for `work`, with a fresh
// repository at `gitDir`; its index is `gitDir`-index.
std::string PlainTree(const std::string& gitDir, const std::string& work) {
  GitOut({"init", "-q", "--bare", gitDir});
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + gitDir + "-index"};
  GitOut({"--git-dir", gitDir, "--work-tree", work, "add", "."}, env);
  return GitOut({"--git-dir", gitDir, "--work-tree", work, "write-tree"}, env);
}

// The first state of a work tree is written without `git add .` where the
// result is certain to be the same; everywhere else git does it. Either way
// the tree is the one `git add . && git write-tree` gives, and the index
// holds what git's own add records, so that the next add finds every file
// clean.
TEST_F(SnapshotTest, FirstStateIsTheTreeGitAddWrites) {
  struct Case {
    std::string name;
    std::function<void(const testing::TempDir&)> make;
    bool packed;  // its blobs written without git's add
    std::string userAttributes = {};  // a core.attributesFile with this text
    bool refused = false;  // git's add leaves a name out, and so does the state
    std::string globalAttributes = {};  // the user's attributes file, where git looks unasked
  };
  auto link = [](const testing::TempDir& w, const char* target, const char* name) {
    std::filesystem::create_symlink(target, w.Join(name));
  };
  const std::vector<Case> cases = {
      {"nested directories in git's order",
       [](auto& w) {
         for (const char* f : {"a-b", "a/b", "a/b/c", "a.b", "a0", "a/b-c", "z/y/x/w.txt"}) {
           w.Write(f == std::string("a/b") ? "a/b/inner" : f, f);
         }
       },
       true},
      {"executable and empty files",
       [](auto& w) {
         w.Write("run.sh", "#!/bin/sh\necho hi\n");
         ASSERT_EQ(::chmod(w.Join("run.sh").c_str(), 0755), 0);
         w.Write("empty", "");
         w.Write("sub/also-empty", "");
       },
       true},
      {"symbolic links, one dangling",
       [&](auto& w) {
         w.Write("target.txt", "pointed at\n");
         link(w, "target.txt", "link");
         link(w, "no/such/file", "dangling");
         link(w, "sub", "dirlink");
         w.Write("sub/f", "f\n");
       },
       true},
      {"spaces and non-ASCII names",
       [](auto& w) {
         w.Write("with space.txt", "s\n");
         w.Write(
             "dir with space/\xc3\xbc"
             "ber.txt",
             "u\n");
         w.Write("\xe6\x97\xa5\xe6\x9c\xac/\"quoted\"\tname", "q\n");
       },
       true},
      {"ignore rules with a negation",
       [](auto& w) {
         w.Write(".gitignore", "*.log\n!keep.log\nbuild/\n");
         w.Write("drop.log", "x\n");
         w.Write("keep.log", "y\n");
         w.Write("build/out.o", "o\n");
         w.Write("src/.gitignore", "*.tmp\n");
         w.Write("src/a.tmp", "t\n");
         w.Write("src/a.c", "c\n");
       },
       true},
      {"many files, many the same",
       [](auto& w) {
         for (int i = 0; i < 700; ++i) {
           w.Write(fmt::format("d{}/f{}.txt", i % 13, i), fmt::format("content {}\n", i % 50));
         }
       },
       true},
      {"large files among small ones",
       [](auto& w) {
         // Incompressible content, so that each packed entry is larger than
         // the pack's write buffer and is written on its own.
         std::string data(size_t{3} << 20, '\0');
         uint64_t x = 88172645463325252ull;
         for (size_t i = 0; i + 8 <= data.size(); i += 8) {
           x ^= x << 13;
           x ^= x >> 7;
           x ^= x << 17;
           std::memcpy(&data[i], &x, 8);
         }
         for (int i = 0; i < 3; ++i) {
           data[0] = static_cast<char>(i);
           w.Write(fmt::format("big{}.bin", i), data);
         }
         for (int i = 0; i < 200; ++i) w.Write(fmt::format("s/{}.txt", i), fmt::format("{}\n", i));
       },
       true},
      {"empty work tree", [](auto&) {}, true},
      {"nested repository",
       [](auto& w) {
         w.Write("top.txt", "t\n");
         w.Write("inner/file.txt", "i\n");
         GitOut({"-C", w.Join("inner"), "init", "-q"});
         GitOut({"-C", w.Join("inner"), "add", "."});
         GitOut({"-C", w.Join("inner"), "-c", "user.name=t", "-c", "user.email=t@t", "commit",
                 "-qm", "one"});
       },
       false},
      {"attributes that change content",
       [](auto& w) {
         w.Write("sub/.gitattributes", "*.txt text eol=crlf ident\n");
         w.Write("sub/a.txt", "$Id$\r\nline\r\n");
         w.Write("b.txt", "plain\n");
       },
       false},
      {"attributes from the user's settings",
       [](auto& w) { w.Write("a.txt", "$Id: kept by the blob $\nline\n"); }, false,
       "*.txt ident\n"},
      // git reads attributes files whether or not they are ignored (".*"
      // is a common rule), at any depth.
      {"an ignored attributes file",
       [](auto& w) {
         w.Write(".gitignore", ".*\n!.gitignore\n");
         w.Write(".gitattributes", "*.txt text\n");
         w.Write("a.txt", "crlf\r\nline\r\n");
       },
       false},
      {"an ignored attributes file deep down",
       [](auto& w) {
         w.Write("src/lib/.gitignore", ".gitattributes\n");
         w.Write("src/lib/.gitattributes", "*.c ident\n");
         w.Write("src/lib/a.c", "$Id: kept by the blob $\n");
         w.Write("b.c", "$Id: no attributes here $\n");
       },
       false},
      {"attributes in the user's own file",
       [&](auto& w) { w.Write("a.txt", "$Id: kept by the blob $\n"); }, false, "", false,
       "*.txt ident\n"},
      // Names git refuses to record are left out.
      {"a directory named .GIT", [](auto& w) { w.Write(".GIT/f", "x\n"); }, false, "", true},
      {"a directory named .Git", [](auto& w) { w.Write(".Git/f", "x\n"); }, false, "", true},
      {"a file named git~1 deep down", [](auto& w) { w.Write("a/b/GIT~1", "x\n"); }, false, "",
       true},
      {"a link named .gitmodules",
       [&](auto& w) {
         w.Write("d/target", "x\n");
         link(w, "target", "d/.gitmodules");
       },
       false, "", true},
      // Names near those that git records.
      {"names that only look like git's",
       [&](auto& w) {
         for (const char* f : {".github/workflows/ci.yml", ".gitkeep", ".git-blame-ignore-revs",
                               "notes~", ".gitmodules"}) {
           w.Write(f, "x\n");
         }
       },
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testing::TempDir w;
    c.make(w);
    std::optional<testing::ScopedEnv> count, key, value, xdg;
    struct Global {
      std::string file;
      ~Global() {
        if (!file.empty()) (void)platform::Remove(file);
      }
    } global;
    if (!c.globalAttributes.empty()) {
      xdg.emplace("XDG_CONFIG_HOME", nullptr);
      global.file = home_.Join(".config/git/attributes");
      home_.Write(".config/git/attributes", c.globalAttributes);
    }
    if (!c.userAttributes.empty()) {
      home_.Write("attributes", c.userAttributes);
      count.emplace("GIT_CONFIG_COUNT", "1");
      key.emplace("GIT_CONFIG_KEY_0", "core.attributesFile");
      value.emplace("GIT_CONFIG_VALUE_0", home_.Join("attributes").c_str());
    }
    Snapshot snap = NewSnapshot(home_.Join(fmt::format("store{}", i)), w.path());
    std::vector<std::string> skipped;
    auto h = snap.Track(Context::Background(), skipped);
    const std::string ref = home_.Join(fmt::format("ref{}", i));
    ASSERT_TRUE(h) << h.error().What();
    if (c.refused) {
      // git leaves the name out and records the rest; so does the state,
      // which says which name it left out.
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_THAT(skipped[0], ::testing::StartsWith(w.path() + "/"));
      GitOut({"init", "-q", "--bare", ref});
      const std::vector<std::string> refEnv = {"GIT_INDEX_FILE=" + ref + "-index"};
      auto add = platform::RunProcess(
          Context::Background(), {.argv = {"git", "--git-dir", ref, "--work-tree", w.path(), "add",
                                           "--ignore-errors", "."},
                                  .env = refEnv});
      ASSERT_TRUE(add && add->exit_code == 1);
      EXPECT_EQ(*h, GitOut({"--git-dir", ref, "--work-tree", w.path(), "write-tree"}, refEnv));
      EXPECT_EQ(CountObjects(snap.GitDir()).packs, 0);
      continue;
    }
    EXPECT_THAT(skipped, IsEmpty());
    EXPECT_EQ(*h, PlainTree(ref, w.path()));
    const std::vector<std::string> env = {"GIT_INDEX_FILE=" + ref + "-index"};

    const StoreFiles objects = CountObjects(snap.GitDir());
    EXPECT_EQ(objects.packs > 0, c.packed);
    const std::vector<std::string> indexes = IndexFiles(snap.GitDir());
    ASSERT_EQ(indexes.size(), 1u);
    EXPECT_EQ(IndexVersion(indexes[0]), 4u);
    const std::vector<std::string> ours = {"GIT_INDEX_FILE=" + indexes[0]};
    const std::vector<std::string> g = {"--git-dir", snap.GitDir(), "--work-tree", w.path()};
    auto git = [&](std::vector<std::string> args, const std::vector<std::string>& e) {
      args.insert(args.begin(), g.begin(), g.end());
      return GitOut(args, e);
    };
    // The same entries with the same file status data as git records.
    auto refG = std::vector<std::string>{"--git-dir", ref, "--work-tree", w.path()};
    std::vector<std::string> refArgs = refG;
    refArgs.insert(refArgs.end(), {"ls-files", "-s", "--debug"});
    EXPECT_EQ(git({"ls-files", "-s", "--debug"}, ours), GitOut(refArgs, env));
    git({"diff-files", "--quiet"}, ours);  // fails the test when any file looks changed
    git({"fsck", "--no-progress", "--no-dangling"}, ours);
    // A following add keeps every entry (files written within the second
    // the index was are hashed again, as after git's own add).
    const std::string entries = git({"ls-files", "-s"}, ours);
    EXPECT_EQ(snap.Track().value_or(""), *h);
    EXPECT_EQ(git({"ls-files", "-s"}, ours), entries);
  }
}

// Processes whose working directory is `dir` (a git run left behind).
std::vector<std::string> ProcessesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rec;
    const auto cwd = std::filesystem::read_symlink(e.path() / "cwd", rec);
    if (!rec && cwd == dir) out.push_back(pid);
  }
  return out;
}

// git opens a rule file named by the work tree and waits on a FIFO there
// for a writer, forever. The states take such a FIFO as no rule file at
// all, as git takes one it cannot read: each is the tree git makes of the
// work tree without it, in the first state (nobody knew of the FIFO) and
// in later ones (made while the watch looks on).
TEST_F(SnapshotTest, FifosAtRuleFileNamesAreNoRuleFiles) {
  // When: 0 there from the start, 1 made after the first state, 2 made
  // after the first state while the watch cannot vouch for the work tree
  // (a recorded attributes file), so that git looks at everything.
  int n = 0;
  for (const std::string fifo : {".gitignore", ".gitattributes", "sub/.gitignore"}) {
    for (const int when : {0, 1, 2}) {
      SCOPED_TRACE(fifo + (when == 0 ? ", there from the start" : ", made after the first state") +
                   (when == 2 ? ", the watch unsure" : ""));
      const bool later = when > 0;
      testing::TempDir w;
      w.Write("a.txt", "one\n");
      w.Write("sub/b.log", "two\n");
      if (when == 2) w.Write("sub/.gitattributes", "*.log -diff\n");
      Snapshot snap = NewSnapshot(home_.Join(fmt::format("store{}", n++)), w.path());
      auto make = [&] { ASSERT_EQ(::mkfifo(w.Join(fifo).c_str(), 0644), 0) << fifo; };
      // The tree of the work tree as it is without the FIFO.
      int refs = 0;
      auto withoutFifo = [&] {
        (void)platform::Remove(w.Join(fifo));
        const std::string tree = PlainTree(home_.Join(fmt::format("ref{}", refs++)), w.path());
        make();
        return tree;
      };
      if (!later) make();
      auto timed = [&](std::vector<std::string>& skipped) {
        const auto start = std::chrono::steady_clock::now();
        auto h = snap.Track(Context::Background(), skipped);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_THAT(ProcessesIn(w.path()), IsEmpty());
        return h;
      };
      std::vector<std::string> skipped;
      auto first = timed(skipped);
      ASSERT_TRUE(first) << first.error().What();
      if (later) {
        make();
      } else {
        EXPECT_EQ(*first, withoutFifo());
      }
      // A later state, with a change for git to add.
      w.Write("a.txt", "one more\n");
      w.Write("sub/c.txt", "three\n");
      auto second = timed(skipped);
      ASSERT_TRUE(second) << second.error().What();
      EXPECT_THAT(skipped, IsEmpty());
      EXPECT_EQ(*second, withoutFifo());
      EXPECT_THAT(snap.Changed(*first, *second),
                  ::testing::IsSupersetOf({w.Join("a.txt"), w.Join("sub/c.txt")}));
    }
  }
}

// A git run that outlives its time limit is killed with everything it
// started, and the state fails; the next one is had as usual.
TEST_F(SnapshotTest, AGitRunPastItsTimeLimitIsKilled) {
  Write("a.txt", "one\n");
  const std::string first = Track();
  Write("b.txt", "new\n");
  testing_git::HangingAdd git;
  git.Install();
  Snapshot limited(snap_.GitDir(), snap_.WorkDir(), std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  auto h = limited.Track();
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().What(), HasSubstr("its time limit"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_THAT(ProcessesIn(work_.path()), IsEmpty());
  git.Remove();
  EXPECT_THAT(snap_.Changed(first, Track()), ElementsAre(W("b.txt")));
}

// A device at the name of a rule file is never handed to git (opening one
// can act by itself): no state is had while it is there.
TEST_F(SnapshotTest, ADeviceAtARuleFilesNameStopsTheStatesUntilItGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device needs root";
  Write("a.txt", "one\n");
  ASSERT_EQ(::mknod(W(".gitignore").c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0);
  auto h = snap_.Track();
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().What(), HasSubstr(".gitignore is a device"));
  ASSERT_TRUE(platform::Remove(W(".gitignore")));
  EXPECT_THAT(TreeFiles(Track()), ElementsAre("a.txt"));
}

TEST_F(SnapshotTest, StatesOfAFirstStateWrittenWithoutAddRevertAndRestore) {
  Write("keep.txt", "kept\n");
  Write("edit.txt", "before\n");
  Write("sub/gone.txt", "soon gone\n");
  const std::string first = Track();
  ASSERT_GT(CountObjects(snap_.GitDir()).packs, 0);
  Write("edit.txt", "after\n");
  Write("new/made.txt", "made\n");
  ASSERT_TRUE(platform::Remove(W("sub/gone.txt")));
  const std::string second = Track();
  EXPECT_EQ(second, PlainTree(home_.Join("plain"), work_.path()));
  const std::vector<std::string> files = snap_.Changed(first, second);
  EXPECT_THAT(files, ElementsAre(W("edit.txt"), W("new/made.txt"), W("sub/gone.txt")));
  ASSERT_TRUE(snap_.Revert({{first, files}}));
  EXPECT_EQ(Read("edit.txt"), "before\n");
  EXPECT_EQ(Read("sub/gone.txt"), "soon gone\n");
  EXPECT_FALSE(Exists("new/made.txt"));
  ASSERT_TRUE(snap_.Restore(second));
  EXPECT_EQ(Read("edit.txt"), "after\n");
  EXPECT_EQ(Read("new/made.txt"), "made\n");
  EXPECT_EQ(Read("keep.txt"), "kept\n");
}

TEST(UnquoteGitPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain.txt", "plain.txt"},
           {"\"we\\\"ird.txt\"", "we\"ird.txt"},
           {"\"tab\\there\"", "tab\there"},
           {"\"back\\\\slash\"", "back\\slash"},
           {"\"\\303\\274ber\"",
            "\xc3\xbc"
            "ber"},
           {"\"\xc3\xbc"
            "ber \\\"x\\\"\"",
            "\xc3\xbc"
            "ber \"x\""},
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
}  // namespace nimbo::snapshot
