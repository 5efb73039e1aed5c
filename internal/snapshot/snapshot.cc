#include "internal/snapshot/snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/context.h"
#include "internal/platform/crypto.h"
#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/snapshot/fill.h"
#include "internal/snapshot/watch.h"

namespace nimbo::snapshot {

namespace path = platform::path;

namespace {

// Holds an exclusive flock on a file for its lifetime. flock locks belong to
// the open file description, so two threads of one process exclude each
// other as two processes do. Without the lock file (no git directory yet)
// nothing is held; the git commands then fail on their own.
class FileLock {
 public:
  // Closing the descriptor releases the lock.
  explicit FileLock(const std::string& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (!fd_.valid()) return;
    while (!(held_ = ::flock(fd_.get(), LOCK_EX) == 0)) {
      if (errno != EINTR) break;
    }
  }
  bool held() const { return held_; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  platform::Fd fd_;
  bool held_ = false;
};

// Not trimmed: a file name may end in a space.
std::vector<std::string> SplitNonEmptyLines(std::string_view out) {
  std::vector<std::string> lines;
  for (const std::string& line : platform::Split(out, "\n")) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Every add records what it can and leaves what it cannot read as the last
// state had it (a file it may not open, a recorded file that became a FIFO,
// a name it refuses), rather than failing the whole state. Its messages
// name those paths; they are read in the C locale.
const std::vector<std::string> kAddEnv = {"LC_ALL=C"};

// The paths an `add --ignore-errors` could not record, from its messages.
std::vector<std::string> SkippedByAdd(std::string_view out) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"error: unable to index file '", "'"},
      {"error: unable to add '", "' to index"},
      {"error: '", "' does not have a commit checked out"},
      {"error: ", ": can only add regular files, symbolic links or git-directories"},
  };
  std::vector<std::string> names;
  for (std::string_view line : platform::Split(out, "\n")) {
    for (const auto& [head, tail] : kForms) {
      if (line.size() <= head.size() + tail.size() || !line.starts_with(head) ||
          !line.ends_with(tail)) {
        continue;
      }
      std::string name(line.substr(head.size(), line.size() - head.size() - tail.size()));
      while (name.size() > 1 && name.back() == '/') name.pop_back();  // a nested repository
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      break;
    }
  }
  return names;
}

// The names an add of named paths refused as ignored (a path, or the
// directory above it that the rules exclude), from its messages.
std::vector<std::string> IgnoredByAdd(std::string_view out) {
  std::vector<std::string> names;
  bool listing = false;
  for (std::string_view line : platform::Split(out, "\n")) {
    if (line == "The following paths are ignored by one of your .gitignore files:") {
      listing = true;
    } else if (listing && (line.empty() || line.starts_with("hint: ") ||
                           line.starts_with("error: ") || line.starts_with("fatal: "))) {
      listing = false;
    } else if (listing) {
      names.emplace_back(line);
    }
  }
  return names;
}

// The path an add found gone after it had listed it (another program
// deleted it meanwhile: a build, a test run, an editor's temporary file).
// git stops the whole add then; the path is taken as deleted.
std::optional<std::string> VanishedInAdd(std::string_view out) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"fatal: unable to stat '", "': No such file or directory"},
      {"fatal: unable to stat '", "': Not a directory"},
      {"fatal: pathspec '", "' did not match any files"},
  };
  for (std::string_view line : platform::Split(out, "\n")) {
    for (const auto& [head, tail] : kForms) {
      if (line.size() > head.size() + tail.size() && line.starts_with(head) &&
          line.ends_with(tail)) {
        return std::string(line.substr(head.size(), line.size() - head.size() - tail.size()));
      }
    }
  }
  return std::nullopt;
}

