// Random changes to a work tree, recorded as the turn loop records them and
// held to git itself at every step:
//   - each state is the tree `git add --ignore-errors . && git write-tree`
//     makes of the work tree in an index of its own (a name git refuses, a
//     recorded file that became a FIFO, left as they were), where git is
//     made to read again what was rewritten at its old size with its time
//     put back (git's own look, to the second, misses it);
//   - the paths between two states are those `diff-tree` names;
//   - every revert gives back its target state entry by entry, each file
//     in the bytes git's checkout writes (or reports the paths it could
//     not, each for something no state records standing in the way), and
//     is then undone.
//
// The changes: files written, rewritten in place with the same size and
// time, deleted, renamed (case alone, or swapped), made executable; links
// to files, to directories (`u -> .` among them) and to nothing; a
// directory turned into a file and back; hard links; FIFOs; a large file;
// nested ignore files with negations, and rules that come to match files
// already recorded; attributes files, ignored ones among them; nested
// repositories; names git refuses; changes made while a state is being
// recorded. The first state of each seed is the work
// tree's first fill.
//
// A few hundred steps by default. For long runs:
//   NIMBO_SNAPSHOT_RANDOM_STEPS=20000 session_test --gtest_filter='SnapshotRandom*'
// NIMBO_SNAPSHOT_RANDOM_SEED picks the first seed (a failure names its seed
// and step).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

