/*
 * Tests the platform file layer: reading, atomic and in-place writing, writes relative to an open
 * directory, judged access that shows a callback the real path first, directory creation, listing
 * and removal, time settling and error texts. Each FileTest case runs in a fresh temporary
 * directory that SetUp makes and TearDown removes, and P joins a relative name onto it. Results
 * are checked against exact error strings of the form "verb path: errno text", against permission
 * bits via Perm and against sorted listings via Names. Some tests change process-wide state
 * (umask, RLIMIT_FSIZE, the SIGXFSZ handler, HOME) and put it back before they check anything.
 */
#include "internal/platform/file.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/path.h"
#include "internal/platform/testing/faulty_syncer.h"

namespace nimbo::platform {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp, and gtest then skips the test body, so no test runs without
    // dir_.
    auto d = MakeTempDir("nimbo-file-test-");
    ASSERT_TRUE(d) << d.error().What();
    dir_ = *d;
  }
  // Removes the whole tree, including the links, FIFOs and subdirectories the tests leave behind.
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_)); }

  std::string P(std::string_view rel) const { return path::Join({dir_, rel}); }

  // On a ReadDir failure this records a non-fatal failure and returns an empty list, so a caller
  // comparing listings fails instead of dereferencing an error.
  std::vector<std::string> Names(const std::string& d) const {
    std::vector<std::string> names;
    auto entries = ReadDir(d);
    EXPECT_TRUE(entries) << entries.error().What();
    if (entries) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  mode_t Perm(const std::string& p) const {
    auto st = Stat(p);
    EXPECT_TRUE(st) << st.error().What();
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits. A failed Stat gives 0, which no expected mode equals.
    return st ? (st->mode & 07777) : 0;
  }

  std::string dir_;
};

// Restores the process umask when the scope ends.
struct ScopedUmask {
  // umask returns the previous mask, which the destructor reinstates. For example,
  // ScopedUmask(077) under a mask of 022 saves 022 and restores it at scope end.
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

// A missing file fails at open and is classed kNotFound. A directory opens but fails at read with
// EISDIR, which is not a not-found error.
TEST_F(FileTest, ReadFileErrors) {
  auto missing = ReadFile(P("nope.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + P("nope.txt") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().What(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(dir.error().Is(ErrorCode::kNotFound));
}

TEST_F(FileTest, AtomicWriteSetsExactModeWhateverTheUmask) {
  {
    ScopedUmask u(0);  // permissive: must not widen 0600
    ASSERT_TRUE(WriteFileAtomic(P("cred.json"), "{\"k\":1}", 0600));
  }
  EXPECT_EQ(Perm(P("cred.json")), 0600u);
  {
    ScopedUmask u(077);  // strict: must not narrow 0644 either
    ASSERT_TRUE(WriteFileAtomic(P("s.json"), "a"));
  }
  EXPECT_EQ(Perm(P("s.json")), 0644u);
  // Replacing narrows an existing file's mode to the one asked for.
  ASSERT_TRUE(WriteFileAtomic(P("s.json"), "b", 0600));
  EXPECT_EQ(Perm(P("s.json")), 0600u);
  EXPECT_EQ(*ReadFile(P("s.json")), "b");
  // No temporary file is left behind.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"cred.json", "s.json"}));
}

// Lowers the soft file-size limit so that writing the temporary file fails with EFBIG. The target
// must keep its old content, and the temporary must be removed.
TEST_F(FileTest, FailedAtomicWriteKeepsOldContentAndCleansUp) {
  ASSERT_TRUE(WriteFileAtomic(P("data.json"), "old content"));
  // Cap the file size so that writing the temporary file fails part way.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding RLIMIT_FSIZE also sends SIGXFSZ, whose default action ends the process. The signal
  // is ignored so the write returns an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFileAtomic(P("data.json"), "new content that is too large");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  // The error names the target path, not the temporary file that actually failed.
  EXPECT_EQ(st.error().What(), "write " + P("data.json") + ": file too large");
  EXPECT_EQ(*ReadFile(P("data.json")), "old content");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"data.json"});
}

// A disk whose write-back failed: the sync of the file, or of the directory
// after the rename, reports EIO. Either way the write fails; before the
// rename the old file stays as it was, and no temporary file is left.
TEST_F(FileTest, FailedSyncFailsTheWrite) {
  struct Case {
    SyncStage stage;
    std::string error;  // relative to the directory
    std::string left;   // the file's content afterwards
  };
  const Case cases[] = {
      {SyncStage::kFile, "sync {dir}/data.json: input/output error", "old content"},
      {SyncStage::kDirectory, "sync {dir}: input/output error", "new content"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(P("data.json"), "old content"));
    std::vector<std::pair<SyncStage, std::string>> asked;
    testing::FaultySyncer disk;
    // Records every sync request in order and fails only the stage named by the case. The other
    // stage returns 0 and succeeds.
    disk.Fail([&](SyncStage stage, const std::string& p) {
      asked.emplace_back(stage, p);
      return stage == c.stage ? EIO : 0;
    });
    // DirSync::kAlways asks for the directory sync even though data.json already exists.
    auto st = WriteFileAtomic(P("data.json"), "new content", 0644, DirSync::kAlways, disk);
    ASSERT_FALSE(st);
    std::string want = c.error;
    // Five is the length of "{dir}", which is replaced by the test directory.
    want.replace(want.find("{dir}"), 5, dir_);
    EXPECT_EQ(st.error().What(), want);
    // A file-sync failure comes before the rename, so the old content stays. A directory-sync
    // failure comes after it, so the new content is already in place even though the call fails.
    EXPECT_EQ(*ReadFile(P("data.json")), c.left);
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"data.json"});
    // A rewrite syncs the directory too, not only a first write.
    using Asked = std::vector<std::pair<SyncStage, std::string>>;
    Asked want_asked = {{SyncStage::kFile, P("data.json")}};
    // In the kFile case the directory is never asked about: the write stops at the first failed
    // sync.
    if (c.stage == SyncStage::kDirectory) want_asked.emplace_back(SyncStage::kDirectory, dir_);
    EXPECT_EQ(asked, want_asked);
  }
  // Notes that only spare work are not synced at all.
  testing::FaultySyncer disk;
  disk.Fail([](SyncStage, const std::string&) { return EIO; });
  auto note = WriteFileAtomic(P("note"), "x", 0644, DirSync::kNoSync, disk);
  EXPECT_TRUE(note);
}

