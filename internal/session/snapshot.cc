#include "internal/session/snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/context.h"
#include "internal/platform/crypto.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/session/snapshot_fill.h"
#include "internal/session/snapshot_watch.h"

namespace nimbo::session {

namespace path = platform::path;

namespace {

// The outcome of one git run: what it printed (as asked: stdout alone, or
// both streams) and, when it could not start or exited non-zero, why.
struct GitOutcome {
  std::string out;
  std::string stderrText;  // when not combined into out
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// Holds an exclusive flock on a file for its lifetime. flock locks belong to
// the open file description, so two threads of one process exclude each
// other as two processes do. Without the lock file (no git directory yet)
// nothing is held; the git commands then fail on their own.
class FileLock {
 public:
  explicit FileLock(const std::string& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (!(held_ = ::flock(fd_, LOCK_EX) == 0)) {
      if (errno != EINTR) break;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return held_; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Replaces a small file of our own whole. Not synced: a note lost in a crash
// only costs one more write-tree, and a torn one matches no index.
void WriteNote(const std::string& file, const std::string& text) {
  const std::string tmp = file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) (void)::unlink(tmp.c_str());
}

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// True when `p` is `dir` or lies below it, whole segments compared. Both
// must be clean absolute paths.
bool Within(const std::string& dir, const std::string& p) {
  if (p == dir) return true;
  if (dir == "/") return true;
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

// Not trimmed: a file name may end in a space.
std::vector<std::string> SplitNonEmptyLines(std::string_view out) {
  std::vector<std::string> lines;
  for (const std::string& line : platform::Split(out, "\n")) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

int64_t ParseCount(std::string_view s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

platform::OrderedJson ToJSON(const SnapshotPatch& p) {
  platform::OrderedJson j = platform::OrderedJson::object();
  j["hash"] = p.Hash;
  j["files"] = p.Files;
  return j;
}

platform::OrderedJson ToJSON(const FileDiff& d) {
  platform::OrderedJson j = platform::OrderedJson::object();
  j["file"] = d.File;
  j["before"] = d.Before;
  j["after"] = d.After;
  j["additions"] = d.Additions;
  j["deletions"] = d.Deletions;
  j["status"] = d.Status;
  return j;
}

std::string UnquoteGitPath(std::string_view name) {
  return platform::UnquoteGitName(name).value_or(std::string(name));
}

Snapshot::Snapshot(std::string gitDir, std::string workDir)
    : gitDir_(std::move(gitDir)),
      workDir_(std::move(workDir)),
      settingsChecked_(std::make_shared<std::atomic<bool>>(false)),
      indexChecked_(std::make_shared<std::atomic<bool>>(false)) {
  // git resolves a relative --git-dir against its working directory, which
  // is the work tree; resolve it the same way for our own file operations.
  if (!gitDir_.empty() && !path::IsAbs(gitDir_) && !workDir_.empty()) {
    gitDir_ = path::Join({workDir_, gitDir_});
  }
  const std::string key = platform::HexEncode(platform::Sha256(path::Clean(workDir_))).substr(0, 16);
  indexFile_ = path::Join({gitDir_, "index-" + key});
  // Not "<index>.lock": that name is git's own lock on the index.
  lockFile_ = indexFile_ + ".flock";
  treeFile_ = TreeNoteFile(indexFile_);
}

Snapshot NewSnapshot(std::string gitDir, std::string workDir) {
  return Snapshot(std::move(gitDir), std::move(workDir));
}

namespace {

GitOutcome RunGit(const Context& ctx, const std::string& workDir, const std::string& indexFile,
                  std::vector<std::string> args, bool combine,
                  std::vector<std::string> env = {}) {
  platform::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back("git");
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.dir = workDir;
  env.push_back("GIT_INDEX_FILE=" + indexFile);
  cmd.env = std::move(env);
  cmd.combine_output = combine;
  auto r = platform::RunProcess(ctx, cmd);
  if (!r) return {"", "", r.error()};
  return {std::move(r->out), std::move(r->err), std::move(r->exit_error)};
}

GitOutcome RunGit(const std::string& workDir, const std::string& indexFile,
                  std::vector<std::string> args, bool combine,
                  std::vector<std::string> env = {}) {
  return RunGit(Context::Background(), workDir, indexFile, std::move(args), combine,
                std::move(env));
}

// The settings that keep `add .` cheap in a work tree of many files: the
// compact index form, the untracked cache, and loose objects compressed at
// level 1 (the first add of a project writes every file; level 1 costs a
// fraction of the default level for a somewhat larger store).
constexpr std::pair<std::string_view, std::string_view> kSettings[] = {
    {"core.autocrlf", "false"},
    {"index.version", "4"},
    {"core.untrackedCache", "true"},
    {"core.looseCompression", "1"},
};
// The lines git writes for them into the config file, under their sections.
constexpr std::string_view kSettingLines[] = {"autocrlf = false", "untrackedCache = true",
                                              "looseCompression = 1", "version = 4"};
constexpr uint32_t kIndexVersion = 4;

// Holds the work tree's index for one sequence of git commands. A git run
// killed midway (a cancelled Track) leaves git's own lock file beside the
// index; every user of the index holds the flock, so a lock file found
// while holding it is such a leftover and would fail every later command.
class IndexLock {
 public:
  IndexLock(const std::string& lockFile, const std::string& indexFile) : lock_(lockFile) {
    if (lock_.held()) (void)::unlink((indexFile + ".lock").c_str());
  }
  bool held() const { return lock_.held(); }

 private:
  FileLock lock_;
};

std::unexpected<Error> GitFailure(std::string_view what, const GitOutcome& o) {
  return FailWrap(fmt::format("{}: {}", what, platform::TrimSpace(o.out)), *o.err);
}

}  // namespace

nimbo::Status Snapshot::Init() {
  if (auto st = platform::MkdirAll(gitDir_, 0755); !st) {
    return FailWrap("failed to create snapshot dir", st.error());
  }
  const std::string head = path::Join({gitDir_, "HEAD"});
  if (settingsChecked_->load() && platform::Stat(head)) return Ok();
  // Concurrent first runs would otherwise both run init, and one of them
  // fails on git's lock of the new config file.
  FileLock lock(path::Join({gitDir_, "init.flock"}));
  if (!platform::Stat(head)) {
    GitOutcome init = RunGit(workDir_, indexFile_, {"init"}, /*combine=*/true,
                             {"GIT_DIR=" + gitDir_, "GIT_WORK_TREE=" + workDir_});
    if (!init.ok()) return GitFailure("git init failed", init);
  } else if (settingsCurrent()) {
    settingsChecked_->store(true);
    return Ok();
  }
  // A new directory, or one made by a build that did not set these yet.
  // Their outcome is ignored: without them git is only slower.
  for (const auto& [key, value] : kSettings) {
    RunGit(workDir_, indexFile_,
           {"--git-dir", gitDir_, "config", std::string(key), std::string(value)}, false);
  }
  settingsChecked_->store(true);
  return Ok();
}

bool Snapshot::settingsCurrent() const {
  auto text = platform::ReadFile(path::Join({gitDir_, "config"}));
  if (!text) return false;
  for (std::string_view line : kSettingLines) {
    if (text->find(line) == std::string::npos) return false;
  }
  return true;
}

void Snapshot::upgradeIndex() {
  if (indexChecked_->load()) return;
  // An index written before the directory asked for version 4 keeps its
  // version until told otherwise; a missing one is created as version 4.
  int fd = ::open(indexFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char head[8] = {};
    const bool read = ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
    ::close(fd);
    const uint32_t version = (uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) |
                             (uint32_t{head[6]} << 8) | uint32_t{head[7]};
    if (read && version != kIndexVersion) {
      RunGit(workDir_, indexFile_,
             {"--git-dir", gitDir_, "--work-tree", workDir_, "update-index", "--index-version",
              std::to_string(kIndexVersion)},
             true);
    }
  }
  indexChecked_->store(true);
}

Result<std::string> Snapshot::Track(const Context& ctx) {
  if (auto st = Init(); !st) return std::unexpected(st.error());
  IndexLock lock(lockFile_, indexFile_);
  upgradeIndex();
  // What `add .` would change is first looked for here; the watch is only
  // consulted and kept up under the lock.
  std::shared_ptr<TreeWatch> watch =
      lock.held() ? WatchFor(gitDir_, workDir_, indexFile_) : nullptr;
  auto failed = [&](std::unexpected<Error> e) {
    if (watch) watch->Forget();
    return e;
  };
  // The first state of a work tree writes every file into the store; that
  // is done on several threads when git's settings allow it, else by git.
  bool written = false;
  if (lock.held() && !platform::Exists(indexFile_)) {
    Result<bool> fill = FillIndex(ctx, gitDir_, workDir_, indexFile_);
    if (!fill) return failed(FailWrap("git add failed", fill.error()));
    written = *fill;
  }
  if (!written && watch) {
    WatchVerdict v = watch->Check(ctx);
    // The note still naming the tree tells that no cleanup let git drop it.
    if (v.kind == WatchVerdict::Kind::kUnchanged) {
      if (auto known = platform::ReadFile(treeFile_);
          known && *known == v.digest + "\n" + v.tree + "\n") {
        return v.tree;
      }
    }
    if (v.kind == WatchVerdict::Kind::kAddPaths) {
      // Only these paths differ from the index; git adds them as `add .`
      // would (a removed file is removed). Should git refuse, it looks at
      // everything below.
      std::string list;
      for (const std::string& p : v.paths) {
        list += p;
        list.push_back('\0');
      }
      platform::Command cmd;
      cmd.argv = {"git", "--literal-pathspecs", "--git-dir", gitDir_, "--work-tree", workDir_,
                  "add", "--pathspec-from-file=-", "--pathspec-file-nul"};
      cmd.dir = workDir_;
      cmd.env = {"GIT_INDEX_FILE=" + indexFile_};
      cmd.stdin_data = std::move(list);
      cmd.combine_output = true;
      auto r = platform::RunProcess(ctx, cmd);
      if (ctx.Done()) {
        return failed(FailWrap("git add failed", ctx.Err().value_or(CanceledError())));
      }
      written = r && !r->exit_error;
    }
  }
  if (!written) {
    GitOutcome add = RunGit(ctx, workDir_, indexFile_,
                            {"--git-dir", gitDir_, "--work-tree", workDir_, "add", "."}, true);
    if (!add.ok()) return failed(GitFailure("git add failed", add));
  }
  // When the index holds the entries the last tree was written from, the
  // tree is known. Only under the lock: the index must not change between
  // a tree and its note.
  std::optional<LoadedIndex> index = lock.held() ? LoadIndex(indexFile_) : std::nullopt;
  const std::string entries = index ? index->index.digest : std::string();
  auto done = [&](std::string hash) -> Result<std::string> {
    if (watch) {
      if (index) {
        watch->Recorded(std::move(*index), hash);
      } else {
        watch->Forget();
      }
    }
    return hash;
  };
  if (!entries.empty()) {
    const std::string note = platform::ReadFile(treeFile_).value_or("");
    const std::vector<std::string> lines = platform::Split(note, "\n");
    if (lines.size() >= 2 && lines[0] == entries && lines[1].size() >= 40) return done(lines[1]);
    if (std::optional<std::string> made = watch ? watch->MakeTree(index->index, note) : std::nullopt) {
      WriteNote(treeFile_, entries + "\n" + *made + "\n");
      return done(std::move(*made));
    }
  }
  GitOutcome tree = RunGit(ctx, workDir_, indexFile_,
                           {"--git-dir", gitDir_, "--work-tree", workDir_, "write-tree"}, false);
  if (!tree.ok()) return failed(FailWrap("git write-tree failed", *tree.err));
  std::string hash(platform::TrimSpace(tree.out));
  if (!entries.empty()) WriteNote(treeFile_, entries + "\n" + hash + "\n");
  // write-tree stores the trees it made in the index, beside the same
  // entries.
  if (index) index->stamp = StampOf(indexFile_);
  return done(std::move(hash));
}

std::vector<std::string> Snapshot::Changed(const std::string& from, const std::string& to) {
  // Two trees are compared without the index or the work tree, so no lock
  // is needed. Renames are not paired up: a revert must see the old path
  // to bring it back, not only the new one.
  std::vector<std::string> files;
  // States this process recorded lately are compared from their entries.
  if (auto names = WatchFor(gitDir_, workDir_, indexFile_)->Changed(from, to)) {
    for (const std::string& name : *names) files.push_back(path::Join({workDir_, name}));
    return files;
  }
  GitOutcome diff =
      RunGit(workDir_, indexFile_,
             {"--git-dir", gitDir_, "--work-tree", workDir_, "diff-tree", "-r", "-z",
              "--name-only", "--no-renames", from, to, "--", "."},
             false);
  if (!diff.ok()) return files;
  for (std::string_view name : platform::Split(diff.out, std::string_view("\0", 1))) {
    if (!name.empty()) files.push_back(path::Join({workDir_, std::string(name)}));
  }
  return files;
}

std::vector<std::string> Snapshot::Patch(const std::string& hash) {
  IndexLock lock(lockFile_, indexFile_);
  upgradeIndex();
  RunGit(workDir_, indexFile_, {"--git-dir", gitDir_, "--work-tree", workDir_, "add", "."}, true);
  GitOutcome diff = RunGit(workDir_, indexFile_,
                           {"-c", "core.autocrlf=false", "--git-dir", gitDir_, "--work-tree",
                            workDir_, "diff", "--no-ext-diff", "--name-only", "-z",
                            "--no-renames", hash, "--", "."},
                           false);
  std::vector<std::string> files;
  if (!diff.ok()) return files;
  for (std::string_view name : platform::Split(diff.out, std::string_view("\0", 1))) {
    if (!name.empty()) files.push_back(path::Join({workDir_, std::string(name)}));
  }
  return files;
}

nimbo::Status Snapshot::Restore(const std::string& hash) {
  IndexLock lock(lockFile_, indexFile_);
  GitOutcome read = RunGit(workDir_, indexFile_,
                           {"--git-dir", gitDir_, "--work-tree", workDir_, "read-tree", hash}, true);
  if (!read.ok()) return GitFailure("restore failed", read);
  GitOutcome checkout =
      RunGit(workDir_, indexFile_,
             {"--git-dir", gitDir_, "--work-tree", workDir_, "checkout-index", "-a", "-f"}, true);
  if (!checkout.ok()) return GitFailure("restore failed", checkout);
  return Ok();
}

nimbo::Status Snapshot::Revert(const std::vector<SnapshotPatch>& patches) {
  IndexLock lock(lockFile_, indexFile_);
  // The paths come from stored sessions, which may have been imported: git
  // must take each one as a file name, never as a pattern that could match
  // (and overwrite) other files.
  const std::vector<std::string> literal = {"GIT_LITERAL_PATHSPECS=1"};
  const std::string work = path::Clean(workDir_);
  const std::optional<std::string> realWork = RealPath(work);

  std::set<std::string> handled;
  std::vector<std::string> order;             // paths with a failure, first seen first
  std::map<std::string, Error> failures;      // of paths not handled (yet)
  auto fail = [&](const std::string& p, Error e) {
    if (!failures.contains(p)) order.push_back(p);
    failures.insert_or_assign(p, std::move(e));
  };
  auto done = [&](const std::string& p) {
    handled.insert(p);
    failures.erase(p);
  };

  for (const SnapshotPatch& patch : patches) {
    for (const std::string& file : patch.Files) {
      const std::string abs = path::IsAbs(file) ? path::Clean(file) : path::Join({work, file});
      if (handled.contains(abs)) continue;
      if (workDir_.empty() || abs == work || !Within(work, abs)) {
        fail(abs, Error("path is outside the work tree"));
        handled.insert(abs);  // no later patch makes it acceptable
        continue;
      }
      GitOutcome checkout = RunGit(
          workDir_, indexFile_,
          {"--git-dir", gitDir_, "--work-tree", workDir_, "checkout", patch.Hash, "--", abs}, true,
          literal);
      if (checkout.ok()) {
        done(abs);
        continue;
      }
      auto rel = path::Rel(work, abs);
      if (!rel) {
        fail(abs, rel.error());
        continue;
      }
      GitOutcome ls = RunGit(
          workDir_, indexFile_,
          {"--git-dir", gitDir_, "--work-tree", workDir_, "ls-tree", patch.Hash, "--", *rel}, false,
          literal);
      if (!ls.ok()) {
        // git could not say whether the state holds the file: leave it.
        fail(abs, Wrap(fmt::format("git ls-tree failed: {}", platform::TrimSpace(ls.stderrText)),
                       *ls.err));
        continue;
      }
      if (!platform::TrimSpace(ls.out).empty()) {
        // The state holds the file but it could not be written; a later
        // patch may still put it back.
        fail(abs, Wrap(fmt::format("git checkout failed: {}", platform::TrimSpace(checkout.out)),
                       *checkout.err));
        continue;
      }
      // The file did not exist in that state. Delete it only where it really
      // lies inside the work tree: a directory on the way may be a symbolic
      // link that leads elsewhere.
      const std::optional<std::string> realDir = RealPath(path::Dir(abs));
      if (!realDir) {
        done(abs);  // its directory is gone, so is the file
        continue;
      }
      if (!realWork || !Within(*realWork, *realDir)) {
        fail(abs, Error("path is outside the work tree"));
        handled.insert(abs);
        continue;
      }
      auto removed = platform::Remove(abs);
      if (!removed && !removed.error().Is(ErrorCode::kNotFound)) {
        fail(abs, removed.error());
        handled.insert(abs);
        continue;
      }
      done(abs);
    }
  }
  for (const std::string& p : order) {
    auto it = failures.find(p);
    if (it != failures.end()) return FailWrap(fmt::format("failed to revert {}", p), it->second);
  }
  return Ok();
}

std::string Snapshot::Diff(const std::string& hash) {
  IndexLock lock(lockFile_, indexFile_);
  upgradeIndex();
  RunGit(workDir_, indexFile_, {"--git-dir", gitDir_, "--work-tree", workDir_, "add", "."}, true);
  GitOutcome diff = RunGit(workDir_, indexFile_,
                           {"-c", "core.autocrlf=false", "-c", "core.quotepath=false", "--git-dir",
                            gitDir_, "--work-tree", workDir_, "diff", "--no-ext-diff", hash, "--",
                            "."},
                           false);
  if (!diff.ok()) return "";
  return std::string(platform::TrimSpace(diff.out));
}

std::vector<FileDiff> Snapshot::DiffFull(const std::string& from, const std::string& to) {
  GitOutcome status = RunGit(workDir_, indexFile_,
                             {"-c", "core.autocrlf=false", "-c", "core.quotepath=false",
                              "--git-dir", gitDir_, "--work-tree", workDir_, "diff",
                              "--no-ext-diff", "--name-status", "--no-renames", from, to, "--", "."},
                             false);
  if (!status.ok()) return {};
  std::map<std::string, std::string> statuses;
  for (const std::string& line : SplitNonEmptyLines(status.out)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string kind = "modified";
    if (line[0] == 'A') kind = "added";
    if (line[0] == 'D') kind = "deleted";
    statuses[UnquoteGitPath(std::string_view(line).substr(tab + 1))] = kind;
  }

  GitOutcome numstat = RunGit(workDir_, indexFile_,
                              {"-c", "core.autocrlf=false", "-c", "core.quotepath=false",
                               "--git-dir", gitDir_, "--work-tree", workDir_, "diff",
                               "--no-ext-diff", "--no-renames", "--numstat", from, to, "--", "."},
                              false);
  if (!numstat.ok()) return {};
  auto show = [&](const std::string& hash, const std::string& name) {
    GitOutcome o = RunGit(workDir_, indexFile_,
                          {"-c", "core.autocrlf=false", "--git-dir", gitDir_, "--work-tree",
                           workDir_, "show", hash + ":" + name},
                          false);
    return o.ok() ? std::move(o.out) : std::string();
  };
  std::vector<FileDiff> diffs;
  for (const std::string& line : SplitNonEmptyLines(numstat.out)) {
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    std::string_view added = std::string_view(line).substr(0, t1);
    std::string_view deleted = std::string_view(line).substr(t1 + 1, t2 - t1 - 1);
    FileDiff d;
    d.File = UnquoteGitPath(std::string_view(line).substr(t2 + 1));
    d.Additions = ParseCount(added);
    d.Deletions = ParseCount(deleted);
    if (!(added == "-" && deleted == "-")) {
      d.Before = show(from, d.File);
      d.After = show(to, d.File);
    }
    auto it = statuses.find(d.File);
    d.Status = it != statuses.end() ? it->second : "modified";
    diffs.push_back(std::move(d));
  }
  return diffs;
}

nimbo::Status Snapshot::Cleanup() {
  // The known tree of an index may be among the objects gc drops.
  {
    IndexLock lock(lockFile_, indexFile_);
    (void)platform::Remove(treeFile_);
    if (lock.held()) WatchFor(gitDir_, workDir_, indexFile_)->Forget();
  }
  GitOutcome gc = RunGit(workDir_, indexFile_,
                         {"--git-dir", gitDir_, "--work-tree", workDir_, "gc", "--prune=7.days"},
                         true);
  if (!gc.ok()) return GitFailure("gc failed", gc);
  return Ok();
}

}  // namespace nimbo::session