size_t Knob(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

struct Entry {
  std::string mode, object;
  bool operator==(const Entry&) const = default;
};
using Entries = std::map<std::string, Entry>;  // every file, link and repository of a tree

class RandomTree {
 public:
  RandomTree(uint64_t seed, const std::string& home)
      : rng_(seed), home_(home), gitDir_(path::Join({home, "snapshot"})) {}

  std::string W(std::string_view rel) const { return work_.Join(rel); }
  const std::string& Work() const { return work_.path(); }

  // git run in the work tree against the private directory.
  platform::ProcessResult Git(std::vector<std::string> args, const std::string& index = "",
                              std::optional<std::string> input = std::nullopt) const {
    platform::Command cmd{.argv = {"git", "--git-dir", gitDir_, "--work-tree", work_.path()},
                          .dir = work_.path()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    if (!index.empty()) cmd.env = {"GIT_INDEX_FILE=" + index};
    cmd.stdin_data = std::move(input);
    auto r = platform::RunProcess(Context::Background(), cmd);
    return r ? std::move(*r) : platform::ProcessResult{.exit_code = -1, .exit_error = r.error()};
  }

  // The snapshot's index of this work tree: the one index file there.
  std::string IndexFile() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(gitDir_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("index-") && name.find('.') == std::string::npos) return e.path();
    }
    return "";
  }

  // Keeps a copy of the snapshot's index as it is now (its time too: git
  // judges a file as new as its index by it), for GitTree; none when there
  // is no index yet.
  void CopyIndex() const {
    const std::string index = path::Join({home_, "reference-index"});
    (void)platform::Remove(index);
    const std::string ours = IndexFile();
    if (ours.empty()) return;
    struct stat st;
    auto data = platform::ReadFile(ours);
    ASSERT_TRUE(data && ::stat(ours.c_str(), &st) == 0);
    ASSERT_TRUE(platform::WriteFileAtomic(index, *data));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
  }

  // The tree git's own `add --ignore-errors . && write-tree` writes of the
  // work tree now, from the index CopyIndex kept (git's add depends on what
  // its index holds: it does not look again at a file whose status data are
  // unchanged, and walks into a nested repository whose files it already
  // holds); the files rewritten in place since the last state are read
  // again, their entries' status data emptied first. nullopt when its add
  // fails; `skipped` when it left something out.
  std::optional<std::string> GitTree(bool* skipped = nullptr) const {
    const std::string index = path::Join({home_, "reference-index"});
    if (!rewritten.empty() && platform::Exists(index)) {
      std::vector<std::string> ls = {"--literal-pathspecs", "ls-files", "-s", "-z", "--"};
      ls.insert(ls.end(), rewritten.begin(), rewritten.end());
      auto entries = Git(ls, index);
      EXPECT_FALSE(entries.exit_error) << entries.err;
      auto info = Git({"update-index", "-z", "--index-info"}, index, entries.out);
      EXPECT_FALSE(info.exit_error) << info.err;
    }
    auto add = Git({"add", "--ignore-errors", "."}, index);
    if (add.exit_error && add.exit_code != 1) {
      lastRefusal = add.err;
      return std::nullopt;
    }
    if (skipped != nullptr) *skipped = add.exit_code == 1;
    auto tree = Git({"write-tree"}, index);
    if (tree.exit_error) return std::nullopt;
    return std::string(platform::TrimSpace(tree.out));
  }

  // Every entry of a tree (a tree's entries never change: kept).
  const Entries& EntriesOf(const std::string& tree) const {
    auto [it, fresh] = entries_.try_emplace(tree);
    if (!fresh) return it->second;
    Entries& out = it->second;
    auto ls = Git({"ls-tree", "-r", "-z", "--full-tree", tree});
    EXPECT_FALSE(ls.exit_error) << tree;
    for (const std::string& line : platform::Split(ls.out, std::string_view("\0", 1))) {
      if (line.empty()) continue;
      const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1), tab = line.find('\t');
      out[line.substr(tab + 1)] = {line.substr(0, sp1), line.substr(sp2 + 1, tab - sp2 - 1)};
    }
    return out;
  }

  std::vector<std::string> GitChanged(const std::string& from, const std::string& to) const {
    std::vector<std::string> out;
    auto diff = Git({"diff-tree", "-r", "-z", "--name-only", "--no-renames", from, to});
    EXPECT_FALSE(diff.exit_error);
    for (const std::string& name : platform::Split(diff.out, std::string_view("\0", 1))) {
      if (!name.empty()) out.push_back(W(name));
    }
    return out;
  }

  // One random change; what it did, for the trail of a failure. Some of
  // them fail on what the tree is now (a file where a directory must be)
  // and change nothing, as a tool's would.
  std::string Change() {
    std::string done = ChangeOnce();
    // git itself, and so the reference, waits forever on a FIFO it takes
    // for an ignore or attributes file (the snapshot does not: its test
    // holds it to git's tree without the FIFO); no tool makes one.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(work_.path(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename().string().starts_with(".git") && it->is_fifo(ec)) {
        fs::remove(it->path(), ec);
      }
    }
    return done;
  }

 private:
  std::string ChangeOnce() {
    const int pick = Int(0, 99);
    const std::string p = Path();
    const std::string q = Path();
    if (pick < 20) return Write(p, Content()) ? "write " + p : "";
    if (pick < 28) return Rewrite(p);
    if (pick < 35) return Remove(p) ? "remove " + p : "";
    if (pick < 41) return Rename(p, q) ? "rename " + p + " " + q : "";
    if (pick < 44) {
      // The same name in other letter cases.
      std::string other = p;
      for (char& c : other) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      return Rename(p, other) ? "rename " + p + " " + other : "";
    }
    if (pick < 47) return Swap(p, q);
    if (pick < 51) return Chmod(p);
    if (pick < 58) return Link(p);
    if (pick < 66) return Retype(p);
    if (pick < 68) {
      std::error_code ec;
      fs::create_hard_link(W(q), W(p), ec);
      return ec ? "" : "hard link " + p + " " + q;
    }
    if (pick < 70) {
      // Mostly a new name: where a FIFO takes a recorded file's place, git
      // keeps the file's entry until it goes.
      struct stat st;
      if (::lstat(W(p).c_str(), &st) == 0 && Int(0, 3) != 0) return "";
      return Remove(p) && ::mkfifo(W(p).c_str(), 0644) == 0 ? "fifo " + p : "";
    }
    if (pick < 76) return Ignore();
    if (pick < 78) return IgnoreRecorded();
    if (pick < 80) return Attributes();
    if (pick < 82) {
      std::error_code ec;
      fs::create_directories(W(Dir()), ec);
      return "mkdir";
    }
    if (pick < 84) return Nested();
    if (pick < 85 && !large_) {
      large_ = true;
      std::string data(size_t{9} << 20, 'x');
      for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(Int(0, 255));
      return Write("large.bin", data) ? "large file" : "";
    }
    if (pick < 87 && large_) {
      large_ = false;
      return Remove("large.bin") ? "large file removed" : "";
    }
    return "nothing";
  }

 public:
  // A name git refuses to record, which its add leaves out (unless
  // ignored); gone again with Unrefuse.
  void Refuse() {
    const int pick = Int(0, 3);
    refused_ = pick == 0 ? ".GIT" : pick == 1 ? "a/gIt~1" : pick == 2 ? "b/.git " : "u/.gitmodules";
    if (pick == 3) {
      std::error_code ec;
      fs::create_directories(W("u"), ec);
      if (Remove("u/.gitmodules")) (void)::symlink("x", W(refused_).c_str());
    } else {
      Write(pick == 0 ? ".GIT/f" : refused_, "refused\n");
    }
  }
  void Unrefuse() {
    std::error_code ec;
    fs::remove_all(W(refused_), ec);
  }

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  int racyRewrites = 0;
  // Rewritten in place (same size, time put back) since the last state
  // that was held to git's.
  std::set<std::string> rewritten;
  mutable std::string lastRefusal;  // what git's add said when it failed

 private:
  std::string Dir() {
    static const char* const kDirs[] = {"", "", "a", "a/c", "u", "X", "b", "build", "a/c/d"};
    return kDirs[Int(0, std::size(kDirs) - 1)];
  }
  std::string Path() {
    // "-n.c" sorts before ".gitattributes", yet is written under its rules.
    static const char* const kFiles[] = {"x.log", "y.txt", "z.c", "keep.log", "t.tmp", "A.txt",
                                         "a.txt", "n",     "u",   "X",        "-n.c"};
    if (Int(0, 1) == 0) {
      // Mostly what is there.
      std::vector<std::string> present;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(work_.path(), ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename() == ".git") it.disable_recursion_pending();
        present.push_back(it->path().string().substr(work_.path().size() + 1));
      }
      if (!present.empty()) {
        return present[static_cast<size_t>(Int(0, static_cast<int>(present.size()) - 1))];
      }
    }
    const std::string dir = Dir();
    const std::string file = kFiles[Int(0, std::size(kFiles) - 1)];
    return dir.empty() ? file : dir + "/" + file;
  }
  std::string Content() {
    static const char* const kPieces[] = {"line\n", "crlf\r\n", "$Id$\n", "x", "", "\0bin"};
    std::string out;
    for (int i = Int(0, 4); i > 0; --i) out += kPieces[Int(0, std::size(kPieces) - 1)];
    return out + std::to_string(Int(0, 999));
  }

  // As a tool writes: through a link that leads somewhere, never into a
  // FIFO.
  bool Write(const std::string& rel, const std::string& content) {
    std::error_code ec;
    fs::create_directories(fs::path(W(rel)).parent_path(), ec);
    struct stat st;
    if (::lstat(W(rel).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return false;
    const int fd =
        ::open(W(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
  }
  // New content of the same size, and the old modification time put back:
  // only the content (and the change time) tells.
  std::string Rewrite(const std::string& rel) {
    struct stat st;
    if (::lstat(W(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return "";
    auto old = platform::ReadFile(W(rel));
    if (!old) return "";
    std::string text = *old;
    text[static_cast<size_t>(Int(0, static_cast<int>(text.size()) - 1))] ^= 1;
    if (!Write(rel, text)) return "";
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, W(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
    ++racyRewrites;
    rewritten.insert(rel);
    return "same-size rewrite " + rel;
  }
  bool Remove(const std::string& rel) {
    std::error_code ec;
    fs::remove_all(W(rel), ec);
    return !ec;
  }
  bool Rename(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(fs::path(W(to)).parent_path(), ec);
    return ::rename(W(from).c_str(), W(to).c_str()) == 0;
  }
  std::string Swap(const std::string& a, const std::string& b) {
    if (a == b || !Rename(a, "swap.tmp")) return "";
    if (!Rename(b, a)) {
      Rename("swap.tmp", a);
      return "";
    }
    Rename("swap.tmp", b);
    return "swap " + a + " " + b;
  }
  std::string Chmod(const std::string& rel) {
    struct stat st;
    if (::lstat(W(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return ::chmod(W(rel).c_str(), st.st_mode & S_IXUSR ? 0644 : 0755) == 0 ? "chmod " + rel : "";
  }
  // Links never lead out of the work tree, wherever they are moved: a
  // relative target only goes down (or to the link's own directory), the
  // root is named absolutely.
  std::string Link(const std::string& rel) {
    static const char* const kTargets[] = {"y.txt",          "a",   ".",     "/",
                                           "nowhere/at/all", "a/c", "x.log", "/a"};
    std::string target = kTargets[Int(0, std::size(kTargets) - 1)];
    if (target.starts_with('/')) target = work_.path() + target;
    std::error_code ec;
    fs::create_directories(fs::path(W(rel)).parent_path(), ec);
    if (!Remove(rel) || ::symlink(target.c_str(), W(rel).c_str()) != 0) return "";
    return "link " + rel + " -> " + target;
  }
  // A file becomes a directory holding one, or a directory a file.
  std::string Retype(const std::string& rel) {
    struct stat st;
    if (::lstat(W(rel).c_str(), &st) != 0) return "";
    const bool dir = S_ISDIR(st.st_mode);
    if (!Remove(rel)) return "";
    if (dir) return Write(rel, Content()) ? "directory to file " + rel : "";
    return Write(rel + "/child", Content()) ? "file to directory " + rel : "";
  }
  std::string Ignore() {
    static const char* const kRules[] = {"*.log", "!keep.log", "build/", "/y.txt", "*.tmp",
                                         "c/",    "!c/",       "**/d",   ".*",     "!.gitignore",
                                         "X",     "!*.c",      "u/*",    "n"};
    const std::string file = path::Join({Dir(), ".gitignore"});
    if (Int(0, 4) == 0) return Remove(file) ? "unignore " + file : "";
    std::string rules;
    for (int i = Int(1, 3); i > 0; --i) {
      rules += std::string(kRules[Int(0, std::size(kRules) - 1)]) + "\n";
    }
    return Write(file, rules) ? "ignore " + file + ": " + rules : "";
  }
  // A rule that comes to match a file already there, most often one
  // recorded: git keeps a recorded file, ignored or not, until it goes.
  std::string IgnoreRecorded() {
    const std::string p = Path();
    struct stat st;
    if (::lstat(W(p).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
    const std::string dir = path::Dir(p) == "." ? "" : path::Dir(p);
    const std::string file = dir.empty() ? ".gitignore" : dir + "/.gitignore";
    if (path::Base(p) == ".gitignore") return "";
    auto old = platform::ReadFile(W(file));
    const std::string rules = old.value_or("") + "/" + path::Base(p) + "\n";
    return Write(file, rules) ? "ignore recorded " + p : "";
  }
  std::string Attributes() {
    // Rules whose conversions come back whole: `text` would also make git
    // store a file it rehashes unlike one it keeps from before the rule.
    static const char* const kRules[] = {"*.c ident", "* -text", "*.txt ident", "*.log -diff"};
    const std::string file = path::Join({Dir(), ".gitattributes"});
    if (Int(0, 2) == 0) return Remove(file) ? "no attributes " + file : "";
    const std::string rule = kRules[Int(0, std::size(kRules) - 1)];
    return Write(file, rule + "\n") ? "attributes " + file + ": " + rule : "";
  }
  // A repository inside the work tree, with a commit (git records a link
  // to it), or a new commit in one.
  std::string Nested() {
    const std::string dir = Int(0, 1) == 0 ? "a" : "b";
    std::error_code ec;
    if (fs::exists(W(dir + "/.git"), ec)) {
      Write(dir + "/inner.txt", Content());
    } else {
      if (!Remove(dir)) return "";
      fs::create_directories(W(dir), ec);
      Write(dir + "/inner.txt", "inner\n");
    }
    const std::vector<std::vector<std::string>> runs = {
        {"init", "-q"},
        {"add", "."},
        {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "c", "--allow-empty"}};
    for (const auto& args : runs) {
      platform::Command cmd{.argv = {"git", "-C", W(dir)}};
      cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
      auto r = platform::RunProcess(Context::Background(), cmd);
      if (!r || r->exit_error) return "";
    }
    return "nested repository " + dir;
  }

  std::mt19937_64 rng_;
  std::string home_;
  std::string gitDir_;
  testing::TempDir work_;
  bool large_ = false;
  std::string refused_;
  mutable std::map<std::string, Entries> entries_;
};

// Whether something no state records stands at, above or below `rel`: a
// nested repository, a FIFO, or a file no state from the target on holds
// (ignored when it was made), which a revert never removes. `held` is every
// path those states hold: the ignore rules the revert puts back may let
// such a file show in the tree now, but no state ever recorded it. A file
// the revert was to put back (the target holds one there) is no such thing:
// once written it is recorded, ignored or not.
bool Unrecorded(const RandomTree& t, const std::set<std::string>& held, const Entries& target,
                const std::string& rel) {
  auto recorded = [&](const std::string& r) { return held.contains(r); };
  // Above: a component that is not a directory and not a recorded file.
  std::string up;
  for (const std::string& part : platform::Split(rel, "/")) {
    if (up.size() >= rel.size()) break;
    const std::string here = up.empty() ? part : up + "/" + part;
    if (here == rel) break;
    struct stat st;
    if (::lstat(t.W(here).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !recorded(here))
      return true;
    if (::lstat(t.W(here + "/.git").c_str(), &st) == 0) return true;
    up = here;
  }
  struct stat st;
  if (::lstat(t.W(rel).c_str(), &st) != 0) return false;
  if (S_ISFIFO(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return !recorded(rel) && !target.contains(rel);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(t.W(rel), ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (it->path().filename() == ".git") return true;
    if (it->is_symlink(ec) || !it->is_directory(ec)) {
      if (!recorded(it->path().string().substr(t.Work().size() + 1))) return true;
    }
  }
  return false;
}

// Whether git's add keeps a recorded path in the index: it still holds a
// file or link of the kind recorded, reached through directories only (no
// link, no nested repository above it). Ignore rules play no part: git
// keeps a recorded file until it goes, whatever comes to match it.
bool StaysRecorded(const RandomTree& t, const std::string& rel, const Entry& e) {
  std::string up;
  for (const std::string& part : platform::Split(rel, "/")) {
    up = up.empty() ? part : up + "/" + part;
    struct stat st;
    if (up == rel) {
      if (::lstat(t.W(rel).c_str(), &st) != 0) return false;
      if (e.mode == "120000") return S_ISLNK(st.st_mode);
      return e.mode.starts_with("100") && S_ISREG(st.st_mode);
    }
    if (::lstat(t.W(up).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::lstat(t.W(up + "/.git").c_str(), &st) == 0) return false;
  }
  return false;
}

struct Figures {
  size_t seeds = 0, steps = 0, states = 0, skipped = 0, refusals = 0, racy = 0, during = 0;
  size_t reverts = 0, exact = 0, reported = 0, paths = 0, bytes = 0;
};

// One seed: a random first tree, then changes recorded step by step, with
// reverts among them.
void RunSeed(uint64_t seed, size_t steps, Figures& fig) {
  testing::TempDir home;
  testing::ScopedEnv homeEnv("HOME", home.path().c_str());
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.Join(".config").c_str());
  RandomTree t(seed, home.path());
  Snapshot snap = NewSnapshot(path::Join({home.path(), "snapshot"}), t.Work());
  std::vector<std::string> trail;
  auto where = [&](size_t step) {
    std::string tail;
    for (size_t i = trail.size() > 24 ? trail.size() - 24 : 0; i < trail.size(); ++i) {
      tail += "\n  " + trail[i];
    }
    return fmt::format("seed {} step {}; last changes:{}", seed, step, tail);
  };

  // The history a revert may go back in: states one after another, and
  // what changed between each two.
  std::vector<std::string> states;
  std::vector<SnapshotPatch> patches;
  bool recorded = false;  // the last state was taken: the tree is as states.back() holds
  auto record = [&](size_t step) -> bool {
    recorded = false;
    trail.push_back("-- recorded");
    t.CopyIndex();
    std::vector<std::string> skipped;
    Result<std::string> h = snap.Track(Context::Background(), skipped);
    bool gitSkipped = false;
    std::optional<std::string> want = t.GitTree(&gitSkipped);
    t.rewritten.clear();
    if (!want) {
      // (A file named ".git" that is no link to a repository.)
      EXPECT_FALSE(h) << "git's add fails on this tree, the snapshot recorded it: " << t.lastRefusal
                      << "; " << where(step);
      ++fig.refusals;
      return false;
    }
    EXPECT_TRUE(h) << h.error().What() << "; " << where(step);
    if (!h) return false;
    // What git leaves out is said.
    EXPECT_EQ(!skipped.empty(), gitSkipped)
        << platform::JoinStrings(skipped, ", ") << "; " << where(step);
    fig.skipped += gitSkipped;
    if (*h != *want) {
      std::string diff;
      const Entries ours = t.EntriesOf(*h), git = t.EntriesOf(*want);
      for (const std::string& f : t.GitChanged(*h, *want)) {
        const std::string rel = *path::Rel(t.Work(), f);
        auto a = ours.find(rel), b = git.find(rel);
        auto shown = [](const Entries& in, Entries::const_iterator it) {
          return it == in.end() ? std::string("none") : it->second.mode + " " + it->second.object;
        };
        diff += fmt::format("\n  {}: ours {}, git's {}", rel, shown(ours, a), shown(git, b));
      }
      ADD_FAILURE() << "the state is not git's:" << diff << "\n" << where(step);
    }
    if (!states.empty()) {
      // Compared with git's add from our own index, a file our index lost
      // would be lost to the reference too: held to the work tree itself.
      const Entries& now = t.EntriesOf(*h);
      for (const auto& [rel, entry] : t.EntriesOf(states.back())) {
        if (!now.contains(rel) && StaysRecorded(t, rel, entry)) {
          ADD_FAILURE() << rel << " was recorded and is still there, but the state lost it; "
                        << where(step);
        }
      }
      const std::vector<std::string> changed = snap.Changed(states.back(), *h);
      if (*h != states.back()) {
        EXPECT_EQ(changed, t.GitChanged(states.back(), *h)) << where(step);
      } else {
        EXPECT_TRUE(changed.empty()) << where(step);
      }
      patches.push_back({states.back(), changed});
    }
    states.push_back(*h);
    ++fig.states;
    recorded = true;
    return true;
  };

  // A new history from here, for a tree the states so far do not lead to.
  auto startOver = [&](size_t step) {
    states.clear();
    patches.clear();
    record(step);
  };

  for (int i = t.Int(0, 12); i > 0; --i) trail.push_back(t.Change());
  if (t.Int(0, 9) == 0) {
    // The first fill meets a name git refuses.
    t.Refuse();
    trail.push_back("refused name");
    record(0);
    t.Unrefuse();
  }
  record(0);

  for (size_t step = 1; step <= steps; ++step) {
    ++fig.steps;
    const int what = t.Int(0, 99);
    if (what < 20 && states.size() >= 2 && recorded) {
      // A revert to a random earlier state, checked entry by entry, then
      // undone.
      const size_t k = static_cast<size_t>(t.Int(0, static_cast<int>(states.size()) - 2));
      const std::vector<SnapshotPatch> back(patches.begin() + static_cast<long>(k), patches.end());
      const std::string undo = states.back();
      trail.push_back(fmt::format("revert to state {} of {}", k, states.size() - 1));
      ++fig.reverts;
      nimbo::Status st = snap.Revert(back);
      t.CopyIndex();
      std::optional<std::string> now = t.GitTree();
      ASSERT_TRUE(now) << t.lastRefusal << where(step);
      const Entries fresh = t.EntriesOf(*now);
      const Entries target = t.EntriesOf(states[k]);
      std::set<std::string> listed;
      for (const SnapshotPatch& p : back) {
        for (const std::string& f : p.Files) listed.insert(*path::Rel(t.Work(), f));
      }
      // Files no state of the history holds (ignored all along) may show
      // once the ignore rules are put back; nothing else unlisted changes.
      std::set<std::string> held;
      for (size_t i = k; i < states.size(); ++i) {
        for (const auto& [rel, entry] : t.EntriesOf(states[i])) held.insert(rel);
      }
      std::set<std::string> all = listed;
      for (const auto& [rel, entry] : fresh) all.insert(rel);
      for (const auto& [rel, entry] : target) all.insert(rel);
      size_t unlike = 0;
      for (const std::string& rel : all) {
        auto a = fresh.find(rel), b = target.find(rel);
        const bool same = (a == fresh.end()) == (b == target.end()) &&
                          (a == fresh.end() || a->second == b->second);
        if (same) continue;
        if (!listed.contains(rel)) {
          EXPECT_TRUE(b == target.end() && !held.contains(rel))
              << rel << " changed by a revert that does not name it; " << where(step);
          continue;
        }
        ++unlike;
        // Only a path the revert names, and only for something in the way
        // that no state records (or a repository, which it never writes).
        ASSERT_FALSE(st) << rel << " left unlike its state, revert reported success; "
                         << where(step);
        EXPECT_NE(st.error().What().find(t.W(rel)), std::string::npos)
            << rel << " not named in: " << st.error().What() << "; " << where(step);
        const bool repository = (a != fresh.end() && a->second.mode == "160000") ||
                                (b != target.end() && b->second.mode == "160000");
        EXPECT_TRUE(repository || Unrecorded(t, held, target, rel))
            << rel << " not put back: " << st.error().What() << "; " << where(step);
      }
      if (st) {
        ++fig.exact;
        // And the bytes, as git's checkout writes them now: the entries do
        // not show the line endings or keywords that filters take out again
        // on the way in.
        for (const std::string& rel : listed) {
          auto b = target.find(rel);
          if (b == target.end() || !b->second.mode.starts_with("100")) continue;
          const auto want = t.Git({"cat-file", "--filters", "--path=" + rel, b->second.object});
          const auto have = platform::ReadFile(t.W(rel));
          ASSERT_FALSE(want.exit_error) << want.err << where(step);
          EXPECT_TRUE(have && *have == want.out)
              << rel << " written unlike git's checkout; " << where(step);
          ++fig.bytes;
        }
      } else {
        // A failure names a path that truly differs.
        EXPECT_GT(unlike, 0u) << "a revert that put everything back reported: " << st.error().What()
                              << "; " << where(step);
        ++fig.reported;
        fig.paths += unlike;
      }
      // Undone: every file of the state before the revert is back.
      ASSERT_TRUE(snap.Restore(undo)) << where(step);
      t.CopyIndex();
      std::optional<std::string> restored = t.GitTree();
      ASSERT_TRUE(restored) << where(step);
      const Entries after = t.EntriesOf(*restored);
      for (const auto& [rel, entry] : t.EntriesOf(undo)) {
        auto it = after.find(rel);
        EXPECT_TRUE(it != after.end() && it->second == entry)
            << rel << " not restored; " << where(step);
      }
      // (The restore leaves files the undone state did not hold.)
      startOver(step);
      continue;
    }
    if (what < 23) {
      t.Refuse();
      trail.push_back("refused name");
      record(step);
      t.Unrefuse();
      record(step);
      continue;
    }
    if (what < 30) {
      // A change while the state is being recorded: that state is
      // whichever git would have made of the files as it met them; the
      // next one must see the change.
      std::string change;
      std::thread during([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(t.Int(0, 3000)));
        change = t.Change();
      });
      (void)snap.Track();
      during.join();
      trail.push_back("during a recording: " + change);
      ++fig.during;
      startOver(step);
      continue;
    }
    for (int i = t.Int(0, 3); i > 0; --i) trail.push_back(t.Change());
    record(step);
    if (::testing::Test::HasFailure()) return;
  }
  fig.racy += static_cast<size_t>(t.racyRewrites);
}

TEST(SnapshotRandomTest, EveryStateAndRevertAgreesWithGit) {
  const size_t total = Knob("NIMBO_SNAPSHOT_RANDOM_STEPS", 200);
  const uint64_t first = Knob("NIMBO_SNAPSHOT_RANDOM_SEED", 1);
  constexpr size_t kStepsPerSeed = 30;
  Figures fig;
  for (uint64_t seed = first; fig.steps < total && !::testing::Test::HasFailure(); ++seed) {
    RunSeed(seed, std::min(kStepsPerSeed, total - fig.steps), fig);
    ++fig.seeds;
  }
  fmt::print(
      "{} seeds, {} steps: {} states, {} leaving a path out, {} refused, {} same-size rewrites, "
      "{} changes during a recording; {} reverts: {} exact ({} files compared byte for byte), {} "
      "reported ({} paths)\n",
      fig.seeds, fig.steps, fig.states, fig.skipped, fig.refusals, fig.racy, fig.during,
      fig.reverts, fig.exact, fig.bytes, fig.reported, fig.paths);
  EXPECT_GT(fig.exact, 0u);
}

// The two cases the random steps meet now and then, each on its own.

// A file rewritten at its old size within the second of the last state,
// its time put back: git's own look (times to the second) takes it as
// clean and keeps the old object; the state records the new content,
// whether the watch vouches for the work tree or git looks at everything
// (a recorded attributes file).
TEST(SnapshotRandomTest, SameSizeRewriteWithItsTimePutBackIsRecorded) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "the watch vouches" : "git looks at everything");
    testing::TempDir home;
    testing::ScopedEnv homeEnv("HOME", home.path().c_str());
    RandomTree t(1, home.path());
    Snapshot snap = NewSnapshot(path::Join({home.path(), "snapshot"}), t.Work());
    if (!watched) {
      ASSERT_TRUE(platform::WriteFileAtomic(t.W(".gitattributes"), "*.log -diff\n"));
    }
    ASSERT_TRUE(platform::WriteFileAtomic(t.W("keep.txt"), "kept\n"));
    // The rewrite must fall in the second of the state's look: tried from
    // the start of a second, a few times should a loaded machine be slow.
    bool sameSecond = false;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
      struct timespec now;
      ::clock_gettime(CLOCK_REALTIME, &now);
      std::this_thread::sleep_for(
          std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 5'000'000));
      // An old modification time: git does not take the file as racily
      // clean (as new as its index) and so reads it again by itself.
      ASSERT_TRUE(platform::WriteFileAtomic(t.W("f.txt"), "hello\n"));
      const struct timespec old[2] = {{.tv_sec = now.tv_sec - 60, .tv_nsec = 0},
                                      {.tv_sec = now.tv_sec - 60, .tv_nsec = 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, t.W("f.txt").c_str(), old, 0), 0);
      ASSERT_TRUE(snap.Track());
      struct stat before;
      ASSERT_EQ(::lstat(t.W("f.txt").c_str(), &before), 0);
      t.CopyIndex();
      const int fd = ::open(t.W("f.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "jello\n", 6), 6);
      ::close(fd);
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, t.W("f.txt").c_str(), times, 0), 0);
      struct stat after;
      ASSERT_EQ(::lstat(t.W("f.txt").c_str(), &after), 0);
      sameSecond = after.st_ctim.tv_sec == before.st_ctim.tv_sec;
      const Result<std::string> h = snap.Track();
      ASSERT_TRUE(h) << h.error().What();
      const std::string blob(platform::TrimSpace(t.Git({"hash-object", "--", t.W("f.txt")}).out));
      EXPECT_EQ(t.EntriesOf(*h).at("f.txt").object, blob);
      if (sameSecond) {
        // git by itself, from the same index, keeps the old content.
        t.rewritten.clear();
        const std::optional<std::string> plain = t.GitTree();
        ASSERT_TRUE(plain);
        EXPECT_NE(t.EntriesOf(*plain).at("f.txt").object, blob);
      }
    }
    EXPECT_TRUE(sameSecond) << "no attempt fell within one second";
  }
}

// A revert to a state holding a file that the state's own ignore rules
// match (it was recorded before the rule came): the file comes back and
// stays recorded, the state after the revert is its target, and the
// revert says so.
TEST(SnapshotRandomTest, RevertToAStateWithAnIgnoredRecordedFileSucceeds) {
  testing::TempDir home;
  testing::ScopedEnv homeEnv("HOME", home.path().c_str());
  RandomTree t(1, home.path());
  Snapshot snap = NewSnapshot(path::Join({home.path(), "snapshot"}), t.Work());
  auto track = [&] {
    Result<std::string> h = snap.Track();
    EXPECT_TRUE(h) << h.error().What();
    return h.value_or("");
  };
  ASSERT_TRUE(platform::WriteFileAtomic(t.W("x.log"), "one\n"));
  ASSERT_TRUE(platform::WriteFileAtomic(t.W("a.txt"), "a\n"));
  std::vector<std::string> states = {track()};
  ASSERT_TRUE(platform::WriteFileAtomic(t.W(".gitignore"), "*.log\n"));
  states.push_back(track());
  ASSERT_TRUE(t.EntriesOf(states[1]).contains("x.log"));
  ASSERT_TRUE(platform::Remove(t.W("x.log")));
  states.push_back(track());
  std::vector<SnapshotPatch> patches;
  for (size_t i = 0; i + 1 < states.size(); ++i) {
    patches.push_back({states[i], snap.Changed(states[i], states[i + 1])});
  }
  for (size_t k = 0; k + 1 < states.size(); ++k) {
    SCOPED_TRACE(fmt::format("back to state {}", k));
    const std::vector<SnapshotPatch> back(patches.begin() + static_cast<long>(k), patches.end());
    const nimbo::Status st = snap.Revert(back);
    EXPECT_TRUE(st) << st.error().What();
    EXPECT_EQ(platform::ReadFile(t.W("x.log")).value_or(""), "one\n");
    EXPECT_EQ(track(), states[k]);
    ASSERT_TRUE(snap.Restore(states.back()));
    ASSERT_TRUE(platform::Remove(t.W("x.log")));
    if (k == 0) {
      ASSERT_TRUE(platform::WriteFileAtomic(t.W(".gitignore"), "*.log\n"));
    }
    EXPECT_EQ(track(), states.back());
  }
}

}  // namespace
}  // namespace nimbo::snapshot
