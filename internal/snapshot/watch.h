// Telling, without running git, what `add .` would change in a work tree's
// private index.
//
// After each state is recorded, the watch keeps what the index holds (every
// file's status data and object) and what the directories git walks list.
// The next state first looks at the work tree itself:
//   - every recorded file is compared with the status data in the index, as
//     git compares it; a file as new as the index (git then reads it again)
//     or one whose status data alone changed is hashed here, where git's
//     settings store files as their bytes;
//   - every directory git walks is compared with its recorded times, and one
//     that changed (or changed too recently to be sure of) is listed again;
//     a name in it that the index does not hold is asked of git's ignore
//     rules once while those rules stand: a directory's by `check-ignore`,
//     a file's by the add that takes it (which refuses an ignored one);
//   - the files that make up those rules and settings (the exclude file,
//     the configuration files, the user's ignore file) are compared too.
// The verdict is that nothing changed (the last tree stands), that only
// some paths changed (git adds just those), or that git must look at
// everything. Anything not covered above goes to the last: a changed ignore
// or attributes file, a nested repository, a file that became a directory,
// a directory that became anything else, unusual index contents or
// settings. An index the process did not record itself (from an earlier
// process, or another one) is taken as git wrote it, with the tree its note
// names. Settings git takes from the environment (GIT_CONFIG_GLOBAL,
// GIT_CONFIG_COUNT, ...) and configuration files that include others are
// read as git reads them: the files read and those the includes name are
// among the files compared. Only GIT_CONFIG (which `config --list` reads
// and an add does not) and objects kept elsewhere leave it all to git.
// With attributes in the index, a file is never hashed here: one that
// changed goes to git by name.
//
// Within a process the kernel is asked too (inotify): once every directory
// holding an entry is watched, a later check looks only at the entries of
// the directories an event named, at files of more than one name (changed
// through another, their directory here hears nothing) and at those the
// last check found changed; a watched directory with no event stands as
// last listed. Lost events, a watched directory gone or moved, an index
// written elsewhere or a watch refused: the next check looks at everything
// again. So a state in which nothing changed costs no git run and no look
// at each file, in `serve` from turn to turn and within a `run`. What the
// kernel does not tell a directory's watch (a file given a second name
// outside the work tree after the last look and written through it, or
// written through a mapping and never closed) is caught by the full look
// taken at least once a minute.
//
// What the watch keeps is of the order of git's own index: each entry's
// status data and object with its name in one buffer of names, each
// listing's names in one buffer, and the last few states as the entries
// each changed.
//
// A wrong "nothing changed" would leave a change out of a state, so every
// rule errs towards running git. Directory times come from a coarse clock:
// a listing is trusted only when the directory had not changed for a margin
// before it was read, and a directory that changed since is read again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"

namespace nimbo::snapshot {

struct TreeNote;

// One index entry as git keeps it: the status data truncated to 32 bits,
// the mode and the object.
struct IndexEntry {
  // Relative to the work tree, '/' between components; kept in the
  // ParsedIndex's one buffer of names.
  std::string_view name;
  uint32_t ctimeSec = 0, ctimeNsec = 0, mtimeSec = 0, mtimeNsec = 0, dev = 0, ino = 0, mode = 0,
           uid = 0, gid = 0, size = 0;
  std::array<unsigned char, 20> object{};
};

// A version 4 index read whole. `digest` names what a tree written from it
// depends on (each entry's path, mode and object, in order); empty when the
// index holds anything but plain entries at stage 0 (extended flags, merge
// stages), and then nothing here relies on it. `plain` also rules out what
// makes git skip looking at files: the assume-unchanged flag, links to
// other repositories, a split index or a file system monitor.
struct ParsedIndex {
  std::vector<IndexEntry> entries;
  std::string digest;
  bool plain = false;
  // Every entry's name, one after another: a few bytes an entry, where a
  // string each would cost a heap block each. Moved, never copied, so the
  // names stay where the entries point.
  std::vector<char> names;

