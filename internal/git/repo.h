// What git finds for a directory: where its repository is, how it is laid
// out, and the configuration git reads there. Every git run Nimbo makes in
// a project (the system prompt's facts, the Git tool's judgement, the
// checks on files the model writes) takes these from here.
//
//   std::shared_ptr<const Repository> repo = git::FindRepository(ctx, dir);
//   if (repo->found) ... repo->gitDir, repo->top, repo->config ...
//
// Asked of git once (`rev-parse` for the layout, `config --list` for the
// configuration) and kept for the process while the files that decide them
// stand as they were: every `.git` from the directory up to the top of its
// work tree, the git directory's HEAD, config and pointers, each
// configuration file read and each file an include names (present or not),
// and the variables of git's environment. A file changed too recently to
// tell a later change by its time is not trusted: the next call asks again.
// So a long-running `serve` asks once per change, not once per turn.
//
// Thread-safe: concurrent callers share one cache; the records handed out
// are never changed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/git/config.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::git {

struct Repository {
  std::string dir;  // the directory asked about, absolute and cleaned
  bool found = false;
  std::string gitDir;     // absolute
  std::string commonDir;  // absolute; a linked worktree's is its main repository's
  std::string top;        // the top of the work tree; empty when there is none
  bool bare = false;
  // Every scope, as git reads it in `dir`; only the user's outside a
  // repository.
  Config config;
  std::optional<Error> configError;  // set when git could not list it

  // Where git looks for the repository's hooks when no core.hooksPath says
  // otherwise.
  std::string DefaultHooksDir() const { return commonDir + "/hooks"; }
};

// The facts for `dir` (empty: the process's working directory). Never
// fails: a directory git finds no repository for gives `found` false.
std::shared_ptr<const Repository> FindRepository(const Context& ctx, const std::string& dir);

// The submodules below a repository's work tree, nested ones included:
// those kept in its modules directory and those whose work trees its index
// records (a repository added in place, without .gitmodules). Git starts
// itself in each of them (a status asks each whether it changed), under
// the configuration kept there.
struct Submodule {
  std::string gitDir;    // absolute
  std::string workTree;  // absolute; empty when only its git directory was found
};
struct Submodules {
  std::vector<Submodule> list;
  Config config;  // all of their configurations, every entry the repository's
  std::optional<Error> error;  // set when they could not all be read
};
// Kept like the repository's facts, while the index and the configurations
// stand. Costs a listing of the index (`ls-files --stage`) when asked anew.
std::shared_ptr<const Submodules> FindSubmodules(const Context& ctx, const Repository& repo);

// Forgets every kept fact (tests that rewrite files faster than their
// times can tell).
void ForgetRepositoriesForTesting();

}  // namespace nimbo::git
