// File snapshots of a work tree, kept as git tree objects in a private git
// directory.
//
// A snapshot state is the hash of a tree object that no commit and no
// reference points to; the project's own repository is never touched. The
// turn loop takes one state before a model call and one after it and asks
// which files differ; the store's revert operations put files back from the
// same directory.
//
//   Snapshot snap = NewSnapshot(path::Join({config::GetConfigDir(), "snapshot"}),
//                               config::GetProjectDir());
//   Result<std::string> before = snap.Track();
//   ...  // tools change files
//   std::vector<std::string> changed = snap.Patch(*before);  // absolute paths
//
// Every operation is a short run of `git` commands in the work tree, each
// with a time limit (runner.h); a Track given a context also has its
// git runs killed when the context ends. No git command waits on a FIFO of
// the work tree: FIFOs at the names of git's rule files are taken as no
// rule files, as git takes one it cannot read.
//
// The turn loop records each state once and compares states by their trees
// (an add that left the entries as they were reuses the tree last written
// from them):
//
//   Result<std::string> after = snap.Track();          // at most one `add .`
//   std::vector<std::string> changed = snap.Changed(*before, *after);
//
// A later state of a work tree is first looked for without git: when the
// files and directories git would look at are as the last state recorded
// them, that state's tree is the answer; when a few paths changed, git adds
// just those (watch.h).
//
// The first state of a work tree is written without git's add where that
// gives the same index and tree (fill.h), on several threads.
//
// The directory is set up for large work trees when it is created (index
// version 4, the untracked cache, loose objects compressed at level 1):
// one `git init`, then its config file written whole with the settings; a
// directory made by an earlier build gets the same settings, and each work
// tree's index the same version, on first use. The store holds every object
// it names itself: it never borrows objects from the project's repository,
// which may be pruned or rewritten.
//
// One git directory serves every project of the user, but each work tree has
// its own index file there (named from a hash of the work tree's path), and
// every sequence of commands that reads or writes that index holds an
// exclusive file lock beside it. So two projects, or two processes in one
// project, never record each other's files, and one process's add is never
// mixed with another's tree. Thread-safe in the same way: concurrent calls
// on one work tree wait for each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/snapshot/runner.h"

namespace nimbo::snapshot {

class TreeWatch;
struct TreeNote;

// Files to put back to their content in one state.
struct SnapshotPatch {
  std::string Hash{};                // tree hash of the state
  std::vector<std::string> Files{};  // absolute paths
};

// One changed file between two states.
struct FileDiff {
  std::string File{};    // as git names it, relative to the work tree
  std::string Before{};  // whole content; empty when absent or not counted in lines
  std::string After{};
  int64_t Additions = 0;
  int64_t Deletions = 0;
  std::string Status{};  // "added", "deleted" or "modified"
};

// {"hash", "files"} and {"file", "before", "after", "additions",
// "deletions", "status"}, in that order.
platform::OrderedJson ToJSON(const SnapshotPatch& p);
platform::OrderedJson ToJSON(const FileDiff& d);

class Snapshot {
 public:
  // `gitTimeLimit`: how long each git command may run (tests take less).
  Snapshot(std::string gitDir, std::string workDir,
           std::chrono::milliseconds gitTimeLimit = kGitTimeLimit);

  const std::string& GitDir() const { return gitDir_; }
  const std::string& WorkDir() const { return workDir_; }

