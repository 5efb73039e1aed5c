#include "internal/git/policy.h"

#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "internal/git/exec.h"
#include "internal/git/keys.h"
#include "internal/platform/file.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::git {

namespace {

namespace path = platform::path;
using platform::StartsWith;
using Args = std::vector<std::string>;

constexpr std::string_view kNoPrograms =
    "with bash denied the Git tool does not run programs a repository names";

platform::Mutex& CallsMu() {
  static platform::NoDestructor<platform::Mutex> mu;
  return *mu;
}

Error Refusal(const std::string& why, const Judge& judge) {
  return Error(
      fmt::format("{}: {}; allow bash, or run git yourself ({})", why, kNoPrograms, judge.bashRule),
      ErrorCode::kPermissionDenied);
}

// A path the caller's rules refused, for a reason of the repository's.
Error PathRefusal(const std::string& why, const Error& rule) {
  return Error(why + ": " + rule.What(), ErrorCode::kPermissionDenied);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string ExpandHome(const std::string& p) {
  if (p == "~" || StartsWith(p, "~/")) return path::Clean(platform::HomeDir() + p.substr(1));
  return p;
}

// A path-valued setting as git takes it: "~" from the home directory, a
// relative path from `base` (where git runs: the top of the work tree).
std::string Resolve(const std::string& value, const std::string& base) {
  const std::string v = ExpandHome(value);
  if (path::IsAbs(v)) return path::Clean(v);
  return path::Join({base, v});
}

std::string Real(const std::string& p) { return platform::RealPath(p).value_or(path::Clean(p)); }

bool Inside(const std::string& dir, const std::string& p) {
  if (dir.empty()) return false;
  return path::Within(Real(dir), Real(p));
}

// ---- What a call does ---------------------------------------------------------

struct Work {
  unsigned acts = kActsAlways;
  bool readOnly = false;
  // Hooks it may run: those that can stop or change what git stores or
  // sends, and those that only follow an operation.
  std::vector<std::string_view> stops, follows;
};

// Whether a branch or tag call makes one (not a listing, a deletion or a
// check).
bool Creates(const Shape& s) {
  if (s.positionals.empty()) return false;
  if (s.Has({"-l", "--list", "-d", "--delete", "-v", "--verify", "--contains", "--no-contains",
             "--merged", "--no-merged", "--points-at"})) {
    return false;
  }
  return s.table == "tag" ? !s.Has({"-n"})
                          : !s.Has({"-D", "-r", "--remotes", "-a", "--all", "--show-current"});
}

Work WorkOf(const Call& call, const Shape& s) {
  Work w;
  const std::string& t = s.table;
  const auto add = [&](unsigned acts) { w.acts |= acts; };
  const auto refs = [&] { w.stops.push_back("reference-transaction"); };
  if (t == "status") {
    add(kActsWorkTree);
    w.readOnly = true;
  } else if (t == "diff") {
    add(kActsWorkTree | kActsShowDiff);
    w.readOnly = true;
  } else if (t == "log" || t == "show" || t == "stash list") {
    add(kActsShowDiff | kActsNames | kActsVerify);
    w.readOnly = true;
  } else if (t == "stash show") {
    add(kActsShowDiff);
    w.readOnly = true;
  } else if (t == "blame") {
    add(kActsWorkTree | kActsBlame | kActsNames);
    w.readOnly = true;
  } else if (t == "add") {
    add(kActsWorkTree);
    w.follows = {"post-index-change"};
  } else if (t == "commit") {
    add(kActsWorkTree);
    const bool verify = !s.Has({"-n", "--no-verify"});
    if (verify) w.stops.push_back("pre-commit");
    w.stops.push_back("prepare-commit-msg");
    if (verify) w.stops.push_back("commit-msg");
    refs();
    w.stops.push_back("pre-auto-gc");
    w.follows = {"post-commit", "post-index-change"};
    if (s.Has({"--amend"}) && !s.Has({"--no-post-rewrite"})) w.follows.push_back("post-rewrite");
  } else if (t == "checkout") {
    add(kActsWorkTree | kActsCheckout);
    if (s.Has({"-m", "--merge", "--conflict"})) add(kActsMerge);
    refs();
    w.follows = {"post-checkout", "post-index-change"};
  } else if (t == "reset") {
    add(kActsWorkTree | kActsCheckout);
    refs();
    w.follows = {"post-index-change"};
  } else if (t == "stash push" || t == "stash create" || t == "stash store") {
    add(kActsWorkTree | kActsCheckout);
    refs();
    w.follows = {"post-index-change"};
  } else if (t == "stash apply" || t == "stash branch") {
    add(kActsWorkTree | kActsCheckout | kActsMerge);
    refs();
    w.follows = {"post-checkout", "post-index-change"};
  } else if (t == "stash drop" || t == "stash clear") {
    refs();
  } else if (t == "pull") {
    add(kActsNetwork | kActsWorkTree | kActsCheckout | kActsMerge);
    if (s.Has({"-e", "--edit"}) || s.Has({"--rebase=interactive", "--rebase=i"})) add(kActsEdit);
    const bool verify = !s.Has({"--no-verify"});
    refs();
    if (verify) w.stops.push_back("pre-merge-commit");
    w.stops.push_back("prepare-commit-msg");
    if (verify) w.stops.push_back("commit-msg");
    w.stops.push_back("pre-rebase");
    w.stops.push_back("pre-auto-gc");
    w.follows = {"post-merge", "post-checkout", "post-rewrite", "post-index-change"};
  } else if (t == "push") {
    add(kActsNetwork);
    if (!s.Has({"--no-verify"})) w.stops.push_back("pre-push");
    refs();
  } else if (t == "branch" || t == "tag") {
    if (Creates(s) || s.Has({"-d", "--delete", "-D", "-m", "--move", "-M", "-c", "--copy", "-C",
                             "-u", "--set-upstream-to", "--unset-upstream", "-f", "--force"})) {
      refs();
    }
    if (t == "tag" && Creates(s) && s.Has({"-a", "--annotate"}) &&
        !s.Has({"-m", "--message", "-F", "--file"})) {
      add(kActsEdit);
    }
  } else if (StartsWith(t, "remote")) {
    const std::string sub = t == "remote" ? std::string() : t.substr(7);
    const bool contacts = (sub == "add" && s.Has({"-f", "--fetch"})) || sub == "update" ||
                          sub == "prune" || (sub == "show" && !s.Has({"-n"})) ||
                          (sub == "set-head" && s.Has({"-a", "--auto"}));
    if (contacts) add(kActsNetwork);
    if (!sub.empty() && sub != "show" && sub != "get-url") refs();
  }
  (void)call;
  return w;
}

// ---- Hooks ------------------------------------------------------------------

struct HooksDir {
  std::string dir;
  bool users = false;  // the user's own: its hooks run as the user set them up
};

// Where git looks for hooks in `repo`, and whose they are. The user's
// core.hooksPath is the user's, but for a directory inside the working
// directory: what lies there the model's tools can write.
HooksDir HooksOf(const Repository& repo, const std::string& workDir) {
  const ConfigEntry* e = repo.config.Last("core.hookspath");
  if (e == nullptr) return {.dir = repo.DefaultHooksDir()};
  const std::string base = repo.top.empty() ? repo.gitDir : repo.top;
  const std::string dir = Resolve(e->value, base);
  const bool writable =
      Inside(workDir, dir) && !Inside(repo.gitDir, dir) && !Inside(repo.commonDir, dir);
  return {.dir = dir, .users = e->users && !writable};
}

// A hook git would run: an executable file at its name.
bool Present(const std::string& dir, std::string_view name) {
  const std::string file = dir + "/" + std::string(name);
  auto info = platform::Stat(file);
  return info && info->is_regular && ::access(file.c_str(), X_OK) == 0;
}

// Whether git, asked this, goes on into the submodules and runs a command of
// the same kind there, as the configuration says (options that ask it are
// not among the harmless ones).
bool RecursesIntoSubmodules(const Call& call, const Config& cfg) {
  if (call.op == "push") {
    const ConfigEntry* e = cfg.Last("push.recursesubmodules");
    return e != nullptr && (e->value == "on-demand" || e->value == "only");
  }
  if (call.op == "checkout" || call.op == "reset" || call.op == "pull") {
    const ConfigEntry* e = cfg.Last("submodule.recurse");
    return e != nullptr && e->Bool() == std::optional<bool>(true);
  }
  return false;
}

// Whether a setting of git's network transports acts for a call that talks
// to these repositories: ssh's command only for ssh, credential helpers
// only for http. Not knowing whom it talks to, every one.
bool Reaches(const std::string& key, const std::vector<Contact>& contacts) {
  if (contacts.empty()) return true;
  const auto any = [&](std::initializer_list<std::string_view> transports) {
    return std::any_of(contacts.begin(), contacts.end(), [&](const Contact& c) {
      return c.target.kind == RepoKind::kNetwork &&
             std::find(transports.begin(), transports.end(), c.target.transport) !=
                 transports.end();
    });
  };
  const KeyParts k = SplitKey(key);
  const std::string name = platform::ToLower(k.name);
  if (k.section == "core" && name == "sshcommand") return any({"ssh"});
  if (k.section == "core" && name == "gitproxy") return any({"git"});
  if (k.section == "credential") return any({"http"});
  if (k.section == "core" && name == "askpass") return any({"http", "ssh"});
  return true;
}

// The directory a submodule's configuration entry is read in: its work
// tree, else its git directory.
std::string SubmoduleBase(const Submodules& subs, const ConfigEntry& e) {
  const std::string file = e.File();
  for (const Submodule& s : subs.list) {
    if (Inside(s.gitDir, file)) return s.workTree.empty() ? s.gitDir : s.workTree;
  }
  return path::Dir(file);
}

// ---- Signing ----------------------------------------------------------------

// The entry that turns signing on for this call, when one does.
const ConfigEntry* Signing(const Call& call, const Shape& s, const Config& cfg) {
  const auto on = [&](std::string_view key) -> const ConfigEntry* {
    const ConfigEntry* e = cfg.Last(key);
    if (e == nullptr) return nullptr;
    if (key == "push.gpgsign") {
      const std::string v = platform::ToLower(platform::TrimSpace(e->value));
      return v == "if-asked" || e->Bool() == std::optional<bool>(true) ? e : nullptr;
    }
    return e->Bool() == std::optional<bool>(true) ? e : nullptr;
  };
  const std::string& t = s.table;
  if (t == "commit" || t == "pull") {
    if (s.Has({"--no-gpg-sign"})) return nullptr;
    return on("commit.gpgsign");
  }
  if (t == "tag" && Creates(s)) {
    if (s.Has({"--no-sign"})) return nullptr;
    if (const ConfigEntry* e = on("tag.gpgsign")) return e;
    if (s.Has({"-a", "--annotate", "-m", "--message", "-F", "--file"})) {
      return on("tag.forcesignannotated");
    }
    return nullptr;
  }
  if (t == "push") {
    if (s.Has({"--no-signed"})) return nullptr;
    return on("push.gpgsign");
  }
  (void)call;
  return nullptr;
}

// ---- Pins ---------------------------------------------------------------------

// The settings under fixed names that a repository may set to a program,
// and what stands for none. A repository's value that the call does not
// use is replaced all the same, by the user's or by this: nothing of the
// repository's that was not judged can start then.
constexpr std::pair<std::string_view, std::string_view> kNeutral[] = {
    {"core.fsmonitor", "false"},
    {"core.sshcommand", "ssh"},
    {"core.askpass", ""},
    // ":" is git's own word for "no editor".
    {"core.editor", ":"},
    {"sequence.editor", ":"},
    {"core.pager", "cat"},
    {"core.alternaterefscommand", "true"},
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
    {"log.showsignature", "false"},
    {"diff.external", ""},
    {"merge.verifysignatures", "false"},
    {"commit.gpgsign", "false"},
    {"tag.gpgsign", "false"},
    {"tag.forcesignannotated", "false"},
    {"push.gpgsign", "false"},
};

std::optional<std::string_view> NeutralOf(std::string_view key) {
  for (const auto& [k, v] : kNeutral) {
    if (k == key) return v;
  }
  return std::nullopt;
}

class Pins {
 public:
  explicit Pins(const Config& cfg) : cfg_(cfg) {}

  // `key` at the user's value, else at `neutral`. Lists (credential
  // helpers) are emptied and given the user's entries again.
  void Add(const std::string& key, std::string_view neutral, bool list = false) {
    if (!done_.insert(key).second) return;
    std::vector<std::string> mine;
    for (const ConfigEntry& e : cfg_.entries) {
      if (e.users && e.key == key) mine.push_back(e.value);
    }
    if (list) {
      Push(key, "");
      for (const std::string& v : mine) Push(key, v);
    } else {
      Push(key, mine.empty() ? std::string(neutral) : mine.back());
    }
  }
  Args Take() { return std::move(args_); }

 private:
  void Push(const std::string& key, const std::string& value) {
    args_.emplace_back("-c");
    args_.push_back(key + "=" + value);
  }
  const Config& cfg_;
  std::set<std::string> done_;
  Args args_;
};

// The last of the user's own entries for `key`.
const ConfigEntry* FirstUsers(const Config& cfg, std::string_view key) {
  for (auto it = cfg.entries.rbegin(); it != cfg.entries.rend(); ++it) {
    if (it->users && it->key == key) return &*it;
  }
  return nullptr;
}

// The hooks of the repository a push to a local path starts (git runs
// receive-pack there under that repository's configuration).
constexpr std::string_view kReceiveStops[] = {"pre-receive", "update", "proc-receive",
                                              "reference-transaction", "push-to-checkout"};
constexpr std::string_view kReceiveFollows[] = {"post-receive", "post-update"};

// The git directory of the repository at a local path, if there is one.
std::optional<std::string> GitDirAt(const std::string& p) {
  const std::string dotGit = p + "/.git";
  if (platform::IsDir(dotGit)) return dotGit;
  if (auto info = platform::Lstat(dotGit); info && info->is_regular) {
    if (auto text = platform::ReadRegularFile(dotGit)) {
      std::string_view line = platform::TrimSpace(*text);
      if (StartsWith(line, "gitdir:")) {
        const std::string target(platform::TrimSpace(line.substr(7)));
        return path::IsAbs(target) ? path::Clean(target) : path::Join({p, target});
      }
    }
  }
  if (platform::Exists(p + "/HEAD") && platform::IsDir(p + "/objects")) return p;
  return std::nullopt;
}

// "-c core.hooksPath=/dev/null" within the program a push starts at a
// local repository, quoted for the shell git hands it to.
constexpr std::string_view kReceiveWithoutHooks = "git -c core.hooksPath=/dev/null receive-pack";

struct Target {
  std::string where;  // as the call names it
  std::string gitDir;
  bool ownHooks = false;  // its hooks are its own, not the user's
};

// Judges a push into the repository at a local path: its configuration
// and the hooks receive-pack would run there.
Result<std::optional<Target>> JudgeTarget(const Context& ctx, const Contact& c,
                                          const std::string& workDir, const Repository& repo,
                                          const Judge& judge, std::vector<std::string>& notes) {
  const std::string where = Resolve(c.target.path, workDir);
  std::optional<std::string> gitDir = GitDirAt(where);
  if (!gitDir) return std::optional<Target>();  // git finds no repository there either
  auto cfg = ReadConfigFiles(ctx, {*gitDir + "/config"});
  if (!cfg) return Fail(cfg.error());
  const std::string named = c.name == c.target.path ? c.name : c.name + " (" + where + ")";
  for (const ConfigEntry& e : cfg->entries) {
    const KeyClass k = Classify(e);
    if (k.kind == KeyKind::kProgram || k.kind == KeyKind::kUnknown || k.kind == KeyKind::kInclude) {
      return Fail(Refusal(fmt::format("the repository at {} sets {} ({}), which a push into it "
                                      "would act on",
                                      named, e.key, e.origin),
                          judge));
    }
  }
  // Its own core.hooksPath, else the user's, else its hooks directory. The
  // user's is the user's only where it names a directory of its own.
  HooksDir hooks{.dir = *gitDir + "/hooks"};
  if (const ConfigEntry* own = cfg->Last("core.hookspath")) {
    hooks.dir = Resolve(own->value, *gitDir);
  } else if (const ConfigEntry* users = FirstUsers(repo.config, "core.hookspath")) {
    hooks.dir = Resolve(users->value, *gitDir);
    hooks.users = path::IsAbs(ExpandHome(users->value)) && !Inside(workDir, hooks.dir);
  }
  Target t{.where = where, .gitDir = *gitDir, .ownHooks = !hooks.users};
  if (hooks.users) return std::optional<Target>(std::move(t));
  for (std::string_view h : kReceiveStops) {
    if (Present(hooks.dir, h)) {
      return Fail(Refusal(fmt::format("the repository at {} runs its {} hook on a push "
                                      "into it ({}/{})",
                                      named, h, hooks.dir, h),
                          judge));
    }
  }
  for (std::string_view h : kReceiveFollows) {
    if (Present(hooks.dir, h)) {
      notes.push_back(fmt::format("the {} hook of the repository at {} did not run: {}", h, named,
                                  kNoPrograms));
    }
  }
  return std::optional<Target>(std::move(t));
}

bool IsRemoteName(const Config& cfg, const std::string& name) {
  return std::any_of(cfg.entries.begin(), cfg.entries.end(), [&](const ConfigEntry& e) {
    const KeyParts k = SplitKey(e.key);
    return k.section == "remote" && k.sub == name;
  });
}

// Where the diff-showing calls take their options.
size_t OptionsAt(const Shape& s) {
  if (StartsWith(s.table, "stash ")) return 2;
  return 1;
}

}  // namespace

Run UsersRun(const Call& call) {
  Run run{.hold = std::unique_lock(CallsMu())};
  run.args = call.argv;
  return run;
}

Result<Run> JudgedRun(const Context& ctx, const Call& call, const std::string& workDir,
                      const Judge& judge) {
  Run run{.hold = std::unique_lock(CallsMu())};
  std::shared_ptr<const Repository> repo = FindRepository(ctx, workDir);
  if (repo->configError) return FailWrap("reading git's configuration", *repo->configError);

  // What the call names, judged again now that no other Git call runs.
  const Reach reach = Survey(call, workDir, repo.get());
  if (reach.program) return Fail(Error(judge.bashRefusal, ErrorCode::kPermissionDenied));
  for (const std::string& p : reach.paths) {
    if (Status s = judge.permitPath(p); !s) {
      return Fail(Error(s.error().What(), ErrorCode::kPermissionDenied));
    }
  }
  const Shape shape = Parse(call);
  const Work work = WorkOf(call, shape);
  const std::string base = repo->top.empty() ? (repo->found ? repo->gitDir : workDir) : repo->top;

  // The repository's settings, then its submodules' where git starts
  // itself in them.
  struct Theirs {
    const ConfigEntry* e;
    bool submodule;
  };
  std::vector<Theirs> theirs;
  for (const ConfigEntry& e : repo->config.entries) {
    if (!e.users) theirs.push_back({&e, false});
  }
  std::shared_ptr<const Submodules> subs;
  const bool intoSubmodules = (work.acts & (kActsWorkTree | kActsCheckout | kActsMerge)) != 0;
  const auto gitDirOf = [&](const ConfigEntry& e) {
    const std::string file = e.File();
    return file.empty() ? repo->gitDir : path::Dir(file);
  };
  const auto ownDir = [&](const std::string& p) {
    if (Inside(repo->gitDir, p) || Inside(repo->commonDir, p) || Inside(workDir, p)) return true;
    if (subs) {
      for (const Submodule& s : subs->list) {
        if (Inside(s.gitDir, p)) return true;
      }
    }
    return false;
  };
  Pins pins(repo->config);
  std::vector<std::string> off;
  bool showDiffOff = false;
  for (size_t i = 0;; ++i) {
    if (i == theirs.size()) {
      // The repository's own judged first, so that a refusal of its layout
      // comes before its submodules are looked for.
      if (subs || !intoSubmodules) break;
      subs = FindSubmodules(ctx, *repo);
      if (subs->error) return FailWrap("reading the submodules", *subs->error);
      for (const ConfigEntry& e : subs->config.entries) theirs.push_back({&e, true});
      if (i == theirs.size()) break;
    }
    const ConfigEntry& e = *theirs[i].e;
    const KeyClass k = Classify(e);
    const std::string named = fmt::format("the repository's {} ({})", e.key, e.origin);
    switch (k.kind) {
      case KeyKind::kHarmless:
      case KeyKind::kSigning:
      case KeyKind::kSigner:
      case KeyKind::kHooks:
        break;
      case KeyKind::kUnknown:
        return Fail(Refusal(named + " is not a setting the Git tool knows to be harmless", judge));
      case KeyKind::kProgram: {
        const bool used =
            (k.acts & work.acts) != 0 && ((k.acts & work.acts) != kActsNetwork ||
                                          theirs[i].submodule || Reaches(e.key, reach.contacts));
        if (used && !work.readOnly) return Fail(Refusal(named + " runs a program", judge));
        const KeyParts parts = SplitKey(e.key);
        const std::string name = platform::ToLower(parts.name);
        if (used) off.push_back(e.key);
        if (parts.section == "filter" && !parts.sub.empty()) {
          if (used) {
            const std::string driver = "filter." + parts.sub + ".";
            pins.Add(driver + "clean", "");
            pins.Add(driver + "smudge", "");
            pins.Add(driver + "process", "");
            pins.Add(driver + "required", "false");
          }
        } else if (parts.section == "diff" && (k.acts & kActsShowDiff) != 0) {
          if (used) showDiffOff = true;
        } else if (parts.section == "credential" && name == "helper") {
          pins.Add(e.key, "", /*list=*/true);
        } else if (std::optional<std::string_view> neutral = NeutralOf(e.key)) {
          pins.Add(e.key, *neutral);
        } else if (parts.section == "remote" && name == "uploadpack") {
          pins.Add(e.key, "git-upload-pack");
        } else if (parts.section == "remote" && name == "receivepack") {
          pins.Add(e.key, "git-receive-pack");
        } else if (e.key == "core.gitproxy" && Getenv("GIT_PROXY_COMMAND").empty()) {
          run.env.emplace_back("GIT_PROXY_COMMAND=");  // set and empty: no proxy program
        }
        break;
      }
      case KeyKind::kFile: {
        if ((k.acts & work.acts) == 0) break;
        const std::string file = Resolve(e.value, base);
        if (Status s = judge.permitPath(file); !s) {
          return Fail(PathRefusal(fmt::format("{} reads {}", named, file), s.error()));
        }
        break;
      }
      case KeyKind::kWorkTree: {
        // Git writes it for a submodule, and for a repository made with a
        // separate git directory: fine while the work tree it names is
        // the one the working directory lies in, or lies within it (a
        // submodule's: within the superproject's).
        if (!Getenv("GIT_WORK_TREE").empty()) break;
        const std::string tree = Resolve(e.value, gitDirOf(e));
        const bool here = theirs[i].submodule ? !repo->top.empty() && Inside(repo->top, tree)
                                              : Inside(tree, workDir) || Inside(workDir, tree);
        if (!here) {
          return Fail(
              Refusal(fmt::format("{} puts the work tree at {}, outside the working directory",
                                  named, tree),
                      judge));
        }
        break;
      }
      case KeyKind::kInclude: {
        const std::string file = IncludeTarget(e);
        if (file.empty() || ownDir(file)) break;
        if (Status s = judge.permitPath(file); !s) {
          return Fail(PathRefusal(fmt::format("{} reads {}", named, file), s.error()));
        }
        break;
      }
    }
  }

  // Signing: the repository may neither turn it on nor choose how.
  if (const ConfigEntry* on = Signing(call, shape, repo->config)) {
    if (!on->users) {
      return Fail(
          Refusal(fmt::format("the repository's {} ({}) signs with a program", on->key, on->origin),
                  judge));
    }
    for (const Theirs& t : theirs) {
      const ConfigEntry* e = t.e;
      const KeyClass k = Classify(*e);
      if (k.kind == KeyKind::kSigner || SplitKey(e->key).section == "gpg") {
        if (e->key == "gpg.mintrustlevel") continue;
        return Fail(Refusal(fmt::format("the repository's {} ({}) chooses how the user's "
                                        "signing runs",
                                        e->key, e->origin),
                            judge));
      }
    }
  }

  // Hooks.
  const bool recurse = RecursesIntoSubmodules(call, repo->config);
  if (recurse && !subs) {
    subs = FindSubmodules(ctx, *repo);
    if (subs->error) return FailWrap("reading the submodules", *subs->error);
  }
  const HooksDir hooks = repo->found ? HooksOf(*repo, workDir) : HooksDir{.users = true};
  if (!hooks.users) {
    for (std::string_view h : work.stops) {
      if (Present(hooks.dir, h)) {
        return Fail(
            Refusal(fmt::format("the repository's {} hook ({}/{}) runs a program", h, hooks.dir, h),
                    judge));
      }
    }
    for (std::string_view h : work.follows) {
      if (Present(hooks.dir, h)) {
        run.notes.push_back(
            fmt::format("the repository's {} hook did not run: {}", h, kNoPrograms));
      }
    }
    // Where git goes on into the submodules (a push of theirs first, a
    // checkout of theirs too), it runs their hooks as well.
    if (recurse) {
      for (const Submodule& sub : subs->list) {
        const std::string dir = sub.gitDir + "/hooks";
        for (std::string_view h : work.stops) {
          if (Present(dir, h)) {
            return Fail(Refusal(
                fmt::format("the submodule's {} hook ({}/{}) runs a program", h, dir, h), judge));
          }
        }
        for (std::string_view h : work.follows) {
          if (Present(dir, h)) {
            run.notes.push_back(fmt::format("the submodule's {} hook ({}/{}) did not run: {}", h,
                                            dir, h, kNoPrograms));
          }
        }
      }
    }
  }

  // The repositories it talks to that are local paths: a push runs their
  // hooks; the fetches of a pull also reach the submodules' remotes, and a
  // push that goes on into the submodules pushes theirs.
  std::vector<Contact> contacts = reach.contacts;
  const size_t ownContacts = contacts.size();
  const bool push = call.op == "push";
  if (subs && (call.op == "pull" || (push && recurse))) {
    for (const ConfigEntry& e : subs->config.entries) {
      const KeyParts k = SplitKey(e.key);
      if (k.section != "remote" || (k.name != "url" && !(push && k.name == "pushurl"))) continue;
      Contact c{.name = e.value, .target = ClassifyUrl(e.value), .push = push};
      if (c.target.kind == RepoKind::kLocal) {
        // A path of its own is the submodule's, from where it is.
        c.target.path = Resolve(c.target.path, SubmoduleBase(*subs, e));
      }
      contacts.push_back(std::move(c));
    }
  }
  Args receivePins;
  bool pushPathWithoutHooks = false;
  for (size_t i = 0; i < contacts.size(); ++i) {
    const Contact& c = contacts[i];
    if (c.target.kind == RepoKind::kProgram) {
      return Fail(Error(judge.bashRefusal, ErrorCode::kPermissionDenied));
    }
    if (c.target.kind != RepoKind::kLocal) continue;
    const std::string where = Resolve(c.target.path, workDir);
    if (Status s = judge.permitPath(where); !s) {
      return Fail(PathRefusal("the repository at " + where, s.error()));
    }
    if (!c.push) continue;
    auto target = JudgeTarget(ctx, c, workDir, *repo, judge, run.notes);
    if (!target) return Fail(target.error());
    if (!*target || !(*target)->ownHooks) continue;
    if (i >= ownContacts) {
      // A submodule's push, which git starts itself with no option of ours:
      // judged above to have no hook that would run.
      continue;
    }
    // At the judgement it had no hook that would run; so it stays.
    if (IsRemoteName(repo->config, c.name)) {
      receivePins.push_back("-c");
      receivePins.push_back("remote." + c.name +
                            ".receivepack=" + std::string(kReceiveWithoutHooks));
    } else {
      pushPathWithoutHooks = true;
    }
  }

  // The command line.
  Args& a = run.args;
  a = {"--no-pager"};
  // Asked from a bare repository, or from within a git directory: the
  // repository judged, named, as it is not found otherwise.
  if (repo->found && repo->top.empty()) a.push_back("--git-dir=" + repo->gitDir);
  // A directory the model filled with HEAD, config, objects and refs is
  // otherwise taken for a bare repository, with the configuration it
  // wrote; ext:: runs the command its URL holds.
  for (const char* fixed : {"safe.bareRepository=explicit", "protocol.ext.allow=never"}) {
    a.emplace_back("-c");
    a.emplace_back(fixed);
  }
  if (!hooks.users) {
    // No hook of the repository's runs: those that would were refused
    // above, the rest are said to have been skipped.
    a.emplace_back("-c");
    a.emplace_back("core.hooksPath=/dev/null");
  }
  Args pinned = pins.Take();
  a.insert(a.end(), pinned.begin(), pinned.end());
  a.insert(a.end(), receivePins.begin(), receivePins.end());
  Args callArgs = call.argv;
  if (showDiffOff) {
    // Blame knows no external diff; it converts text all the same.
    const auto at =
        callArgs.begin() + static_cast<ptrdiff_t>(std::min(OptionsAt(shape), callArgs.size()));
    if (call.op == "blame") {
      callArgs.insert(at, "--no-textconv");
    } else {
      callArgs.insert(at, {"--no-ext-diff", "--no-textconv"});
    }
  }
  if (pushPathWithoutHooks) {
    callArgs.insert(callArgs.begin() + 1, "--receive-pack=" + std::string(kReceiveWithoutHooks));
  }
  a.insert(a.end(), callArgs.begin(), callArgs.end());
  if (work.readOnly) {
    // Nothing stored changes: no refresh of the index is written.
    run.env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  }
  if (!off.empty()) {
    std::sort(off.begin(), off.end());
    off.erase(std::unique(off.begin(), off.end()), off.end());
    run.notes.push_back(fmt::format("this read ran with the repository's {} off: {}",
                                    platform::JoinStrings(off, ", "), kNoPrograms));
  }
  return run;
}

std::optional<std::string> ReadOnly(const Context& ctx, const Repository& repo, Args args) {
  Args all = {"--no-pager", "-c", "core.hooksPath=/dev/null", "-c", "safe.bareRepository=explicit"};
  if (repo.found && repo.top.empty()) all.push_back("--git-dir=" + repo.gitDir);
  Pins pins(repo.config);
  bool showDiff = false;
  for (const ConfigEntry& e : repo.config.entries) {
    if (e.users) continue;
    const KeyClass k = Classify(e);
    if (k.kind != KeyKind::kProgram) continue;
    const KeyParts parts = SplitKey(e.key);
    if (parts.section == "filter" && !parts.sub.empty()) {
      const std::string driver = "filter." + parts.sub + ".";
      pins.Add(driver + "clean", "");
      pins.Add(driver + "smudge", "");
      pins.Add(driver + "process", "");
      pins.Add(driver + "required", "false");
    } else if (parts.section == "diff") {
      showDiff = true;
    } else if (parts.section == "credential" && platform::ToLower(parts.name) == "helper") {
      pins.Add(e.key, "", /*list=*/true);
    } else if (std::optional<std::string_view> neutral = NeutralOf(e.key)) {
      pins.Add(e.key, *neutral);
    }
  }
  Args pinned = pins.Take();
  all.insert(all.end(), pinned.begin(), pinned.end());
  const std::string sub = args.empty() ? std::string() : args.front();
  if (!args.empty()) {
    all.push_back(sub);
    if (sub == "status" || sub == "diff") {
      // Git would ask each submodule about its work tree under the
      // submodule's own configuration, which is not read here; the commits
      // they are at are compared all the same.
      all.emplace_back("--ignore-submodules=dirty");
    }
    if (showDiff && (sub == "diff" || sub == "log" || sub == "show")) {
      all.emplace_back("--no-ext-diff");
      all.emplace_back("--no-textconv");
    }
    all.insert(all.end(), std::make_move_iterator(args.begin() + 1),
               std::make_move_iterator(args.end()));
  }
  platform::Command cmd;
  cmd.argv = {"git"};
  cmd.argv.insert(cmd.argv.end(), all.begin(), all.end());
  cmd.dir = repo.dir;
  cmd.env = {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0"};
  cmd.new_session = true;
  cmd.timeout = std::chrono::seconds(10);
  auto r = platform::RunProcess(ctx, cmd);
  if (!r || r->exit_error || r->timed_out) return std::nullopt;
  return std::move(r->out);
}

std::vector<std::string> PrivateStoreArgs() {
  static constexpr std::pair<std::string_view, std::string_view> kStore[] = {
      // Run at every status, diff and add that reads the work tree.
      {"core.fsmonitor", "false"},
      // /dev/null can hold no hook, and nobody can make it hold one.
      {"core.hookspath", "/dev/null"},
      {"core.sshcommand", "ssh"},
      // Empty: no asking program; with prompts off git then gives up.
      {"core.askpass", ""},
      {"core.editor", ":"},
      {"sequence.editor", ":"},
      {"core.pager", "cat"},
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
      {"protocol.file.allow", "never"},
      {"protocol.ext.allow", "never"},
      {"safe.barerepository", "explicit"},
  };
  Args args;
  for (const auto& [key, value] : kStore) {
    args.emplace_back("-c");
    args.push_back(std::string(key) + "=" + std::string(value));
  }
  return args;
}

namespace {

// A directory git would take for a git directory: HEAD beside objects and
// refs (a bare repository, a separate git directory, a submodule's).
bool LooksLikeGitDir(const std::string& dir) {
  auto head = platform::Lstat(dir + "/HEAD");
  return head && head->is_regular && platform::IsDir(dir + "/objects") &&
         platform::IsDir(dir + "/refs");
}

bool InSomeGitDir(const std::string& p) {
  for (const std::string& part : platform::Split(p, "/")) {
    if (platform::EqualFold(part, ".git")) return true;
  }
  for (std::string d = path::Clean(p);; d = path::Dir(d)) {
    if (LooksLikeGitDir(d)) return true;
    if (d == "/" || d == "." || d.empty()) break;
  }
  return false;
}

}  // namespace

bool GitControlPath(const Context& ctx, const std::string& workDir, const std::string& p) {
  const std::string abs = path::IsAbs(p) ? path::Clean(p) : path::Join({workDir, p});
  const std::string real = Real(abs);
  if (InSomeGitDir(abs) || InSomeGitDir(real)) return true;
  std::shared_ptr<const Repository> repo = FindRepository(ctx, workDir);
  if (!repo->found) return false;
  if (Inside(repo->gitDir, abs) || Inside(repo->commonDir, abs)) return true;
  for (const ConfigEntry& e : repo->config.entries) {
    if (e.users) continue;
    const std::string file = IsInclude(e) ? IncludeTarget(e) : e.File();
    if (!file.empty() && (Real(file) == real || path::Clean(file) == abs)) return true;
  }
  return false;
}

}  // namespace nimbo::git
