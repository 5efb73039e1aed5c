// What keeps a Git call that the bash rules would refuse from running a
// program or reaching files outside: the allow-list its options are judged
// by, where its remotes lead, and the configuration it runs under.
//
// Git runs programs that its options, its configuration and the
// repositories it talks to name. So a call counts as harmless only when
// every option is one of a table of options known to be harmless for its
// sub-command, and every repository it contacts is reached over the
// network. Anything else is what it is: a command line for the bash rules,
// with the paths it names for external_directory (JudgeGitArgs).
//
// A harmless call still runs under the repository's own configuration,
// which may name programs of its own. Run confined (PrepareConfinedGit),
// git gets platform::ConfineGit's overrides, and the commands that show
// diffs --no-ext-diff and --no-textconv. What cannot be held that way is
// refused, naming the setting.
//
//   if (auto use = JudgeGitArgs("push", {"push", "ev"}, work, lazyConfig)) ...  // bash
//   auto confined = PrepareConfinedGit(ctx, work, "status", {"status"});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/git.h"
#include "internal/tool/tool.h"

namespace nimbo::tool {

using platform::GitConfig;
using platform::GitConfigEntry;
using platform::ReadGitConfig;

// Gives the configuration of the call's repository when a judgement needs
// it (where remotes lead); nullptr when it cannot be read.
using GitConfigSource = std::function<const GitConfig*()>;

// Where a repository named by a remote, a URL or a path leads.
enum class GitRepoKind {
  kNetwork,  // http(s), ssh, git: the programs run on the other side
  kLocal,    // a path or file://: its hooks and configuration run here
  kProgram,  // ext::, another transport helper, or a remote with a vcs
};
struct GitRepoTarget {
  GitRepoKind kind = GitRepoKind::kNetwork;
  std::string path;  // for kLocal: the path as written ("~" expanded)
};
// Where `url` leads as git takes it, once rewritten by the configuration's
// insteadOf (the caller's part).
GitRepoTarget ClassifyGitUrl(std::string_view url);

// The allow-list judgement of one call: `argv` is the call's arguments as
// BuildGitArgs gives them (the sub-command first), `op` its operation.
// nullopt when it is harmless; else the command line (for the bash rules)
// and the paths it names.
std::optional<ProgramUse> JudgeGitArgs(std::string_view op, const std::vector<std::string>& argv,
                                       const std::string& workDir, const GitConfigSource& config);

// How to run one harmless call confined.
struct ConfinedGit {
  std::vector<std::string> argv;  // after "git": the overrides, then the call
  std::vector<std::string> env;   // further "KEY=value" entries
  GitConfig config;               // the repository's own, as read for it
};
// Errors are refusals for the model, naming the setting: "the repository's
// configuration sets include.path (file:.git/config) ...".
Result<ConfinedGit> PrepareConfinedGit(const Context& ctx, const std::string& workDir,
                                       std::string_view op, const std::vector<std::string>& argv);

}  // namespace nimbo::tool
