// The one place that decides how Nimbo runs git in a project: what
// configuration git may act on, and how a Git tool call is judged. Callers
// say only what they run.
//
//   // The Git tool, bash allowed: git as the user's shell would run it.
//   git::Run run = git::UsersRun(call);
//   // The Git tool, bash denied: judged first; a refusal names its reason.
//   Result<git::Run> run = git::JudgedRun(ctx, call, workDir, judge);
//   // The system prompt's facts: read-only, every program a repository names off.
//   std::optional<std::string> out = git::ReadOnly(ctx, *repo, {"status", "--porcelain"});
//   // The snapshots, against their private store.
//   cmd.argv = {"git"}; cmd.argv += git::PrivateStoreArgs();
//
// Two kinds of configuration. The user's own (the system and global files
// and what they include, the user's core.hooksPath, credential helpers,
// excludes file, signing) is trusted and kept as the user's shell sees it.
// What the repository brings (.git/config, the worktree and submodule
// configurations, what they include, the drivers they define, the hooks
// in the repository's hooks directory) is judged key by key (keys.h).
//
// With bash denied a call never changes what git does without saying so:
// when the repository's configuration or hooks would make it run a program
// (a filter, a hook that can stop or change what git stores or sends,
// signing, a merge driver, a credential helper, a remote repository's
// hooks), it is refused before git runs, naming the key or hook. Hooks that
// only follow an operation are skipped, and the result says so. A read-only
// call (status, diff, log, show, blame, stash list and show) runs with the
// repository's programs off where that cannot change anything stored, and
// says what was off. Every path a call names is judged by the caller's
// rules, with git's own expansions ("~", pathspecs from the top, the
// two-path diff git turns into a comparison of any two files).
//
// What was judged is what runs: a Run holds the process's one lock on Git
// calls until it is dropped, so no other Git call judges or runs in
// between, and the files it judged (git directories, included
// configuration) are ones the model's file tools may not write with bash
// denied (GitControlPath).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/git/call.h"
#include "internal/git/repo.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/mutex.h"

namespace nimbo::git {

// How one Git tool call runs.
struct Run {
  std::vector<std::string> args;   // after "git"
  std::vector<std::string> env;    // further "KEY=value" entries
  std::vector<std::string> notes;  // what the answer must add ("Note: ...")
  // The process's lock on Git calls, held until git has run.
  std::unique_lock<platform::Mutex> hold;
};

// With bash allowed: the call as it is, under the user's configuration and
// the repository's, as the user's shell would run it.
Run UsersRun(const Call& call);

struct Judge {
  // The caller's rules for one path the call names or git would read (an
  // error is a refusal whose text names its rule).
  std::function<Status(const std::string& path)> permitPath;
  // The rule that denied bash for this call, as the rules word it ("rule
  // bash * deny, on git push"); every refusal of a program names it.
  std::string bashRule;
  // The whole text of that denial, for a call that is a command line to
  // the rules (an option outside the harmless ones, a program's URL).
  std::string bashRefusal;
};

// With bash denied. An error of ErrorCode::kPermissionDenied is a refusal;
// its message is the whole reason ("the repository's filter.x.clean runs a
// program: ..."). Other errors: git could not be asked about the
// repository.
Result<Run> JudgedRun(const Context& ctx, const Call& call, const std::string& workDir,
                      const Judge& judge);

// Runs `git <args>` in the repository's directory read-only: every program
// its configuration names off, no hook, no index written, and no git
// started in its submodules. The output on success; nullopt when git
// fails or cannot run.
std::optional<std::string> ReadOnly(const Context& ctx, const Repository& repo,
                                    std::vector<std::string> args);

// The global options of every git run against the snapshots' private
// store, whose configuration is the user's and ours: no hook, monitor,
// helper, editor or pager that a configuration names runs for a snapshot.
std::vector<std::string> PrivateStoreArgs();

// Whether a file the model's tools would write is one git reads as
// configuration or programs: anything in a git directory (a ".git", or a
// directory git would take for one), or a file that the configuration of
// `workDir`'s repository includes. With bash denied such a write is judged
// as bash, so that what a Git call judged stays as judged.
bool GitControlPath(const Context& ctx, const std::string& workDir, const std::string& path);

}  // namespace nimbo::git