TEST_F(FileTest, AtomicWriteErrors) {
  auto no_dir = WriteFileAtomic(P("missing/f.txt"), "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().What(), "open " + P("missing/f.txt") + ": no such file or directory");
  ASSERT_TRUE(MkdirAll(P("sub")));
  auto onto_dir = WriteFileAtomic(P("sub"), "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().What(), "open " + P("sub") + ": is a directory");
  // The directory named as the target stays empty: nothing is written into it.
  EXPECT_TRUE(Names(P("sub")).empty());
}

TEST_F(FileTest, ReplaceKeepsModeAndWritesThroughLinks) {
  ASSERT_TRUE(WriteFileAtomic(P("script.sh"), "echo old\n", 0750));
  ASSERT_TRUE(WriteFileReplace(P("script.sh"), "echo new\n"));
  EXPECT_EQ(Perm(P("script.sh")), 0750u);
  EXPECT_EQ(*ReadFile(P("script.sh")), "echo new\n");

  // link2 -> link1 -> real/target.txt (relative links).
  ASSERT_TRUE(MkdirAll(P("real")));
  ASSERT_TRUE(WriteFileAtomic(P("real/target.txt"), "v1", 0640));
  // A relative link target resolves against the link's own directory, so link1 reaches
  // dir_/real/target.txt.
  ASSERT_EQ(::symlink("real/target.txt", P("link1").c_str()), 0);
  ASSERT_EQ(::symlink("link1", P("link2").c_str()), 0);
  ASSERT_TRUE(WriteFileReplace(P("link2"), "v2"));
  EXPECT_EQ(*ReadFile(P("real/target.txt")), "v2");
  EXPECT_EQ(Perm(P("real/target.txt")), 0640u);
  auto l1 = Lstat(P("link1"));
  auto l2 = Lstat(P("link2"));
  ASSERT_TRUE(l1 && l2);
  EXPECT_TRUE(l1->is_symlink);
  EXPECT_TRUE(l2->is_symlink);

  // A dangling link creates its target with the given mode.
  ASSERT_EQ(::symlink(P("real/new.txt").c_str(), P("dangling").c_str()), 0);
  // The target of the dangling link does not exist yet. It is created at the link's target with
  // mode 0600, and the link itself stays.
  ASSERT_TRUE(WriteFileReplace(P("dangling"), "fresh", 0600));
  EXPECT_EQ(*ReadFile(P("real/new.txt")), "fresh");
  EXPECT_EQ(Perm(P("real/new.txt")), 0600u);
  EXPECT_TRUE(Lstat(P("dangling"))->is_symlink);

  // A new plain file gets the default mode.
  ScopedUmask u(0);
  ASSERT_TRUE(WriteFileReplace(P("plain.txt"), "p"));
  EXPECT_EQ(Perm(P("plain.txt")), 0644u);

  ASSERT_EQ(::symlink("loop", P("loop").c_str()), 0);
  auto loop = WriteFileReplace(P("loop"), "x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().What(), "open " + P("loop") + ": too many levels of symbolic links");
}

// Inside an open directory a write replaces what the name is now, a link
// included, and never reaches the link's target.
TEST_F(FileTest, WritesInADirectoryReplaceLinksInsteadOfFollowingThem) {
  ASSERT_TRUE(MkdirAll(P("outside")));
  ASSERT_TRUE(WriteFileAtomic(P("outside/victim"), "keep"));
  ASSERT_TRUE(MkdirAll(P("tree")));
  ASSERT_EQ(::symlink(P("outside/victim").c_str(), P("tree/file").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside").c_str(), P("tree/dir").c_str()), 0);
  // O_DIRECTORY makes the open fail unless tree is a directory. The fd then serves as the base for
  // the *At calls.
  const int dir = ::open(P("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_TRUE(WriteFileAtomicAt(dir, "file", "new", 0755, DirSync::kNoSync));
  // Replaces the link tree/dir, which points at the outside directory, with a link whose target is
  // "file". Nothing is written inside outside.
  EXPECT_TRUE(WriteLinkAt(dir, "dir", "file"));
  // A new link is made even though its target "nowhere" does not exist.
  EXPECT_TRUE(WriteLinkAt(dir, "fresh", "nowhere"));
  ASSERT_TRUE(MkdirAll(P("tree/sub")));
  auto ontoDir = WriteFileAtomicAt(dir, "sub", "x");
  ::close(dir);
  ASSERT_FALSE(ontoDir);
  // Writes relative to a directory fd report the relative name, not a full path.
  EXPECT_EQ(ontoDir.error().What(), "open sub: is a directory");

  EXPECT_EQ(*ReadFile(P("outside/victim")), "keep");
  EXPECT_FALSE(Lstat(P("tree/file"))->is_symlink);
  EXPECT_EQ(*ReadFile(P("tree/file")), "new");
  EXPECT_EQ(Perm(P("tree/file")), 0755u);
  std::string target(64, '\0');
  // readlink does not add a terminating NUL and returns the byte count, so the 64-byte buffer is
  // cut down to that count.
  target.resize(
      static_cast<size_t>(::readlink(P("tree/dir").c_str(), target.data(), target.size())));
  EXPECT_EQ(target, "file");
  EXPECT_TRUE(Lstat(P("tree/fresh"))->is_symlink);
  // The listing shows that no temporary file was left in tree.
  EXPECT_EQ(Names(P("tree")), (std::vector<std::string>{"dir", "file", "fresh", "sub"}));
}

// The judged readers and writers show the judge the real place of what
// they act on, act on nothing it refuses, and act on exactly what it saw.
TEST_F(FileTest, JudgedReadsAndWritesShowTheRealPlaceFirst) {
  ASSERT_TRUE(MkdirAll(P("real")));
  ASSERT_TRUE(WriteFileAtomic(P("real/target.txt"), "v1", 0640));
  ASSERT_EQ(::symlink("real/target.txt", P("link1").c_str()), 0);
  ASSERT_EQ(::symlink("link1", P("link2").c_str()), 0);
  ASSERT_EQ(::symlink(P("real/new.txt").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  std::vector<std::string> seen;
  bool refuse = false;
  // The judge records each path it is shown and, while refuse is set, denies it with
  // kPermissionDenied.
  const PathJudge judge = [&](const std::string& real) -> Status {
    seen.push_back(real);
    if (refuse) return Fail(Error("refused: " + real, ErrorCode::kPermissionDenied));
    return Ok();
  };

  // The judge is shown real/target.txt, the end of the link chain, not link2. The file's 0640 mode
  // is kept.
  ASSERT_TRUE(WriteFileJudged(P("link2"), "v2", 0644, judge));
  EXPECT_EQ(*ReadFile(P("real/target.txt")), "v2");
  EXPECT_EQ(Perm(P("real/target.txt")), 0640u);
  EXPECT_TRUE(Lstat(P("link2"))->is_symlink);
  // For a dangling link the judge is shown the missing target real/new.txt.
  ASSERT_TRUE(WriteFileJudged(P("dangling"), "fresh", 0600, judge));
  EXPECT_EQ(Perm(P("real/new.txt")), 0600u);
  EXPECT_EQ(*ReadRegularFileJudged(P("link2"), judge), "v2");
  // Three calls, each showing the judge exactly one path.
  EXPECT_EQ(seen, (std::vector<std::string>{P("real/target.txt"), P("real/new.txt"),
                                            P("real/target.txt")}));

  refuse = true;
  auto write = WriteFileJudged(P("link2"), "v3", 0644, judge);
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(ErrorCode::kPermissionDenied));
  EXPECT_EQ(*ReadFile(P("real/target.txt")), "v2");
  // A refused write creates no temporary file beside the target.
  EXPECT_EQ(Names(P("real")), (std::vector<std::string>{"new.txt", "target.txt"}));  // no temp
  EXPECT_FALSE(ReadRegularFileJudged(P("link2"), judge));
  EXPECT_FALSE(RemoveJudged(P("link1"), judge));
  EXPECT_TRUE(Lstat(P("link1")));
  // Not even a FIFO is opened for reading before it is judged.
  EXPECT_TRUE(ReadRegularFileJudged(P("fifo"), judge).error().Is(ErrorCode::kPermissionDenied));

  refuse = false;
  seen.clear();
  ASSERT_TRUE(RemoveJudged(P("link1"), judge));  // the link itself goes
  EXPECT_FALSE(Exists(P("link1")) || Lstat(P("link1")));
  EXPECT_EQ(*ReadFile(P("real/target.txt")), "v2");
  EXPECT_EQ(seen, (std::vector<std::string>{P("link1")}));
  auto fifo = ReadRegularFileJudged(P("fifo"), judge);
  ASSERT_FALSE(fifo);
  // Once allowed, the FIFO is rejected by type, without blocking on an open.
  EXPECT_EQ(fifo.error().What(), P("fifo") + ": not a regular file");
  EXPECT_TRUE(OpenPath(P("missing")).error().Is(ErrorCode::kNotFound));
  ASSERT_EQ(::symlink("loop", P("loop").c_str()), 0);
  EXPECT_EQ(WriteFileJudged(P("loop"), "x", 0644, judge).error().What(),
            "open " + P("loop") + ": too many levels of symbolic links");
}

// What OpenPath holds stays the object it found, whatever the name leads to
// afterwards.
TEST_F(FileTest, AnOpenedPathKeepsItsObjectWhenTheNameIsSwapped) {
  ASSERT_TRUE(WriteFileAtomic(P("secret"), "outside"));
  ASSERT_TRUE(WriteFileAtomic(P("name"), "inside"));
  auto held = OpenPath(P("name"));
  ASSERT_TRUE(held) << held.error().What();
  EXPECT_EQ(held->path, P("name"));
  ASSERT_EQ(::symlink(P("secret").c_str(), P("tmp-link").c_str()), 0);
  // rename atomically swaps "name" for a link to secret after OpenPath has already resolved it.
  ASSERT_EQ(::rename(P("tmp-link").c_str(), P("name").c_str()), 0);
  // Opening from the held handle reads the original object ("inside"), not what the name now leads
  // to.
  auto file = RegularFile::Open(*held, 1 << 20);
  ASSERT_TRUE(file) << file.error().What();
  EXPECT_EQ(*file->ReadAll(), "inside");

  ASSERT_TRUE(MkdirAll(P("tree/sub")));
  ASSERT_EQ(::symlink(P("secret").c_str(), P("tree/lnk").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.c_str(), P("tree/up").c_str()), 0);
  auto tree = OpenPath(P("tree"));
  ASSERT_TRUE(tree);
  auto entries = ReadDirFd(tree->fd.get(), P("tree"));
  ASSERT_TRUE(entries);
  // Three entries are listed through the fd: sub, lnk and up.
  EXPECT_EQ(entries->size(), 3u);
  EXPECT_TRUE(OpenSubdir(tree->fd.get(), "sub"));
  // up links to a directory (dir_), yet OpenSubdir still refuses it, so only real subdirectories
  // open.
  EXPECT_FALSE(OpenSubdir(tree->fd.get(), "up"));  // a link, never followed
  EXPECT_FALSE(OpenSubdir(tree->fd.get(), "lnk"));
}

TEST_F(FileTest, ReadUnchangedGivesOneVersionOfAFileOrNothing) {
  ASSERT_TRUE(WriteFileAtomic(P("f"), "content"));
  ASSERT_EQ(::symlink("some/target", P("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  struct Case {
    std::string what, file;
    // Runs between the lstat and the read, to change the object after its stat was taken.
    std::function<void()> between;  // after the lstat, before the read
    std::optional<std::string> want;
  };
  // A link reads as its target text. A same-size replacement ("content" to "CONTENT") and a
  // same-length link swap must still be caught, so a size check alone would not be enough. The
  // cases share files and run in order, and each takes a fresh lstat first.
  const std::vector<Case> cases = {
      {"a file", "f", [] {}, "content"},
      {"a link's target", "link", [] {}, "some/target"},
      {"a file that grew", "f", [&] { ASSERT_TRUE(AppendFile(P("f"), "+")); }, std::nullopt},
      {"a file replaced by one of the same size", "f",
       [&] { ASSERT_TRUE(WriteFileAtomic(P("f"), "CONTENT")); }, std::nullopt},
      {"a link replaced", "link",
       [&] {
         ASSERT_EQ(::unlink(P("link").c_str()), 0);
         ASSERT_EQ(::symlink("some/tarGet", P("link").c_str()), 0);
       },
       std::nullopt},
      // Never opened: the read would wait for a writer.
      {"a FIFO", "fifo", [] {}, std::nullopt},
      {"a directory", ".", [] {}, std::nullopt},
  };
  // Filled beforehand so that a successful read is seen to overwrite it.
  std::string content = "left from before";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st;
    // lstat does not follow links, so st describes the link itself, matching how ReadUnchanged
    // reads a link.
    ASSERT_EQ(::lstat(P(c.file).c_str(), &st), 0);
    c.between();
    const bool read = ReadUnchanged(P(c.file), st, content);
    EXPECT_EQ(read, c.want.has_value());
    if (read && c.want) {
      EXPECT_EQ(content, *c.want);
    }
  }
}

// The cases show a time counts as settled only when seen is strictly more than 100 ms after
// changed. From 100.000000500, 100.100000400 is 99,999,900 ns later and not settled, while
// 100.100000501 is settled. From 100.9, 101.0 is exactly 100 ms later and not settled. For
// whole-second times a seen time just under two seconds later is not settled, while one just over
// is.
TEST(FileTimeTest, ASettledTimeLiesAMarginBeforeTheLook) {
  struct Case {
    timespec changed, seen;
    bool settled;
  };
  for (const Case& c : std::vector<Case>{
           {{100, 500}, {100, 100'000'400}, false},
           {{100, 500}, {100, 100'000'501}, true},
           {{100, 900'000'000}, {101, 0}, false},
           {{100, 900'000'000}, {101, 1}, true},
           // Whole seconds: the file system may keep nothing finer.
           {{100, 0}, {101, 999'999'999}, false},
           {{100, 0}, {102, 1}, true},
           {{100, 500}, {99, 0}, false},  // a time in the future
       }) {
    EXPECT_EQ(FileTimeSettled(c.changed, c.seen), c.settled)
        << c.changed.tv_sec << "." << c.changed.tv_nsec << " " << c.seen.tv_sec << "."
        << c.seen.tv_nsec;
  }
}

// AppendFile creates a missing file and appends to an existing one, but does not create a missing
// parent directory.
TEST_F(FileTest, AppendFile) {
  ASSERT_TRUE(AppendFile(P("plan.md"), "one\n"));
  ASSERT_TRUE(AppendFile(P("plan.md"), "two\n"));
  EXPECT_EQ(*ReadFile(P("plan.md")), "one\ntwo\n");
  EXPECT_FALSE(AppendFile(P("no/plan.md"), "x"));
}

TEST_F(FileTest, MkdirAll) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/")));
  EXPECT_TRUE(IsDir(P("a/b/c")));
  ASSERT_TRUE(MkdirAll(P("a/b")));  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(P("a/file"), "x"));
  // A file in the middle of the path fails, and the error names that component, a/file.
  auto st = MkdirAll(P("a/file/sub"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "mkdir " + P("a/file") + ": not a directory");
  auto st2 = MkdirAll(P("a/file"));
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().What(), "mkdir " + P("a/file") + ": not a directory");
  {
    ScopedUmask u(0);
    // Under umask 0 the directory gets exactly the 0700 asked for.
    ASSERT_TRUE(MkdirAll(P("private"), 0700));
  }
  EXPECT_EQ(Perm(P("private")), 0700u);
}

// The judged form asks about the deepest directory that exists, as it is
// once links are followed, and only when it makes something.
TEST_F(FileTest, MkdirAllJudgedAsksAboutWhereItMakes) {
  ASSERT_TRUE(MkdirAll(P("out")));
  ASSERT_TRUE(MkdirAll(P("in")));
  ASSERT_EQ(::symlink(P("out").c_str(), P("in/lnk").c_str()), 0);
  std::vector<std::string> asked;
  // Resolved so that expected paths match what the judge is shown even if dir_ itself passes
  // through a link.
  const std::string real = *RealPath(dir_);
  const PathJudge judge = [&](const std::string& p) -> Status {
    asked.push_back(p);
    if (path::Within(real + "/out", p)) return Fail("refused: " + p);
    return Ok();
  };
  // Two directories are made, but the judge is asked once, about the deepest existing one,
  // real/in.
  ASSERT_TRUE(MkdirAllJudged(P("in/a/b"), 0755, judge));
  EXPECT_TRUE(IsDir(P("in/a/b")));
  EXPECT_EQ(asked, std::vector<std::string>{real + "/in"});
  asked.clear();
  ASSERT_TRUE(MkdirAllJudged(P("in/a"), 0755, judge));  // nothing to make, nothing asked
  EXPECT_TRUE(asked.empty());

  Status st = MkdirAllJudged(P("in/lnk/x/y"), 0755, judge);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "refused: " + real + "/out");
  EXPECT_TRUE(Names(P("out")).empty());
  ASSERT_TRUE(WriteFileAtomic(P("in/file"), "x"));
  st = MkdirAllJudged(P("in/file/sub"), 0755, judge);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "mkdir " + P("in/file/sub") + ": not a directory");
}

TEST_F(FileTest, ReadDirStatRemove) {
  ASSERT_TRUE(WriteFileAtomic(P("b.txt"), "12345"));
  ASSERT_TRUE(WriteFileAtomic(P("A.txt"), ""));
  ASSERT_TRUE(MkdirAll(P("c/d")));
  ASSERT_EQ(::symlink("b.txt", P("a-link").c_str()), 0);

  // The order is by byte value: "A.txt" (uppercase) sorts before "a-link", then "b.txt", then the
  // directory c.
  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "A.txt");
  EXPECT_EQ((*entries)[1].name, "a-link");
  EXPECT_TRUE((*entries)[1].is_symlink);
  EXPECT_EQ((*entries)[2].name, "b.txt");
  EXPECT_EQ((*entries)[2].size, 5);
  EXPECT_TRUE((*entries)[2].is_regular);
  EXPECT_TRUE((*entries)[3].is_dir);

  auto through = Stat(P("a-link"));
  ASSERT_TRUE(through);
  EXPECT_FALSE(through->is_symlink);
  EXPECT_EQ(through->size, 5);
  EXPECT_EQ(through->name, "a-link");
  EXPECT_FALSE(through->mod_time.IsZero());

  auto missing = ReadDir(P("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + P("none") + ": no such file or directory");
  EXPECT_TRUE(Stat(P("none")).error().Is(ErrorCode::kNotFound));
  EXPECT_FALSE(Exists(P("none")));

  // Remove does not recurse: a non-empty directory fails with ENOTEMPTY.
  auto not_empty = Remove(P("c"));
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().What(), "remove " + P("c") + ": directory not empty");
  ASSERT_TRUE(Remove(P("b.txt")));
  ASSERT_TRUE(Remove(P("c/d")));
  EXPECT_EQ(Remove(P("b.txt")).error().What(),
            "remove " + P("b.txt") + ": no such file or directory");
  ASSERT_TRUE(RemoveAll(P("c")));
  ASSERT_TRUE(RemoveAll(P("c")));  // already gone is fine
  // a-link now dangles, since b.txt is gone, but is still listed.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"A.txt", "a-link"}));
}

TEST_F(FileTest, ReadRegularFileRefusesWhatIsNoFile) {
  ASSERT_TRUE(WriteFileAtomic(P("f.txt"), "content"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(P("f.txt").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(::symlink(P("fifo").c_str(), P("fifo-link").c_str()), 0);
  ASSERT_TRUE(MkdirAll(P("dir")));
  EXPECT_EQ(ReadRegularFile(P("f.txt")).value_or(""), "content");
  EXPECT_EQ(ReadRegularFile(P("link")).value_or(""), "content");
  // Opening a FIFO wakes its writer, as opening a device may act: neither
  // is opened at all.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, P("fifo").c_str(), IN_OPEN), 0);
  struct Case {
    std::string path, error;
  };
  for (const Case& c : std::vector<Case>{
           {P("fifo"), P("fifo") + ": not a regular file"},  // without blocking
           {P("fifo-link"), P("fifo-link") + ": not a regular file"},
           {"/dev/zero", "/dev/zero: not a regular file"},
           {P("dir"), "read " + P("dir") + ": is a directory"},
           {P("missing"), "open " + P("missing") + ": no such file or directory"},
       }) {
    auto r = ReadRegularFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().What(), c.error);
  }
  alignas(inotify_event) char events[256];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the FIFO was opened";
  ::close(watch);
  // Chunks stop when the reader has enough.
  ASSERT_TRUE(WriteFileAtomic(P("big"), std::string(1 << 20, 'x')));
  size_t seen = 0;
  // Returning false after the first chunk stops the read, so at most one chunk of at most 64 KiB
  // of the 1 MiB file is seen.
  ASSERT_TRUE(ReadRegularFileChunks(P("big"), [&](std::string_view c) {
    seen += c.size();
    return false;
  }));
  EXPECT_LE(seen, 64u * 1024);
}

TEST_F(FileTest, RegularFileReadsNoFurtherThanItsLimit) {
  ASSERT_TRUE(WriteFileAtomic(P("f.txt"), "0123456789"));
  auto f = RegularFile::Open(P("f.txt"), 10);
  ASSERT_TRUE(f) << f.error().What();
  // Info gives the stat taken when the file was opened, here 10 bytes.
  EXPECT_EQ(f->Info().st_size, 10);
  EXPECT_EQ(f->Head(4).value_or(""), "0123");
  EXPECT_EQ(f->Head(64).value_or(""), "0123456789");
  EXPECT_EQ(f->ReadAll().value_or(""), "0123456789");
  // Grown past the limit since it was opened.
  ASSERT_TRUE(AppendFile(P("f.txt"), "x"));
  // After growing to 11 bytes the file exceeds the limit of 10, so the limit is checked again on
  // each read, not only at open.
  auto grown = f->ReadAll();
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().What(), P("f.txt") + ": file too large");
  // A sparse file far beyond the limit is refused before anything is read.
  int fd = ::open(P("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Creates an 8 GiB file without writing data, which Open refuses by its size alone against the 1
  // MiB limit.
  ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
  ::close(fd);
  auto sparse = RegularFile::Open(P("sparse"), 1 << 20);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().What(), P("sparse") + ": file too large");
  // Relative to a directory, and without blocking on a FIFO.
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  EXPECT_TRUE(RegularFile::Open(dfd, "f.txt", 100));
  auto fifo = RegularFile::Open(dfd, "fifo", 100);
  ::close(dfd);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().What(), "fifo: not a regular file");
}

TEST_F(FileTest, AtomicWriteOfPiecesWritesThemInOrder) {
  // More pieces than one system call takes, empty ones among them.
  std::vector<std::string> parts;
  std::string whole;
  // Every seventh piece is empty. Others are i followed by i % 50 'x's; for example, i = 8 gives
  // "8xxxxxxxx".
  for (int i = 0; i < 3000; ++i) {
    parts.push_back(i % 7 == 0 ? ""
                               : std::to_string(i) + std::string(static_cast<size_t>(i % 50), 'x'));
    whole += parts.back();
  }
  // The views point into parts, which outlives the write.
  std::vector<std::string_view> pieces(parts.begin(), parts.end());
  ASSERT_TRUE(WriteFileAtomic(P("joined"), pieces, 0600));
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print the whole content.
  EXPECT_TRUE(ReadFile(P("joined")).value_or("") == whole);
  EXPECT_EQ(Stat(P("joined"))->mode & 0777, 0600u);
}

TEST_F(FileTest, RealPathFollowsLinksOfMissingPaths) {
  ASSERT_TRUE(MkdirAll(P("real/sub")));
  ASSERT_EQ(::symlink(P("real").c_str(), P("lnk").c_str()), 0);
  ASSERT_EQ(::symlink("real/nothing", P("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", P("loop").c_str()), 0);
  // Resolved itself so that expectations hold even if dir_ lies behind a link.
  auto real_dir = RealPath(dir_);
  ASSERT_TRUE(real_dir);
  struct Case {
    std::string path, want;
  };
  for (const Case& c : std::vector<Case>{
           {P("lnk/sub"), *real_dir + "/real/sub"},
           {P("lnk/new/deeper.txt"), *real_dir + "/real/new/deeper.txt"},
           {P("dangling"), *real_dir + "/real/nothing"},
           {P("real/./sub/../sub"), *real_dir + "/real/sub"},
       }) {
    EXPECT_EQ(RealPath(c.path).value_or("<error>"), c.want) << c.path;
  }
  // A link loop fails whether it is the last component or a prefix.
  EXPECT_FALSE(RealPath(P("loop")));
  EXPECT_FALSE(RealPath(P("loop/x")));
}

TEST(FileErrnoTest, TextsReadAsToolsPrintThem) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {EEXIST, "file exists"},
      {EIO, "input/output error"},
      {ECONNREFUSED, "connection refused"},
      {ECONNRESET, "connection reset by peer"},
      {99999, "errno 99999"},
  };
  // Unknown numbers fall back to "errno N".
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.text);
  // PathError formats "op path: text" and maps ENOENT, but not EACCES, to kNotFound.
  Error e = PathError("open", "/x", ENOENT);
  EXPECT_EQ(e.What(), "open /x: no such file or directory");
  EXPECT_TRUE(e.Is(ErrorCode::kNotFound));
  EXPECT_FALSE(PathError("open", "/x", EACCES).Is(ErrorCode::kNotFound));
}

TEST(FileEnvTest, HomeAndTempDirs) {
  const char* old_home = std::getenv("HOME");
  // Copied because a later setenv may invalidate the pointer getenv returned.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(HomeDir(), "/home/someone");
  ::unsetenv("HOME");
  // With HOME unset the directory comes from the passwd entry. HOME is put back only if it was set
  // before.
  EXPECT_FALSE(HomeDir().empty());  // from the passwd entry
  if (old_home) ::setenv("HOME", saved.c_str(), 1);

  EXPECT_FALSE(WorkingDir().empty());
  // A prefix containing a slash is refused.
  EXPECT_FALSE(MakeTempDir("a/b"));
  auto d = MakeTempDir("nimbo-x-");
  ASSERT_TRUE(d);
  EXPECT_TRUE(path::Base(*d).starts_with("nimbo-x-"));
  EXPECT_TRUE(IsDir(*d));
  EXPECT_TRUE(RemoveAll(*d));
}

}  // namespace
}  // namespace nimbo::platform
