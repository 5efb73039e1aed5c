// The one way the snapshot code runs git: on RunProcess, against the
// private directory, one work tree and that work tree's own index.
//
//   GitRunner git(gitDir, workDir, indexFile);
//   GitRun tree = git.Run(ctx, {"write-tree"});
//   if (!tree.ok()) return Fail(tree.Failure("git write-tree failed"));
//
// Every command gets "--git-dir <G> --work-tree <W>" in front of its
// arguments, runs in the work tree with GIT_INDEX_FILE set, and runs to its
// end unless the context ends (its whole process group is then killed).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::session {

// What one git run gave.
struct GitRun {
  std::string out;  // standard output, or both streams when combined
  std::string err;  // standard error when not combined
  int code = -1;    // exit status; -1 when it could not start or was killed
  std::optional<Error> failure;  // why it did not exit with 0

  bool ok() const { return !failure.has_value(); }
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

class GitRunner {
 public:
  GitRunner() = default;
  GitRunner(std::string gitDir, std::string workDir, std::string indexFile);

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
};

}  // namespace nimbo::session
