// Running git in a repository that someone else may have written. Git's
// configuration names programs for git to start at the most ordinary
// commands (a status runs the file-system monitor and the clean filters, a
// commit its hooks, a diff the external diff), and a repository that arrives
// with its .git (an archive, a copied work tree) brings a configuration of
// its own. Every run of git that walks a work tree the model writes passes
// overrides on the command line (`-c`), where they outrank every
// configuration file and reach the git processes git starts in submodules.
//
//   auto confined = platform::ConfineGit(ctx, workDir);
//   if (!confined) ...                     // refused: the text names the setting
//   cmd.argv = {"git"}; cmd.argv += confined->args; cmd.argv += {"status"};
//   cmd.env += confined->env;
//
// GitNoProgramArgs is the fixed part alone, for git runs whose configuration
// is the user's and ours (the snapshots, against their own git directory).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::platform {

struct GitOverride {
  std::string_view key;      // as git lists it: section.name, lower case
  std::string_view neutral;  // the value that makes git run nothing of its own
  // Kept at `neutral` whatever the user's own configuration says: hooks
  // would run the repository's .git/hooks, and the local and ext transports
  // run programs of whichever repository or command line they name.
  bool always = false;
};

// The settings under fixed names, in the order passed.
std::span<const GitOverride> GitProgramOverrides();

// "-c", "key=value" for each of them with its neutral value.
std::vector<std::string> GitNoProgramArgs();

// One setting as git lists it.
struct GitConfigEntry {
  std::string scope;   // "system", "global", "local", "worktree", "command"
  std::string origin;  // "file:<path>", "command line:", ...
  std::string key;     // section and name in lower case, subsection as written
  std::string value;
  // The user's own (system, global, or the command line the user's
  // environment gave), as against the repository's.
  bool trusted = false;
};

struct GitConfig {
  std::vector<GitConfigEntry> entries;

  // Every value of `key`, in the order git reads them.
  std::vector<std::string> Values(std::string_view key) const;
  // Whether any key starts with `prefix`.
  bool HasPrefix(std::string_view prefix) const;
};

// The configuration that git started in `dir` sees, every scope, with the
// files of `extra` read as the repository's own (the configurations of its
// submodules). Runs `git config --list`, which starts no program.
Result<GitConfig> ReadGitConfig(const Context& ctx, const std::string& dir,
                                const std::vector<std::string>& extra = {});

// How to run git in a repository so that nothing its configuration names
// can start a program.
struct GitConfinement {
  // Global options for after "git": --no-pager and the overrides.
  std::vector<std::string> args;
  std::vector<std::string> env;  // further "KEY=value" entries
  // The repository's configuration as read, its submodules' included
  // (scope "command", origin a file).
  GitConfig config;
};

// The fixed overrides with the user's own value where the user set one (a
// credential helper, a signing program), and the settings under names the
// repository's configuration and its submodules' chose (filter and merge
// drivers, per-URL credential helpers, per-remote programs, files git
// reads) with the user's value or a neutral one. External diffs and text
// conversions cannot be switched off here (an empty program is run); the
// commands that show diffs take --no-ext-diff and --no-textconv.
//
// Refused, as an error of ErrorCode::kPermissionDenied naming the setting:
// an include (the included file is not held while git runs), a work tree
// elsewhere (core.worktree), a git directory kept in the work tree outside
// any ".git" (as writable as any file there), a setting whose name a `-c`
// cannot hold. Other errors: git could not be run at all.
Result<GitConfinement> ConfineGit(const Context& ctx, const std::string& dir);

}  // namespace nimbo::platform
