#include "internal/snapshot/watch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/testing/test_server.h"
#include "internal/snapshot/snapshot.h"

namespace nimbo::snapshot {
namespace {

namespace fs = std::filesystem;
namespace path = platform::path;

std::string Git(const std::vector<std::string>& args, const std::string& dir,
                const std::string& index = "") {
  platform::Command cmd{.argv = {"git"}, .dir = dir};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  if (!index.empty()) cmd.env = {"GIT_INDEX_FILE=" + index};
  auto r = platform::RunProcess(Context::Background(), cmd);
  EXPECT_TRUE(r && !r->exit_error)
      << fmt::format("git {}: {}", fmt::join(args, " "), r ? r->err : r.error().What());
  return r ? r->out : "";
}

class WatchTest : public ::testing::Test {
 protected:
  WatchTest()
      : homeEnv_("HOME", home_.path().c_str()),
        gitDir_(path::Join({home_.path(), "snapshot"})),
        snap_(NewSnapshot(gitDir_, work_.path())) {}

  std::string W(std::string_view rel) const { return work_.Join(rel); }
  void Write(std::string_view rel, std::string_view content) { work_.Write(rel, content); }

  std::string Track() {
    auto h = snap_.Track();
    EXPECT_TRUE(h) << h.error().What();
    return h.value_or("");
  }

  // What `git add . && git write-tree` makes of the work tree now, in an
  // index of its own.
  std::string GitTree() {
    const std::string index = home_.Join("reference-index");
    (void)platform::Remove(index);
    Git({"--git-dir", gitDir_, "--work-tree", work_.path(), "add", "."}, work_.path(), index);
    return std::string(platform::TrimSpace(Git(
        {"--git-dir", gitDir_, "--work-tree", work_.path(), "write-tree"}, work_.path(), index)));
  }

  // The snapshot's index of this work tree: the one index file there.
  std::string IndexFile() const {
    for (const auto& e : fs::directory_iterator(gitDir_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("index-") && name.find('.') == std::string::npos) return e.path();
    }
    return "";
  }

  // The paths git's own tree comparison names, as Changed reports them.
  std::vector<std::string> GitChanged(const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    for (std::string_view name : platform::Split(Git({"--git-dir", gitDir_, "diff-tree", "-r", "-z",
                                                      "--name-only", "--no-renames", from, to},
                                                     work_.path()),
                                                 std::string_view("\0", 1))) {
      if (!name.empty()) out.push_back(path::Join({work_.path(), std::string(name)}));
    }
    return out;
  }

