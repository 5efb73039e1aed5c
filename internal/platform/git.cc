#include "internal/platform/git.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::platform {

std::span<const GitOverride> GitProgramOverrides() {
  static constexpr GitOverride kOverrides[] = {
      // Run at every status, diff and add that reads the work tree.
      {"core.fsmonitor", "false"},
      // /dev/null can hold no hook, and nobody can make it hold one.
      {"core.hookspath", "/dev/null", true},
      {"core.sshcommand", "ssh"},
      // Empty: no asking program; with prompts off git then gives up.
      {"core.askpass", ""},
      // ":" is git's own word for "no editor".
      {"core.editor", ":"},
      {"sequence.editor", ":"},
      {"core.pager", "cat"},
      // Asked for the refs of alternate object stores on fetch and push.
      {"core.alternaterefscommand", "true"},
      // An empty helper empties the list of helpers.
      {"credential.helper", ""},
      {"gpg.program", "gpg"},
      {"gpg.openpgp.program", "gpg"},
      {"gpg.x509.program", "gpgsm"},
      {"gpg.ssh.program", "ssh-keygen"},
      {"commit.gpgsign", "false"},
      {"tag.gpgsign", "false"},
      {"push.gpgsign", "false"},
      {"log.showsignature", "false"},
      // A push or fetch to a local path runs the receiving repository's
      // hooks and configuration, beyond the reach of these overrides; ext::
      // runs the command its URL holds.
      {"protocol.file.allow", "never", true},
      {"protocol.ext.allow", "never", true},
      // A directory the model filled with HEAD, config, objects and refs is
      // otherwise taken for a bare repository, with the configuration it
      // wrote.
      {"safe.barerepository", "explicit", true},
  };
  return kOverrides;
}

std::vector<std::string> GitNoProgramArgs() {
  std::vector<std::string> args;
  for (const GitOverride& o : GitProgramOverrides()) {
    args.emplace_back("-c");
    args.push_back(std::string(o.key) + "=" + std::string(o.neutral));
  }
  return args;
}

namespace {

using Args = std::vector<std::string>;

constexpr auto kLookTimeLimit = std::chrono::seconds(30);

Result<std::string> RunGitQuietly(const Context& ctx, const std::string& dir, Args argv) {
  Command cmd;
  cmd.argv = GitNoProgramArgs();
  cmd.argv.insert(cmd.argv.begin(), "git");
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(argv.begin()),
                  std::make_move_iterator(argv.end()));
  cmd.dir = dir;
  cmd.env = {"GIT_TERMINAL_PROMPT=0"};
  cmd.new_session = true;
  cmd.timeout = kLookTimeLimit;
  auto r = RunProcess(ctx, cmd);
  if (!r) return std::unexpected(r.error());
  if (r->exit_error) {
    return Fail(Error(fmt::format("{}: {}", r->exit_error->What(), TrimSpace(r->err))));
  }
  return std::move(r->out);
}

// Where the call's repository and its submodules keep their git data.
struct RepoDirs {
  std::string gitDir;  // absolute
  std::string top;     // the top of the work tree; empty for none
};

std::optional<RepoDirs> FindRepo(const Context& ctx, const std::string& dir) {
  auto out = RunGitQuietly(ctx, dir, {"rev-parse", "--absolute-git-dir", "--show-toplevel"});
  if (!out) {
    // A git directory without a work tree.
    out = RunGitQuietly(ctx, dir, {"rev-parse", "--absolute-git-dir"});
    if (!out) return std::nullopt;
  }
  std::vector<std::string> lines = Split(TrimSpace(*out), "\n");
  if (lines.empty() || lines[0].empty()) return std::nullopt;
  return RepoDirs{.gitDir = lines[0], .top = lines.size() > 1 ? lines[1] : std::string()};
}

// The git directory a submodule's work tree `dir` names: its ".git"
// directory, or the one its ".git" file points to.
std::optional<std::string> SubmoduleGitDir(const std::string& dir) {
  const std::string dotGit = dir + "/.git";
  auto info = Lstat(dotGit);
  if (!info) return std::nullopt;
  if (info->is_dir) return dotGit;
  if (!info->is_regular) return std::nullopt;
  auto text = ReadRegularFile(dotGit);
  if (!text) return std::nullopt;
  std::string_view line = TrimSpace(*text);
  if (!StartsWith(line, "gitdir:")) return std::nullopt;
  const std::string target(TrimSpace(line.substr(7)));
  return path::IsAbs(target) ? path::Clean(target) : path::Join({dir, target});
}

constexpr size_t kMaxSubmodules = 256;