// Whether nothing stands at the path any more.
bool Gone(const std::string& file) {
  struct stat st;
  return ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// How often an add stopped by a vanished path is tried again, without it.
// An add of named paths is cheap; one of the whole tree walks all of it,
// and meets new names each time under a churn of temporary files, so a
// couple of tries are all it gets before the paths listed are added.
constexpr int kPathAddTries = 16;
constexpr int kTreeAddTries = 2;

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

Snapshot::Snapshot(std::string gitDir, std::string workDir, std::chrono::milliseconds gitTimeLimit)
    : gitDir_(std::move(gitDir)),
      workDir_(std::move(workDir)),
      settingsChecked_(std::make_shared<std::atomic<bool>>(false)),
      indexChecked_(std::make_shared<std::atomic<bool>>(false)) {
  // git resolves a relative --git-dir against its working directory, which
  // is the work tree; resolve it the same way for our own file operations.
  if (!gitDir_.empty() && !path::IsAbs(gitDir_) && !workDir_.empty()) {
    gitDir_ = path::Join({workDir_, gitDir_});
  }
  const std::string key =
      platform::HexEncode(platform::Sha256(path::Clean(workDir_))).substr(0, 16);
  indexFile_ = path::Join({gitDir_, "index-" + key});
  // Not "<index>.lock": that name is git's own lock on the index.
  lockFile_ = indexFile_ + ".flock";
  git_ = GitRunner(gitDir_, workDir_, indexFile_, gitTimeLimit);
}

Snapshot NewSnapshot(std::string gitDir, std::string workDir) {
  return Snapshot(std::move(gitDir), std::move(workDir));
}

namespace {

// The settings that keep `add .` cheap in a work tree of many files: the
// compact index form, the untracked cache, and loose objects compressed at
// level 1 (the first add of a project writes every file; level 1 costs a
// fraction of the default level for a somewhat larger store). Each is a
// line of the config file under its section, as git writes it.
struct Setting {
  std::string_view section;
  std::string_view line;
};
constexpr Setting kSettings[] = {
    {"core", "autocrlf = false"},
    {"core", "untrackedCache = true"},
    {"core", "looseCompression = 1"},
    {"index", "version = 4"},
};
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

Error Ended(const Context& ctx) { return ctx.Err().value_or(CanceledError()); }

}  // namespace

nimbo::Status Snapshot::Init() {
  // The owner's alone: it holds a copy of every project file.
  if (auto st = platform::MkdirPrivate(gitDir_); !st) {
    return FailWrap("failed to create snapshot dir", st.error());
  }
  const std::string head = path::Join({gitDir_, "HEAD"});
  if (settingsChecked_->load() && platform::Stat(head)) return Ok();
  // Concurrent first runs would otherwise both run init, and one of them
  // fails on git's lock of the new config file.
  FileLock lock(path::Join({gitDir_, "init.flock"}));
  if (!platform::Stat(head)) {
    GitRun init =
        git_.RunBare(Context::Background(), {"init"},
                     {.combine = true, .env = {"GIT_DIR=" + gitDir_, "GIT_WORK_TREE=" + workDir_}});
    if (!init.ok()) return Fail(init.Failure("git init failed"));
  } else if (settingsCurrent()) {
    settingsChecked_->store(true);
    return Ok();
  }
  // A new directory, or one made by a build that did not set these yet.
  // The outcome is ignored: without them git is only slower.
  (void)writeSettings();
  settingsChecked_->store(true);
  return Ok();
}

namespace {

// The settings the config file text lacks, as sections of their own to go
// after everything in it: git reads a section named twice as one, and the
// last value of a key wins.
std::string MissingSettings(const std::string& text) {
  std::string out;
  std::string_view open;
  for (const Setting& s : kSettings) {
    if (text.find(s.line) != std::string::npos) continue;
    if (s.section != open) {
      out += fmt::format("[{}]\n", s.section);
      open = s.section;
    }
    out += fmt::format("\t{}\n", s.line);
  }
  return out;
}

}  // namespace

bool Snapshot::settingsCurrent() const {
  auto text = platform::ReadFile(path::Join({gitDir_, "config"}));
  return text && MissingSettings(*text).empty();
}

// The config file written whole, with what `git init` put there and every
// setting above: one write, not a git run per key. REQUIRES: the init lock
// held. Not synced, as git leaves its own config file.
bool Snapshot::writeSettings() const {
  const std::string file = path::Join({gitDir_, "config"});
  auto text = platform::ReadFile(file);
  if (!text) return false;
  if (!text->empty() && text->back() != '\n') text->push_back('\n');
  *text += MissingSettings(*text);
  return platform::WriteFileAtomic(file, *text, 0644, platform::DirSync::kNoSync).has_value();
}

void Snapshot::upgradeIndex() {
  if (indexChecked_->load()) return;
  // An index written before the directory asked for version 4 keeps its
  // version until told otherwise; a missing one is created as version 4.
  // Its head alone: the version is in its first eight bytes.
  unsigned char b[8];
  const int raw = ::open(indexFile_.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  const platform::Fd fd(raw);
  if (raw >= 0 && ::pread(fd.get(), b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
    const uint32_t version =
        (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | uint32_t{b[7]};
    if (version != kIndexVersion) {
      git_.Run({"update-index", "--index-version", std::to_string(kIndexVersion)},
               {.combine = true});
    }
  }
  indexChecked_->store(true);
}

// A state is recorded in two steps, each by the cheapest route that is
// certain to give what `git add . && git write-tree` gives: the index is
// brought up to the work tree, and the tree of the index is found.
Result<std::string> Snapshot::Track(const Context& ctx) {
  std::vector<std::string> skipped;
  return Track(ctx, skipped);
}

Result<std::string> Snapshot::Track(const Context& ctx, std::vector<std::string>& skipped) {
  skipped.clear();
  if (auto st = Init(); !st) return Fail(st.error());
  IndexLock lock(lockFile_, indexFile_);
  upgradeIndex();
  // The watch is only consulted and kept up under the lock, and the tree
  // note only changes under it.
  std::shared_ptr<TreeWatch> watch =
      lock.held() ? WatchFor(gitDir_, workDir_, indexFile_) : nullptr;
  const std::optional<TreeNote> note = lock.held() ? ReadTreeNote(indexFile_) : std::nullopt;
  const TreeNote* noted = note ? &*note : nullptr;
  std::vector<std::string> names;
  Result<std::string> tree = bringIndexUp(ctx, lock.held(), watch.get(), noted, names);
  if (tree && tree->empty()) tree = treeOfIndex(ctx, lock.held(), watch.get(), noted);
  if (!tree && watch) watch->Forget();
  if (tree) {
    for (const std::string& name : names) skipped.push_back(path::Join({workDir_, name}));
  }
  return tree;
}

// The routes, in the order tried:
//   - the first state of a work tree (no index yet): written on several
//     threads where git's settings allow it (fill.h);
//   - nothing changed since the last state, as the watch sees it: that
//     state's tree, while its note still names it (so no cleanup can have
//     let git drop it);
//   - a few paths changed: git adds just those, as `add .` would (a removed
//     file is removed);
//   - else, and whenever git refuses one of the above: `add .`;
//   - should files keep vanishing under it: the paths `ls-files` lists as
//     new (not ignored), changed or deleted, added by name.
// Gives the tree when it is known without writing the index, else "".
Result<std::string> Snapshot::bringIndexUp(const Context& ctx, bool locked, TreeWatch* watch,
                                           const TreeNote* note,
                                           std::vector<std::string>& skipped) {
  if (locked && !platform::Exists(indexFile_)) {
    SearchRuleFileSpecialsOnce(workDir_);
    Result<bool> filled = FillIndex(ctx, git_);
    if (!filled) return FailWrap("git add failed", filled.error());
    if (*filled) return std::string();
  } else if (watch != nullptr) {
    WatchVerdict v = watch->Check(ctx);
    if (v.kind == WatchVerdict::Kind::kUnchanged && note != nullptr && note->digest == v.digest &&
        note->tree == v.tree) {
      return std::move(v.tree);
    }
    // What changed where git's own look may not see it (times to the
    // second) is read again by git. Should that fail, git's look stands.
    if (!v.entriesLooked) {
      if (std::optional<LoadedIndex> index = LoadIndex(indexFile_)) {
        v.rehash = EntriesGitMayMiss(workDir_, index->index);
      }
    }
    (void)SmudgeIndexEntries(indexFile_, v.rehash);
    if (v.kind == WatchVerdict::Kind::kAddPaths) {
      std::optional<GitRun> add = addPaths(ctx, std::move(v.paths), v.unasked);
      if (ctx.Done()) return FailWrap("git add failed", Ended(ctx));
      if (!add) return std::string();  // every path had gone
      if (add->ok() && watch->Answered(v.unasked, {})) return std::string();
      // Exit status 1 says that a path given was ignored or could not be
      // read. The new files the watch did not ask about may be ignored;
      // any other refusal (the rules changed meanwhile) leaves it to `add
      // .`, as does a refusal with nothing named.
      if (add->skippedSome()) {
        std::vector<std::string> names = SkippedByAdd(add->out);
        const std::vector<std::string> refused = IgnoredByAdd(add->out);
        if ((!names.empty() || !refused.empty()) && watch->Answered(v.unasked, refused)) {
          skipped = settleVanished(std::move(names));
          return std::string();
        }
      }
    }
  }
  SearchRuleFileSpecialsOnce(workDir_);
  // Each try leaves out the paths the ones before found gone.
  std::vector<std::string> args = {"add", "--ignore-errors", "--", "."};
  GitRun add;
  for (int tries = 0; tries < kTreeAddTries; ++tries) {
    add = git_.Run(ctx, args, {.combine = true, .env = kAddEnv});
    if (ctx.Done()) return FailWrap("git add failed", Ended(ctx));
    if (add.ok() || add.skippedSome()) break;
    // Left out even if back by now (the same name made again): this state
    // is of the moment git met it gone; the next one takes it.
    std::optional<std::string> gone = VanishedInAdd(add.out);
    const std::string exclude = gone ? ":(exclude,literal)" + *gone : std::string();
    if (!gone || std::find(args.begin(), args.end(), exclude) != args.end()) break;
    args.push_back(exclude);
  }
  // The list is taken once: files made after it are not met (the next
  // state takes them), so the adds end. Tracked files are listed whether
  // or not the rules ignore them now, as `add .` keeps them.
  if (!add.ok() && !add.skippedSome() && VanishedInAdd(add.out)) {
    GitRun listed = git_.Run(ctx, {"ls-files", "-z", "-t", "-o", "-m", "-d", "--exclude-standard"},
                             {.env = kAddEnv});
    if (ctx.Done()) return FailWrap("git add failed", Ended(ctx));
    if (listed.ok()) {
      // "? " an untracked path, "C " a changed one, "R " a deleted one
      // (listed again as changed).
      std::vector<std::string> paths;
      std::set<std::string> untracked;
      for (const std::string& entry : listed.Names()) {
        if (entry.size() < 3 || entry[1] != ' ') continue;
        paths.push_back(entry.substr(2));
        if (entry[0] == '?') untracked.insert(paths.back());
      }
      std::sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
      std::vector<std::string> unasked;
      std::optional<GitRun> named = addPaths(ctx, std::move(paths), unasked, untracked);
      if (ctx.Done()) return FailWrap("git add failed", Ended(ctx));
      if (!named) return std::string();  // every path had gone
      add = std::move(*named);
    }
  }
  if (!add.ok() && !add.skippedSome()) return Fail(add.Failure("git add failed"));
  skipped = settleVanished(SkippedByAdd(add.out));
  return std::string();
}

// `add` of the paths the watch names, or of those listed; a path found
// gone is left out and the rest added again (as git's next add would: the
// path is not there), and out of `unasked`, since the add tells nothing of
// it. With it go the `untracked` paths gone by then, each of which would
// stop an add in turn; a tracked one stays, so that its deletion is
// recorded. nullopt when every path went.
std::optional<GitRun> Snapshot::addPaths(const Context& ctx, std::vector<std::string> paths,
                                         std::vector<std::string>& unasked,
                                         const std::set<std::string>& untracked) {
  // Each add that stops leaves out the path git named, so an untracked
  // path stops one add at most; the tries are counted on top of those.
  const size_t tries = kPathAddTries + untracked.size();
  for (size_t n = 0; n < tries && !paths.empty(); ++n) {
    std::string list;
    for (const std::string& p : paths) {
      list += p;
      list.push_back('\0');
    }
    GitRun add =
        git_.Run(ctx,
                 {"-c", "advice.addIgnoredFile=false", "add", "--ignore-errors",
                  "--pathspec-from-file=-", "--pathspec-file-nul"},
                 {.combine = true, .input = std::move(list), .literal = true, .env = kAddEnv});
    if (add.ok() || add.skippedSome() || ctx.Done()) return add;
    std::optional<std::string> gone = VanishedInAdd(add.out);
    auto it = gone ? std::find(paths.begin(), paths.end(), *gone) : paths.end();
    if (it == paths.end()) return add;
    paths.erase(it);
    std::erase(unasked, *gone);
    std::erase_if(paths, [&](const std::string& p) {
      return untracked.contains(p) && Gone(path::Join({workDir_, p}));
    });
  }
  if (paths.empty()) return std::nullopt;
  return GitRun{.code = -1, .failure = Error("files kept vanishing while added")};
}

// Of the paths an add could not read, those since gone are no skipped
// files: they vanished while it ran. Whatever the index still holds of
// them goes, as at git's next add; the rest are the skipped ones.
std::vector<std::string> Snapshot::settleVanished(std::vector<std::string> names) {
  std::string gone;
  std::erase_if(names, [&](const std::string& name) {
    if (!Gone(path::Join({workDir_, name}))) return false;
    gone += name;
    gone.push_back('\0');
    return true;
  });
  if (!gone.empty()) {
    (void)git_.Run({"update-index", "-z", "--force-remove", "--stdin"},
                   {.combine = true, .input = std::move(gone)});
  }
  return names;
}

// The tree of the index as it is now: the one its note names when the
// entries are those it was made from, else made here from the entries
// while the last state's trees are known to be stored, else `write-tree`.
// Only under the lock: the index must not change between a tree and its
// note.
Result<std::string> Snapshot::treeOfIndex(const Context& ctx, bool locked, TreeWatch* watch,
                                          const TreeNote* note) {
  std::optional<LoadedIndex> index = locked ? LoadIndex(indexFile_) : std::nullopt;
  const std::string digest = index ? index->index.digest : std::string();
  auto done = [&](std::string hash) -> Result<std::string> {
    if (watch != nullptr) {
      if (index) {
        watch->Recorded(std::move(*index), hash);
      } else {
        watch->Forget();
      }
    }
    return hash;
  };
  if (!digest.empty()) {
    if (note != nullptr && note->digest == digest) return done(note->tree);
    if (std::optional<std::string> made =
            watch != nullptr ? watch->MakeTree(index->index, note) : std::nullopt) {
      WriteTreeNote(indexFile_, {digest, *made});
      return done(std::move(*made));
    }
  }
  GitRun tree = git_.Run(ctx, {"write-tree"});
  if (!tree.ok()) return FailWrap("git write-tree failed", *tree.failure);
  std::string hash(platform::TrimSpace(tree.out));
  if (!digest.empty()) WriteTreeNote(indexFile_, {digest, hash});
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
  GitRun diff =
      git_.Run({"diff-tree", "-r", "-z", "--name-only", "--no-renames", from, to, "--", "."});
  if (!diff.ok()) return files;
  for (const std::string& name : diff.Names()) files.push_back(path::Join({workDir_, name}));
  return files;
}

std::vector<std::string> Snapshot::Patch(const std::string& hash) {
  IndexLock lock(lockFile_, indexFile_);
  upgradeIndex();
  git_.Run({"add", "--ignore-errors", "."}, {.combine = true, .env = kAddEnv});
  GitRun diff = git_.Run({"-c", "core.autocrlf=false", "diff", "--no-ext-diff", "--name-only", "-z",
                          "--no-renames", hash, "--", "."});
  std::vector<std::string> files;
  if (!diff.ok()) return files;
  for (const std::string& name : diff.Names()) files.push_back(path::Join({workDir_, name}));
  return files;
}

bool Snapshot::updateIndex(const std::string& records) {
  if (auto st = Init(); !st) return false;
  IndexLock lock(lockFile_, indexFile_);
  if (!lock.held()) return false;
  upgradeIndex();
  return git_.Run({"update-index", "-z", "--index-info"}, {.combine = true, .input = records}).ok();
}

nimbo::Status Snapshot::Restore(const std::string& hash) {
  IndexLock lock(lockFile_, indexFile_);
  GitRun read = git_.Run({"read-tree", hash}, {.combine = true});
  if (!read.ok()) return Fail(read.Failure("restore failed"));
  GitRun checkout = git_.Run({"checkout-index", "-a", "-f"}, {.combine = true});
  if (!checkout.ok()) return Fail(checkout.Failure("restore failed"));
  return Ok();
}

std::string Snapshot::Diff(const std::string& hash) {
  IndexLock lock(lockFile_, indexFile_);
  upgradeIndex();
  git_.Run({"add", "--ignore-errors", "."}, {.combine = true, .env = kAddEnv});
  GitRun diff = git_.Run({"-c", "core.autocrlf=false", "-c", "core.quotepath=false", "diff",
                          "--no-ext-diff", hash, "--", "."});
  if (!diff.ok()) return "";
  return std::string(platform::TrimSpace(diff.out));
}

std::vector<FileDiff> Snapshot::DiffFull(const std::string& from, const std::string& to) {
  const std::vector<std::string> plain = {"-c", "core.autocrlf=false", "-c",
                                          "core.quotepath=false"};
  auto diff = [&](std::vector<std::string> args) {
    args.insert(args.begin(), plain.begin(), plain.end());
    return git_.Run(std::move(args));
  };
  GitRun status =
      diff({"diff", "--no-ext-diff", "--name-status", "--no-renames", from, to, "--", "."});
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

  GitRun numstat =
      diff({"diff", "--no-ext-diff", "--no-renames", "--numstat", from, to, "--", "."});
  if (!numstat.ok()) return {};
  auto show = [&](const std::string& hash, const std::string& name) {
    GitRun o = git_.Run({"-c", "core.autocrlf=false", "show", hash + ":" + name});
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
    (void)platform::Remove(TreeNoteFile(indexFile_));
    if (lock.held()) WatchFor(gitDir_, workDir_, indexFile_)->Forget();
  }
  GitRun gc = git_.Run({"gc", "--prune=7.days"}, {.combine = true});
  if (!gc.ok()) return Fail(gc.Failure("gc failed"));
  return Ok();
}

}  // namespace nimbo::snapshot