  // Makes sure the git directory exists as a repository set up for large
  // work trees (see above). Errors: "failed to create snapshot dir: ...",
  // "git init failed: <output>: ...".
  nimbo::Status Init();
  // The tree hash of the work tree as it is now (files that the work tree's
  // ignore rules exclude are not recorded). Errors: those of Init,
  // "git add failed: <output>: ...", "git write-tree failed: ...". When
  // `ctx` ends, the git run in progress is killed and its failure returned;
  // the index is left as it was before the call.
  //
  // A file git cannot read (one the user may not open, a recorded file
  // that became a FIFO or a socket, a name git refuses) is left as the last
  // state had it, and the rest is recorded; the second form gives the
  // absolute paths of such files. A file that vanishes while the state is
  // taken (another program deleted it) is taken as deleted, not as a
  // failure of the state.
  Result<std::string> Track(const Context& ctx = Context::Background());
  Result<std::string> Track(const Context& ctx, std::vector<std::string>& skipped);
  // Absolute paths of the files that differ between two recorded states, in
  // git's order (a renamed file counts as its old and its new path); empty
  // on any failure. Reads no file of the work tree.
  std::vector<std::string> Changed(const std::string& from, const std::string& to);
  // Absolute paths of the files that differ between `hash` and the work tree
  // now: Track followed by Changed. Empty on any failure.
  std::vector<std::string> Patch(const std::string& hash);
  // Writes every file recorded in `hash` back into the work tree; files the
  // state does not record are left alone. Error: "restore failed: <output>: ...".
  nimbo::Status Restore(const std::string& hash);
  // Puts each listed path back to its entry in the first patch's state
  // that git can read: a file or link there is written as exactly that
  // entry (its content, its mode, a link as a link); a path the state holds
  // no file at is removed. Nothing is reached through a symbolic link of
  // the work tree, and nothing outside it is touched; a git command that
  // fails (missing object, no git) never leads to a removal. A directory
  // in the way is removed only when empty, so no file that no state records
  // is lost. A path already gone, or gone with its directory, counts as
  // put back. Afterwards a fresh state of the work tree is compared with
  // every path's entry; the paths that could not be put back or differ are
  // reported: "failed to revert <path>: <why>[; <path>: <why>...]".
  nimbo::Status Revert(const std::vector<SnapshotPatch>& patches);
  // The unified diff between `hash` and the work tree now, trimmed; empty on
  // any failure.
  std::string Diff(const std::string& hash);
  // One FileDiff per file changed between two states, in git's order; empty
  // on any failure.
  std::vector<FileDiff> DiffFull(const std::string& from, const std::string& to);
  // Lets git drop unreferenced objects older than seven days.
  // Error: "gc failed: <output>: ...".
  nimbo::Status Cleanup();

 private:
  std::string gitDir_;
  std::string workDir_;
  std::string indexFile_;  // inside gitDir_, one per work tree
  std::string lockFile_;   // guards indexFile_ across threads and processes
  GitRunner git_;          // every git run, on indexFile_
  // Set once this record has made sure the directory's settings and its
  // index are current; shared by copies of the record.
  std::shared_ptr<std::atomic<bool>> settingsChecked_;
  std::shared_ptr<std::atomic<bool>> indexChecked_;

  bool settingsCurrent() const;
  bool writeSettings() const;
  // Parts of bringIndexUp, under the lock when it holds one.
  std::optional<GitRun> addPaths(const Context& ctx, std::vector<std::string> paths,
                                 std::vector<std::string>& unasked,
                                 const std::set<std::string>& untracked = {});
  std::vector<std::string> settleVanished(std::vector<std::string> names);
  // `git update-index -z --index-info` of these records, under the lock.
  bool updateIndex(const std::string& records);
  void upgradeIndex();  // REQUIRES: lockFile_ held
  // The two halves of Track. REQUIRES: lockFile_ held when `locked`; the
  // watch only then.
  // `note`: the tree note as read at the start, or null.
  // `skipped`: the paths git could not record, relative.
  Result<std::string> bringIndexUp(const Context& ctx, bool locked, TreeWatch* watch,
                                   const TreeNote* note, std::vector<std::string>& skipped);
  Result<std::string> treeOfIndex(const Context& ctx, bool locked, TreeWatch* watch,
                                  const TreeNote* note);
};

Snapshot NewSnapshot(std::string gitDir, std::string workDir);

// Decodes a name as git prints it: a name in double quotes has git's C-style
// escapes (\", \\, \n, \t, octal bytes, ...) undone; any other text, and a
// quoted name git could not have written, is returned unchanged.
std::string UnquoteGitPath(std::string_view name);

}  // namespace nimbo::snapshot