// Every git directory of the submodules below `repo`: the ones kept in its
// modules directory, and those of the work trees its index records as
// submodules, nested ones included. Git starts itself in each of them (a
// status asks each submodule whether it changed), under the configuration
// kept there.
std::vector<std::string> SubmoduleGitDirs(const Context& ctx, const RepoDirs& repo) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  const auto add = [&](const std::string& d) {
    if (found.size() < kMaxSubmodules && seen.insert(d).second) found.push_back(d);
  };
  std::deque<std::string> modules = {repo.gitDir + "/modules"};
  while (!modules.empty() && found.size() < kMaxSubmodules) {
    const std::string dir = std::move(modules.front());
    modules.pop_front();
    auto entries = ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.is_dir) continue;
      const std::string sub = dir + "/" + e.name;
      if (Exists(sub + "/config") && Exists(sub + "/HEAD")) add(sub);
      modules.push_back(sub);  // nested modules, and names with slashes
    }
  }
  std::deque<std::string> trees;
  if (!repo.top.empty()) trees.push_back(repo.top);
  while (!trees.empty() && found.size() < kMaxSubmodules) {
    const std::string tree = std::move(trees.front());
    trees.pop_front();
    auto listed = RunGitQuietly(ctx, tree, {"ls-files", "--stage", "-z"});
    if (!listed) continue;
    for (const std::string& rec : Split(*listed, std::string_view("\0", 1))) {
      if (!StartsWith(rec, "160000 ")) continue;
      const size_t tab = rec.find('\t');
      if (tab == std::string::npos) continue;
      const std::string sub = tree + "/" + rec.substr(tab + 1);
      if (std::optional<std::string> gd = SubmoduleGitDir(sub)) {
        add(*gd);
        trees.push_back(sub);
      }
    }
  }
  return found;
}

// The values a setting of the repository's gets: the user's own when the
// user set it, else the neutral one.
void Override(Args& out, const GitConfig& cfg, const std::string& key, std::string_view neutral) {
  std::vector<std::string> mine;
  for (const GitConfigEntry& e : cfg.entries) {
    if (e.trusted && e.key == key) mine.push_back(e.value);
  }
  out.emplace_back("-c");
  out.push_back(key + "=" + (mine.empty() ? std::string(neutral) : mine.back()));
}

// For the settings that are lists (credential helpers, ignored revisions):
// the empty value empties the list, and the user's own entries follow.
void OverrideList(Args& out, const GitConfig& cfg, const std::string& key) {
  out.emplace_back("-c");
  out.push_back(key + "=");
  for (const GitConfigEntry& e : cfg.entries) {
    if (e.trusted && e.key == key) {
      out.emplace_back("-c");
      out.push_back(key + "=" + e.value);
    }
  }
}

struct KeyParts {
  std::string section, sub, name;
};
KeyParts SplitKey(const std::string& key) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  if (first == std::string::npos) return {key, "", ""};
  if (first == last) return {key.substr(0, first), "", key.substr(last + 1)};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

// Settings whose value is a file git reads, each with what stands for
// none: git would read them wherever they lead.
constexpr std::pair<std::string_view, std::string_view> kFileSettings[] = {
    {"core.excludesfile", "/dev/null"},      {"core.attributesfile", "/dev/null"},
    {"diff.orderfile", "/dev/null"},         {"mailmap.file", "/dev/null"},
    {"commit.template", "/dev/null"},        {"gpg.ssh.allowedsignersfile", "/dev/null"},
    {"gpg.ssh.revocationfile", "/dev/null"},
};

Error Refusal(const GitConfigEntry& e, std::string_view why) {
  return Error(fmt::format("the repository's configuration sets {} ({}), {}", e.key, e.origin, why),
               ErrorCode::kPermissionDenied);
}

}  // namespace

std::vector<std::string> GitConfig::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const GitConfigEntry& e : entries) {
    if (e.key == key) out.push_back(e.value);
  }
  return out;
}

bool GitConfig::HasPrefix(std::string_view prefix) const {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const GitConfigEntry& e) { return StartsWith(e.key, prefix); });
}

Result<GitConfig> ReadGitConfig(const Context& ctx, const std::string& dir,
                                const std::vector<std::string>& extra) {
  // The command line carries nothing of ours but the includes, so what it
  // says beside them is the user's (GIT_CONFIG_PARAMETERS).
  Command cmd;
  cmd.argv = {"git"};
  for (const std::string& f : extra) {
    cmd.argv.push_back("-c");
    cmd.argv.push_back("include.path=" + f);
  }
  for (const char* a : {"config", "-z", "--show-scope", "--show-origin", "--list"}) {
    cmd.argv.emplace_back(a);
  }
  cmd.dir = dir;
  cmd.new_session = true;
  cmd.timeout = kLookTimeLimit;
  auto r = RunProcess(ctx, cmd);
  if (!r) return std::unexpected(r.error());
  // Outside any repository, or with no setting at all, the list is empty
  // and git says so with status 1.
  if (r->exit_error && !(r->exit_code == 1 && r->out.empty())) {
    return Fail(Error(fmt::format("git config: {}: {}", r->exit_error->What(), TrimSpace(r->err))));
  }
  GitConfig cfg;
  std::vector<std::string> fields = Split(r->out, std::string_view("\0", 1));
  // scope NUL origin NUL key [LF value] NUL
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    GitConfigEntry e{.scope = fields[i], .origin = fields[i + 1]};
    const std::string& kv = fields[i + 2];
    const size_t nl = kv.find('\n');
    e.key = kv.substr(0, nl);
    if (nl != std::string::npos) e.value = kv.substr(nl + 1);
    if (e.scope == "command" && e.origin == "command line:" && e.key == "include.path" &&
        std::find(extra.begin(), extra.end(), e.value) != extra.end()) {
      continue;  // ours
    }
    e.trusted = e.scope == "system" || e.scope == "global" ||
                (e.scope == "command" && e.origin == "command line:");
    cfg.entries.push_back(std::move(e));
  }
  return cfg;
}