  testing::TempDir home_;
  testing::TempDir work_;
  testing::ScopedEnv homeEnv_;
  std::string gitDir_;
  Snapshot snap_;
};

enum class Seen { kNothing, kPaths, kEverything };

// Changes to a work tree one after another, each recorded the way the turn
// loop records it: the state must be the tree git writes, the paths between
// two states the ones git compares, and the way it was found the cheapest
// sound one. The tree is left alone for a while first, so that unchanged
// directories and files are trusted from their times.
TEST_F(WatchTest, EveryChangeIsRecordedAsGitAddRecordsIt) {
  // Elsewhere git looks at everything each time, which the rows check too.
  const bool watched = LocalTimesKept(work_.path());
  Write("a.txt", "one\n");
  Write("src/b.c", "int b;\n");
  Write("src/deep/c.h", "#pragma once\n");
  Write("tool.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(W("tool.sh").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.txt", W("link").c_str()), 0);
  Write(".gitignore", "*.log\nbuild/\n");
  Write("build/out.o", "obj");
  Write("notes.log", "log");
  fs::create_directories(W("empty"));
  Write("onlyignored/x.log", "log");
  std::string last = Track();
  // The first look of the process reads git's settings and lists every
  // directory; the new ignored files it finds are put to an add, which
  // refuses them and so says they are ignored. Then nothing is left to do.
  const WatchCounts first = WatchCountsNow();
  EXPECT_EQ(Track(), last);
  EXPECT_EQ(Track(), last);
  if (watched) {
    EXPECT_EQ(WatchCountsNow().unchanged, first.unchanged + 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  struct Row {
    std::string what;
    std::function<void()> change;
    Seen seen;
  };
  const std::vector<Row> rows = {
      {"nothing", [] {}, Seen::kNothing},
      {"a file grows", [&] { Write("src/b.c", "int b;\nint c;\n"); }, Seen::kPaths},
      // The same size within the second the index was written: only the
      // content tells.
      {"same size, new content", [&] { Write("a.txt", "two\n"); }, Seen::kPaths},
      {"only touched", [&] { fs::last_write_time(W("tool.sh"), fs::file_time_type::clock::now()); },
       Seen::kNothing},
      {"executable bit dropped", [&] { ASSERT_EQ(::chmod(W("tool.sh").c_str(), 0644), 0); },
       Seen::kPaths},
      {"deleted", [&] { fs::remove(W("src/deep/c.h")); }, Seen::kPaths},
      {"new file", [&] { Write("src/new.c", "new\n"); }, Seen::kPaths},
      // A new file's ignore rules are asked by the add that would take it.
      {"new ignored file", [&] { Write("src/x.log", "log"); }, Seen::kPaths},
      {"the ignored file rewritten", [&] { Write("src/x.log", "log2"); }, Seen::kNothing},
      // Too many to hand to an add: asked of the rules first, all of them.
      {"many new ignored files",
       [&] {
         for (int i = 0; i < 250; ++i) Write(fmt::format("src/many{}.log", i), "log");
       },
       Seen::kNothing},
      {"file in an empty untracked directory", [&] { Write("empty/f.txt", "f"); }, Seen::kPaths},
      {"file beside ignored ones", [&] { Write("onlyignored/keep.txt", "k"); }, Seen::kPaths},
      {"file in an ignored directory", [&] { Write("build/new.c", "n"); }, Seen::kNothing},
      {"new directories", [&] { Write("newdir/sub/n.txt", "n"); }, Seen::kPaths},
      {"renamed", [&] { fs::rename(W("src/b.c"), W("src/b2.c")); }, Seen::kPaths},
      {"link retargeted",
       [&] {
         fs::remove(W("link"));
         ASSERT_EQ(::symlink("src/new.c", W("link").c_str()), 0);
       },
       Seen::kPaths},
      {"created and removed between states",
       [&] {
         Write("tmp.txt", "t");
         fs::remove(W("tmp.txt"));
       },
       Seen::kNothing},
      {"another process added a change",
       [&] {
         Write("a.txt", "three\n");
         Git({"--git-dir", gitDir_, "--work-tree", work_.path(), "add", "."}, work_.path(),
             IndexFile());
       },
       Seen::kEverything},
      // As a new process finds it: the index on disk and its tree note.
      {"the index recorded elsewhere",
       [&] { WatchFor(gitDir_, work_.path(), IndexFile())->Forget(); }, Seen::kNothing},
      {"the index recorded elsewhere, then a change",
       [&] {
         WatchFor(gitDir_, work_.path(), IndexFile())->Forget();
         Write("src/new.c", "newer\n");
       },
       Seen::kPaths},
      {"ignore file changed", [&] { Write(".gitignore", "build/\n"); }, Seen::kEverything},
      // The rules are read again, and what they answered is asked again.
      {"a new file the new exclude file ignores",
       [&] {
         Write("x.tmp", "t");
         ASSERT_TRUE(
             platform::WriteFileAtomic(path::Join({gitDir_, "info", "exclude"}), "*.tmp\n"));
       },
       Seen::kPaths},
      {"the exclude file emptied",
       [&] {
         ASSERT_TRUE(platform::WriteFileAtomic(path::Join({gitDir_, "info", "exclude"}), ""));
       },
       Seen::kPaths},
      {"file became a directory",
       [&] {
         fs::remove(W("a.txt"));
         Write("a.txt/inner", "i");
       },
       Seen::kEverything},
      {"directory became a link",
       [&] {
         fs::rename(W("src"), W("src2"));
         ASSERT_EQ(::symlink("src2", W("src").c_str()), 0);
       },
       Seen::kEverything},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    const WatchCounts before = WatchCountsNow();
    const std::string h = Track();
    const WatchCounts after = WatchCountsNow();
    EXPECT_EQ(h, GitTree());
    EXPECT_EQ(snap_.Changed(last, h), GitChanged(last, h));
    const Seen seen = after.unchanged > before.unchanged ? Seen::kNothing
                      : after.addPaths > before.addPaths ? Seen::kPaths
                                                         : Seen::kEverything;
    EXPECT_EQ(seen, watched ? row.seen : Seen::kEverything);
    // Recorded again at once, nothing has changed.
    const WatchCounts again = WatchCountsNow();
    EXPECT_EQ(Track(), h);
    if (watched) {
      EXPECT_EQ(WatchCountsNow().unchanged, again.unchanged + 1);
    }
    last = h;
  }
}

// Settings git is given by the environment, and configuration files that
// take in others, are read as git reads them: the watch still vouches, and
// a change to an included file is a change of the settings.
TEST_F(WatchTest, SettingsFromTheEnvironmentAndIncludesStillLetTheWatchVouch) {
  if (!LocalTimesKept(work_.path())) GTEST_SKIP() << "directory times not kept here";
  home_.Write("global", "[include]\n\tpath = more\n");
  home_.Write("more", "[core]\n\texcludesFile = " + home_.Join("ignore") + "\n");
  home_.Write("ignore", "*.tmp\n");
  testing::ScopedEnv global("GIT_CONFIG_GLOBAL", home_.Join("global").c_str());
  testing::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
  testing::ScopedEnv count("GIT_CONFIG_COUNT", "1");
  testing::ScopedEnv key("GIT_CONFIG_KEY_0", "user.name");
  testing::ScopedEnv value("GIT_CONFIG_VALUE_0", "someone");
  // Files changed a moment ago are read again at the next look, as a later
  // change could keep their times.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Write("a.txt", "one\n");
  Write("src/b.c", "int b;\n");
  Write("x.tmp", "t");
  std::string last = Track();
  EXPECT_EQ(last, GitTree());
  EXPECT_EQ(Track(), last);  // learns that x.tmp is ignored
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  struct Row {
    std::string what;
    std::function<void()> change;
    Seen seen;
  };
  const std::vector<Row> rows = {
      {"nothing", [] {}, Seen::kNothing},
      {"a file changed", [&] { Write("src/b.c", "int b;\nint c;\n"); }, Seen::kPaths},
      {"the included file no longer names the ignore file",
       [&] { home_.Write("more", "[core]\n\tbare = false\n"); }, Seen::kPaths},
      {"nothing again", [] {}, Seen::kNothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    const WatchCounts before = WatchCountsNow();
    const std::string h = Track();
    const WatchCounts after = WatchCountsNow();
    EXPECT_EQ(h, GitTree());
    const Seen seen = after.unchanged > before.unchanged ? Seen::kNothing
                      : after.addPaths > before.addPaths ? Seen::kPaths
                                                         : Seen::kEverything;
    EXPECT_EQ(seen, row.seen);
    last = h;
  }
}

// Within one process the kernel tells which directories changed, and only
// their entries are looked at. What it does not tell (a file written
// through a name outside the work tree, a directory swapped for another)
// is still recorded as git records it.
TEST_F(WatchTest, WhatTheKernelToldAndWhatItCannotTellAreBothRecorded) {
  if (!LocalTimesKept(work_.path())) GTEST_SKIP() << "directory times not kept here";
  Write("a.txt", "one\n");
  Write("src/linked.txt", "first\n");
  Write("src/deep/c.h", "#pragma once\n");
  Write("other/o.txt", "o\n");
  ASSERT_EQ(::link(W("src/linked.txt").c_str(), home_.Join("outside").c_str()), 0);
  std::string last = Track();
  EXPECT_EQ(Track(), last);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  struct Row {
    std::string what;
    std::function<void()> change;
  };
  const std::vector<Row> rows = {
      {"nothing", [] {}},
      {"nothing again", [] {}},
      {"a file written", [&] { Write("src/deep/c.h", "#pragma twice\n"); }},
      {"written through a name outside the tree",
       [&] {
         // In place, as an editor that keeps the inode writes.
         std::FILE* f = std::fopen(home_.Join("outside").c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fputs("second\n", f);
         std::fclose(f);
       }},
      {"a directory swapped for another",
       [&] {
         fs::rename(W("src"), W("src-old"));
         Write("src/deep/c.h", "#pragma swapped\n");
       }},
      {"a file in the new directory", [&] { Write("src/deep/d.h", "d\n"); }},
      {"a directory removed", [&] { fs::remove_all(W("other")); }},
      {"nothing at the end", [] {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    const std::string h = Track();
    EXPECT_EQ(h, GitTree());
    EXPECT_EQ(snap_.Changed(last, h), GitChanged(last, h));
    last = h;
  }
  // Quiet checks look only where the kernel said: no git, no full look.
  const WatchCounts before = WatchCountsNow();
  EXPECT_EQ(Track(), last);
  EXPECT_EQ(Track(), last);
  const WatchCounts after = WatchCountsNow();
  EXPECT_EQ(after.unchanged, before.unchanged + 2);
  EXPECT_EQ(after.notified, before.notified + 2);
}

TEST(ParseIndexTest, RefusesWhatIsNotAWholeVersionFourIndex) {
  testing::TempDir dir;
  dir.Write("f.txt", "x");
  dir.Write("d/g.txt", "y");
  Git({"init", "-q"}, dir.path());
  Git({"-c", "index.version=4", "add", "."}, dir.path());
  Git({"update-index", "--index-version", "4"}, dir.path());
  const std::string good = *platform::ReadFile(dir.Join(".git/index"));
  auto parsed = ParseIndex(good);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->entries.size(), 2u);
  EXPECT_EQ(parsed->entries[0].name, "d/g.txt");
  EXPECT_EQ(parsed->entries[1].name, "f.txt");
  EXPECT_TRUE(parsed->plain);
  EXPECT_FALSE(parsed->digest.empty());

  std::string v2 = good;
  v2[7] = 2;
  std::string many = good;
  many[11] = 100;  // more entries than the file holds
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"not an index", "DIRX" + good.substr(4)},
      {"version 2", v2},
      {"cut short", good.substr(0, good.size() / 2)},
      {"more entries than bytes", many},
  };
  for (const auto& [what, data] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ParseIndex(data));
  }
  // An entry marked unchanged by hand: git itself would not look at it.
  Git({"update-index", "--assume-unchanged", "f.txt"}, dir.path());
  parsed = ParseIndex(*platform::ReadFile(dir.Join(".git/index")));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->plain);
}

// An index larger than the window LoadIndex reads at a time, with names
// long enough to cross the window's edges: read from the file it must come
// out as parsed from the bytes whole, and a file cut short must fail.
TEST(ParseIndexTest, LoadedInWindowsAsParsedWhole) {
  testing::TempDir dir;
  Git({"init", "-q"}, dir.path());
  std::string info;
  for (int i = 0; i < 8000; ++i) {
    info += fmt::format("100644 {:040x}\tdir{:03}/{}-{:05}.txt", i + 1, i / 50,
                        std::string(static_cast<size_t>(i % 300), 'n'), i);
    info.push_back('\0');
  }
  platform::Command cmd{.argv = {"git", "update-index", "-z", "--index-info"}, .dir = dir.path()};
  cmd.stdin_data = info;
  auto added = platform::RunProcess(Context::Background(), cmd);
  ASSERT_TRUE(added && !added->exit_error) << (added ? added->err : added.error().What());
  Git({"update-index", "--index-version", "4"}, dir.path());
  const std::string file = dir.Join(".git/index");
  const std::string bytes = *platform::ReadFile(file);
  ASSERT_GT(bytes.size(), 2u * 256 * 1024);
  auto whole = ParseIndex(bytes);
  auto loaded = LoadIndex(file);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->index.entries.size(), 8000u);
  ASSERT_EQ(loaded->index.entries.size(), whole->entries.size());
  for (size_t i = 0; i < whole->entries.size(); ++i) {
    const IndexEntry& a = whole->entries[i];
    const IndexEntry& b = loaded->index.entries[i];
    ASSERT_EQ(a.name, b.name) << i;
    ASSERT_EQ(a.object, b.object) << i;
    ASSERT_EQ(a.mode, b.mode) << i;
    ASSERT_EQ(a.size, b.size) << i;
  }
  EXPECT_EQ(loaded->index.digest, whole->digest);
  EXPECT_EQ(loaded->index.plain, whole->plain);
  EXPECT_TRUE(loaded->stamp.exists);

  ASSERT_TRUE(platform::WriteFileAtomic(file, bytes.substr(0, bytes.size() - 300 * 1024), 0644,
                                        platform::DirSync::kNoSync));
  EXPECT_FALSE(LoadIndex(file));
  EXPECT_FALSE(LoadIndex(dir.Join(".git/missing")));
}

}  // namespace
}  // namespace nimbo::snapshot
