// The one way the snapshot code runs git: on RunProcess, against the
// private directory, one work tree and that work tree's own index.
//
//   GitRunner git(gitDir, workDir, indexFile);
//   GitRun tree = git.Run(ctx, {"write-tree"});
//   if (!tree.ok()) return Fail(tree.Failure("git write-tree failed"));
//
// Every command gets "--git-dir <G> --work-tree <W>" in front of its
// arguments, runs in the work tree with GIT_INDEX_FILE set, and runs to its
// end unless the context ends or its time limit passes (its whole process
// group is then killed).
//
// git opens the work tree's ".gitignore" and ".gitattributes" files as it
// walks, and an open of a FIFO waits for a writer that never comes. While a
// command runs, every FIFO known at those names is opened for writing and
// closed again as soon as git waits on it, so git reads an empty file: no
// rules, as it takes a file it cannot open. A command still running after a
// moment has the work tree searched for such FIFOs (ones made since); a
// device at those names (opening one can act by itself) is never handed to
// git: the command is stopped, and no later one starts while it is there.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::snapshot {

// What one git run gave.
struct GitRun {
  std::string out;  // standard output, or both streams when combined
  std::string err;  // standard error when not combined
  int code = -1;    // exit status; -1 when it could not start or was killed
  std::optional<Error> failure;  // why it did not exit with 0

  bool ok() const { return !failure.has_value(); }
  // An `add --ignore-errors` that recorded everything but the files it
  // could not read (exit status 1).
  bool skippedSome() const { return code == 1; }
  // "<what>: <output>: <why>", as the snapshot errors read.
  Error Failure(std::string_view what) const;
  // The output's NUL-separated names, empty ones dropped.
  std::vector<std::string> Names() const;
};

struct GitOptions {
  bool combine = false;                // standard error into `out`
  std::optional<std::string> input{};  // standard input; nullopt: none
  // Every path argument a file name, never a pattern: paths come from
  // session files, which may have been imported.
  bool literal = false;
  std::vector<std::string> env{};  // further "KEY=value" entries
};

// How long one git command may run before it is killed: a backstop for
// whatever may hold it forever (a file system that stopped answering, a
// rule file outside the work tree that never ends), well above what an
// `add .` of a very large tree takes.
inline constexpr std::chrono::minutes kGitTimeLimit{10};

// The FIFOs and devices of a work tree that stand at the names of git's
// rule files, as the last search found them (relative paths).
struct RuleFileSpecials {
  std::vector<std::string> fifos;
  std::vector<std::string> devices;
};
// Searches the work tree for them without following links or entering a
// ".git"; gives up (with what it found) when `stop` is set.
RuleFileSpecials FindRuleFileSpecials(const std::string& workDir, const std::atomic<bool>& stop);
// Searches the work tree once in the process, before the first command
// that walks all of it without the watch having looked first (the first
// state, an `add .`), so that not even that one meets a FIFO or a device
// unguarded.
void SearchRuleFileSpecialsOnce(const std::string& workDir);
// Tells the runners of the work tree about FIFOs and devices at rule-file
// names found elsewhere (the watch lists the directories git walks): they
// are guarded from the next command on. Relative paths.
void NoteRuleFileSpecials(const std::string& workDir, const RuleFileSpecials& found);

class GitRunner {
 public:
  GitRunner() = default;
  // `timeLimit`: how long each command may run (tests take less).
  GitRunner(std::string gitDir, std::string workDir, std::string indexFile,
            std::chrono::milliseconds timeLimit = kGitTimeLimit);

  GitRun Run(const Context& ctx, std::vector<std::string> args, GitOptions options = {}) const;
  GitRun Run(std::vector<std::string> args, GitOptions options = {}) const {
    return Run(Context::Background(), std::move(args), std::move(options));
  }
  // The arguments as given, without the directories in front (`init`,
  // which takes them from the environment).
  GitRun RunBare(const Context& ctx, std::vector<std::string> args, GitOptions options) const;

  const std::string& gitDir() const { return gitDir_; }
  const std::string& workDir() const { return workDir_; }
  const std::string& indexFile() const { return indexFile_; }

 private:
  std::string gitDir_, workDir_, indexFile_;
  std::chrono::milliseconds timeLimit_ = kGitTimeLimit;
};

}  // namespace nimbo::snapshot