Result<GitConfinement> ConfineGit(const Context& ctx, const std::string& dir) {
  std::vector<std::string> extra;
  if (std::optional<RepoDirs> repo = FindRepo(ctx, dir)) {
    std::vector<std::string> gitDirs = {repo->gitDir};
    for (std::string& d : SubmoduleGitDirs(ctx, *repo)) gitDirs.push_back(std::move(d));
    // A git directory inside the work tree but not in a ".git" is as
    // writable as any file there, so what was read of it may not be what
    // git reads a moment later.
    auto realTop = RealPath(repo->top.empty() ? dir : repo->top);
    for (const std::string& d : gitDirs) {
      auto real = RealPath(d);
      if (!real || !realTop) continue;
      const std::vector<std::string> parts = Split(*real, "/");
      const bool inGit = std::any_of(parts.begin(), parts.end(),
                                     [](const std::string& p) { return EqualFold(p, ".git"); });
      if (path::Within(*realTop, *real) && !inGit) {
        return Fail(Error(fmt::format("the repository keeps its git directory at {}, in the work "
                                      "tree, where any file may be rewritten",
                                      d),
                          ErrorCode::kPermissionDenied));
      }
      if (d != repo->gitDir) {
        extra.push_back(d + "/config");
        if (Exists(d + "/config.worktree")) extra.push_back(d + "/config.worktree");
      }
    }
  }
  auto cfg = ReadGitConfig(ctx, dir, extra);
  if (!cfg) return std::unexpected(cfg.error());

  GitConfinement out;
  Args& a = out.args;
  a.emplace_back("--no-pager");
  std::set<std::string> done;
  for (const GitOverride& o : GitProgramOverrides()) {
    const std::string key(o.key);
    done.insert(key);
    if (o.always) {
      a.emplace_back("-c");
      a.push_back(key + "=" + std::string(o.neutral));
    } else if (key == "credential.helper") {
      OverrideList(a, *cfg, key);
    } else {
      Override(a, *cfg, key, o.neutral);
    }
  }
  bool proxy = false;
  for (const GitConfigEntry& e : cfg->entries) {
    if (e.trusted) continue;
    const KeyParts k = SplitKey(e.key);
    const std::string name = ToLower(k.name);
    if (k.section == "include" || k.section == "includeif") {
      return Fail(Refusal(e,
                          "which makes git read another file, one that is not held while "
                          "git runs"));
    }
    if (e.key == "core.worktree") return Fail(Refusal(e, "which puts the work tree elsewhere"));
    if (e.key == "core.gitproxy") proxy = true;
    // Settings under names the repository chose; each neutralised once.
    std::string_view neutral;
    bool list = false;
    if (k.section == "filter" && (name == "clean" || name == "smudge" || name == "process")) {
      neutral = "";  // no filter
    } else if (k.section == "filter" && name == "required") {
      neutral = "false";
    } else if (k.section == "merge" && !k.sub.empty() && name == "driver") {
      neutral = "false";  // a conflict, as from a driver that fails
    } else if (k.section == "credential" && name == "helper") {
      list = true;
    } else if (k.section == "remote" && name == "uploadpack") {
      neutral = "git-upload-pack";
    } else if (k.section == "remote" && name == "receivepack") {
      neutral = "git-receive-pack";
    } else if (auto it = std::find_if(std::begin(kFileSettings), std::end(kFileSettings),
                                      [&](const auto& f) { return f.first == e.key; });
               it != std::end(kFileSettings)) {
      neutral = it->second;
    } else {
      continue;
    }
    if (!done.insert(e.key).second) continue;
    // `-c` splits at the first "=": a name holding one cannot be written.
    if (e.key.find('=') != std::string::npos) {
      return Fail(Refusal(e, "under a name that git's command line cannot hold"));
    }
    if (list) {
      OverrideList(a, *cfg, e.key);
    } else {
      Override(a, *cfg, e.key, neutral);
    }
  }
  if (proxy && std::getenv("GIT_PROXY_COMMAND") == nullptr) {
    out.env.push_back("GIT_PROXY_COMMAND=");  // set and empty: no proxy program
  }
  out.config = std::move(*cfg);
  return out;
}

}  // namespace nimbo::platform