  ParsedIndex() = default;
  ParsedIndex(ParsedIndex&&) = default;
  ParsedIndex& operator=(ParsedIndex&&) = default;
  ParsedIndex(const ParsedIndex&) = delete;
  ParsedIndex& operator=(const ParsedIndex&) = delete;
};

// nullopt when not a version 4 index, or malformed.
std::optional<ParsedIndex> ParseIndex(std::string_view data);

// Makes git read the files of these entries (relative names) again at its
// next add, whatever their status data say: each entry's size is set to 0,
// the mark git itself gives an entry it cannot trust. git compares file
// times to the second, so a file rewritten at its old size within the
// second of the last state, its time put back, would keep its old object.
// REQUIRES: the index lock held. false when the index could not be
// rewritten.
bool SmudgeIndexEntries(const std::string& indexFile, const std::vector<std::string>& names);
// The entries whose files changed where git's own look may not see it:
// their size and their modification time to the second are as recorded,
// some finer status is not. For an add the watch cannot vouch for.
std::vector<std::string> EntriesGitMayMiss(const std::string& workDir, const ParsedIndex& index);

// What lstat says of a file, as far as a change to it shows.
struct FileStamp {
  bool exists = false;
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  uint32_t mode = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StampOf(const std::string& file);

// An index file parsed as read, a window at a time (the file is never held
// beside its entries), with the status it had throughout the read.
struct LoadedIndex {
  ParsedIndex index;
  FileStamp stamp;
};
// nullopt when missing, changing while read, or not parsed.
std::optional<LoadedIndex> LoadIndex(const std::string& file);

struct WatchVerdict {
  enum class Kind { kAddAll, kAddPaths, kUnchanged };
  Kind kind = Kind::kAddAll;
  std::vector<std::string> paths;  // kAddPaths: relative to the work tree
  // kAddPaths: the new files among `paths` whose ignore rules the watch
  // did not ask; the add names those it refuses (TreeWatch::Answered).
  // Sorted.
  std::vector<std::string> unasked;
  // Entries whose files the watch saw change where git's own look may call
  // them clean: git must read them again (SmudgeIndexEntries).
  std::vector<std::string> rehash;
  // Whether the watch looked at every entry (else `rehash` tells nothing).
  bool entriesLooked = false;
  std::string tree;                // kUnchanged: the tree of the last state
  std::string digest;              // kUnchanged: ParsedIndex::digest of its index
};

// Whether the file system of `dir` keeps a directory's time the moment an
// entry is made or removed in it, to the nanosecond, as local disk and
// memory file systems do (a network file system may show a cached time).
// Elsewhere every check answers kAddAll.
bool LocalTimesKept(const std::string& dir);

// How the checks of this process ended, for tests and benchmarks.
struct WatchCounts {
  uint64_t unchanged = 0, addPaths = 0, addAll = 0;
  // Checks that looked only where the kernel said something changed.
  uint64_t notified = 0;
};
WatchCounts WatchCountsNow();

class TreeWatch {
 public:
  TreeWatch(std::string gitDir, std::string workDir, std::string indexFile);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  // What `add .` would do now. REQUIRES: the index lock is held from here
  // through the git run to Recorded or Forget.
  WatchVerdict Check(const Context& ctx);
  // The index was written and `tree` is its tree; `index` is what was read
  // of it after the write.
  void Recorded(LoadedIndex index, const std::string& tree);
  // What the add of a kAddPaths verdict said of its unasked paths: `named`
  // are the names it refused as ignored (a path, or a directory above
  // paths). Kept for the next checks; false when a name is not one of
  // those paths or above one (the add then tells nothing certain).
  bool Answered(const std::vector<std::string>& unasked, const std::vector<std::string>& named);
  // Something failed or was cut short: what was recorded is dropped, and
  // the next check starts from the index as it is on disk.
  void Forget();
  // The tree of `index` made here instead of by `write-tree`: the trees it
  // shares with the last recorded state are known to be stored, the others
  // are written as loose objects. Only while `note` (the tree note as read;
  // null when there is none) still names that state's tree, which tells
  // that no cleanup since let git drop objects. nullopt: left to
  // `write-tree`.
  std::optional<std::string> MakeTree(const ParsedIndex& index, const TreeNote* note);
  // The paths whose entries differ between two of the last few recorded
  // states, in git's order, as `diff-tree -r --no-renames` names them;
  // nullopt when either state is not among them.
  std::optional<std::vector<std::string>> Changed(const std::string& from, const std::string& to);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The note beside an index naming the tree last made from it, so that a
// state whose entries are as they were needs no `write-tree`: a line with
// ParsedIndex::digest, a line with the tree's name. Read and written under
// the index lock; not synced (a note lost in a crash costs one more
// `write-tree`).
std::string TreeNoteFile(const std::string& indexFile);
struct TreeNote {
  std::string digest;
  std::string tree;
};
// nullopt when missing or not whole.
std::optional<TreeNote> ReadTreeNote(const std::string& indexFile);
void WriteTreeNote(const std::string& indexFile, const TreeNote& note);

// The watch of one index file, shared by every snapshot of the process.
std::shared_ptr<TreeWatch> WatchFor(const std::string& gitDir, const std::string& workDir,
                                    const std::string& indexFile);

}  // namespace nimbo::snapshot
