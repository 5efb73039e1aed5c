#include "internal/git/call.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::git {

namespace {

namespace path = platform::path;
using platform::StartsWith;
using Args = std::vector<std::string>;

// ---- The allow-list ---------------------------------------------------------

enum class Arity {
  kFlag,
  kValue,     // a value attached ("--x=v", "-xv") or, where positions matter, the next argument
  kOptional,  // a value only when attached
};

struct OptionTable {
  std::map<std::string, Arity, std::less<>> longs;
  std::map<char, Arity> shorts;
  bool digits = false;  // "-20" for "-n 20"
};

// Specs are lists of "--name", "--name=" (takes a value), "--name[=]" (an
// optional value), and the same for single letters ("-x", "-x=", "-x[=]").
OptionTable Table(std::initializer_list<std::string_view> specs, bool digits = false) {
  OptionTable t;
  t.digits = digits;
  for (std::string_view spec : specs) {
    for (const std::string& word : platform::Fields(spec)) {
      std::string_view w = word;
      Arity arity = Arity::kFlag;
      if (platform::EndsWith(w, "[=]")) {
        arity = Arity::kOptional;
        w.remove_suffix(3);
      } else if (platform::EndsWith(w, "=")) {
        arity = Arity::kValue;
        w.remove_suffix(1);
      }
      if (StartsWith(w, "--")) {
        t.longs[std::string(w.substr(2))] = arity;
      } else if (w.size() == 2 && w[0] == '-') {
        t.shorts[w[1]] = arity;
      }
    }
  }
  return t;
}

// What a diff shows and how. Left out on purpose: --output (writes a file),
// -O (reads one), --ext-diff and --textconv (run what the configuration
// names), --submodule (runs git in each submodule). --no-index compares
// the two files named, which are judged as every argument is.
constexpr std::string_view kDiffOptions =
    "-p -u --patch -s --no-patch -U= --unified= --raw --patch-with-raw --patch-with-stat "
    "--stat[=] --compact-summary --numstat --shortstat --dirstat[=] -X[=] --cumulative "
    "--dirstat-by-file[=] --summary -z --name-only --name-status --color[=] --no-color "
    "--color-moved[=] --no-color-moved --color-moved-ws= --no-color-moved-ws --word-diff[=] "
    "--word-diff-regex= --color-words[=] --no-renames --rename-empty --no-rename-empty --check "
    "--full-index --binary --abbrev[=] -B[=] --break-rewrites[=] -M[=] --find-renames[=] -C[=] "
    "--find-copies[=] --find-copies-harder -D --irreversible-delete -l= --diff-filter= -S= -G= "
    "--find-object= --pickaxe-all --pickaxe-regex -R --relative[=] --no-relative -a --text "
    "--ignore-cr-at-eol --ignore-space-at-eol -b --ignore-space-change -w --ignore-all-space "
    "--ignore-blank-lines -I= --ignore-matching-lines= --inter-hunk-context= -W "
    "--function-context --exit-code --quiet --no-ext-diff --no-textconv --ignore-submodules[=] "
    "--src-prefix= --dst-prefix= --no-prefix --line-prefix= --ita-invisible-in-index "
    "--ita-visible-in-index --minimal --patience --histogram --anchored= --diff-algorithm= "
    "--indent-heuristic --no-indent-heuristic --output-indicator-new= "
    "--output-indicator-old= --output-indicator-context= --ws-error-highlight= --no-stat";

// Which commits a log walks and how it shows them. Left out: --stdin,
// --alternate-refs (runs core.alternateRefsCommand), --show-signature and
// --remerge-diff (run gpg and the merge drivers).
constexpr std::string_view kLogOptions =
    "-n= --max-count= --skip= --since= --after= --until= --before= --since-as-filter= "
    "--author= --committer= --grep= --grep-reflog= --all-match --invert-grep -i "
    "--regexp-ignore-case --basic-regexp -E --extended-regexp -F --fixed-strings -P "
    "--perl-regexp --remove-empty --merges --no-merges --min-parents= --max-parents= "
    "--no-min-parents --no-max-parents --first-parent --exclude-first-parent-only --not --all "
    "--branches[=] --tags[=] --remotes[=] --glob= --exclude= --reflog --single-worktree "
    "--ignore-missing --cherry-mark --cherry-pick --left-only --right-only --cherry "
    "--walk-reflogs -g --merge --boundary --simplify-by-decoration --show-pulls --full-history "
    "--dense --sparse --simplify-merges --ancestry-path[=] --date-order --author-date-order "
    "--topo-order --reverse --no-walk[=] --do-walk --pretty[=] --format= --abbrev-commit "
    "--no-abbrev-commit --oneline --encoding= --expand-tabs[=] --no-expand-tabs --notes[=] "
    "--no-notes --show-notes[=] --standard-notes --no-standard-notes --relative-date --date= "
    "--parents --children --left-right --graph --no-graph --show-linear-break[=] --decorate[=] "
    "--no-decorate --decorate-refs= --decorate-refs-exclude= --clear-decorations --source "
    "--mailmap --no-mailmap --use-mailmap --no-use-mailmap --full-diff --log-size -L= --follow "
    "--no-follow -m --diff-merges= --no-diff-merges --dd -c --cc -t -r --root";

using OptionTables = std::map<std::string, OptionTable, std::less<>>;

OptionTables MakeOptionTables() {
  return {
      {"status", Table({"-s --short -b --branch --show-stash --porcelain[=] --long -u[=] "
                        "--untracked-files[=] --ignored[=] -z --null --ignore-submodules[=] "
                        "--ahead-behind --no-ahead-behind --renames --no-renames --find-renames[=] "
                        "--column[=] --no-column"})},
      {"diff", Table({kDiffOptions,
                      "--cached --staged --merge-base -1 -2 -3 --base --ours "
                      "--theirs -c --cc --combined-all-paths --no-index"})},
      {"log", Table({kDiffOptions, kLogOptions}, /*digits=*/true)},
      {"show", Table({kDiffOptions, kLogOptions}, /*digits=*/true)},
      {"branch",
       Table({"-a --all -r --remotes -l --list -v --verbose -q --quiet -d --delete -D -f "
              "--force -m --move -M -c --copy -C --show-current --color[=] --no-color -i "
              "--ignore-case --column[=] --no-column --sort= --merged[=] --no-merged[=] "
              "--contains[=] --no-contains[=] --points-at= --format= --abbrev[=] --no-abbrev -t "
              "--track[=] --no-track -u= --set-upstream-to= --unset-upstream --create-reflog"})},
      // The file list goes after "--"; add reads no options of the model's.
      {"add", Table({})},
      // Left out: -F and -t (files), -e, -c and -v (an editor), -S (gpg),
      // -p, --trailer (runs trailer commands), --pathspec-from-file.
      {"commit",
       Table({"-a --all -q --quiet --amend --no-edit --allow-empty --allow-empty-message "
              "--author= --date= -s --signoff --no-signoff -n --no-verify --verify --fixup= "
              "--squash= -C= --reuse-message= --reset-author -o --only -i --include --dry-run "
              "--short --branch --porcelain --long -z --null -u[=] --untracked-files[=] "
              "--cleanup= -m= --message= --no-gpg-sign --status --no-status "
              "--no-post-rewrite"})},
      // Left out: --repo, --receive-pack, --exec, --recurse-submodules,
      // --signed.
      {"push",
       Table({"-u --set-upstream -f --force --force-with-lease[=] --no-force-with-lease "
              "--force-if-includes --no-force-if-includes --tags --follow-tags "
              "--no-follow-tags -d --delete -n --dry-run --porcelain -q --quiet -v --verbose "
              "--progress --no-progress --atomic --no-atomic --all --mirror --prune "
              "--no-verify --verify -o= --push-option= -4 --ipv4 -6 --ipv6 --thin --no-thin "
              "--no-signed"})},
      // Left out: -s (a strategy is a program's name), --upload-pack,
      // --recurse-submodules, --negotiation-tip, --verify-signatures.
      {"pull",
       Table({"-q --quiet -v --verbose --progress --no-progress --rebase[=] -r --no-rebase "
              "--ff --no-ff --ff-only --commit --no-commit --edit --no-edit -e --squash "
              "--no-squash --stat -n --no-stat --summary --no-summary --log[=] --no-log "
              "--signoff --no-signoff --autostash --no-autostash --allow-unrelated-histories "
              "-X= --strategy-option= --verify --no-verify --all --append -a --depth= "
              "--deepen= --shallow-since= --shallow-exclude= --unshallow --update-shallow "
              "--tags -t --no-tags --prune -p --refmap= -4 --ipv4 -6 --ipv6 --set-upstream "
              "--dry-run -k --keep -f --force --cleanup= -o= --server-option= "
              "--no-verify-signatures"})},
      {"checkout",
       Table({"-q --quiet --progress --no-progress -f --force --ours --theirs -b= -B= -t "
              "--track[=] --no-track --guess --no-guess -l --detach --orphan= "
              "--ignore-skip-worktree-bits -m --merge --conflict= --ignore-other-worktrees "
              "--overwrite-ignore --no-overwrite-ignore --overlay --no-overlay"})},
      {"reset",
       Table({"-q --quiet --no-quiet --soft --mixed --hard --merge --keep -N --intent-to-add "
              "--no-refresh --refresh"})},
      {"tag",
       Table({"-l --list -a --annotate -m= --message= -d --delete -f --force -n[=] --sort= "
              "--contains[=] --no-contains[=] --points-at= --merged[=] --no-merged[=] "
              "--column[=] --no-column --format= --color[=] -i --ignore-case --create-reflog "
              "--cleanup= --no-sign"})},
      // Left out: --contents, --ignore-revs-file and -S (files), --textconv.
      {"blame",
       Table({"-L= -l -t -s -e --show-email -w -M[=] -C[=] -p --porcelain --line-porcelain "
              "--incremental -c -b --root --show-stats --show-name -f -n --show-number --date= "
              "--abbrev[=] --first-parent --progress --no-progress --score-debug "
              "--color-lines --color-by-age --ignore-rev= --no-textconv --encoding= "
              "--minimal"})},
      // Stash and remote are tables per sub-command, below.
      {"stash push", Table({"-q --quiet -m= --message= -k --keep-index --no-keep-index -u "
                            "--include-untracked --no-include-untracked -a --all -S --staged "
                            "--only-untracked"})},
      {"stash show",
       Table({kDiffOptions, "--include-untracked --no-include-untracked --only-untracked"})},
      {"stash list", Table({kDiffOptions, kLogOptions}, /*digits=*/true)},
      {"stash apply", Table({"--index -q --quiet"})},
      {"stash drop", Table({"-q --quiet"})},
      {"stash store", Table({"-m= --message= -q --quiet"})},
      {"stash branch", Table({})},
      {"stash clear", Table({})},
      {"stash create", Table({})},
      {"remote", Table({"-v --verbose"})},
      {"remote add", Table({"-t= --track= -m= --master= -f --fetch --tags --no-tags --mirror[=]"})},
      {"remote rename", Table({"--progress --no-progress"})},
      {"remote remove", Table({})},
      {"remote set-head", Table({"-a --auto -d --delete"})},
      {"remote set-branches", Table({"--add"})},
      {"remote get-url", Table({"--push --all"})},
      {"remote set-url", Table({"--push --add --delete"})},
      {"remote show", Table({"-n"})},
      {"remote prune", Table({"-n --dry-run"})},
      {"remote update", Table({"-p --prune"})},
  };
}

// nullptr: a sub-command we know no harmless options of.
const OptionTable* FindTable(std::string_view op) {
  static const platform::NoDestructor<const OptionTables> tables(MakeOptionTables());
  auto it = tables->find(op);
  return it == tables->end() ? nullptr : &it->second;
}

// Long options (any start of them, as git takes one) whose value is a file
// or directory, and letters that are, per sub-command.
constexpr std::string_view kPathOptions[] = {
    "contents",
    "pathspec-from-file",
    "file",
    "template",
    "output",
    "ignore-revs-file",
    "reference",
    "reference-if-able",
    "separate-git-dir",
    "git-dir",
    "work-tree",
    "exec-path",
    "output-directory",
    "orderfile",
};

bool PathLetter(std::string_view op, char c) {
  if (op == "commit") return c == 'F' || c == 't';
  if (op == "tag") return c == 'F';
  if (op == "blame") return c == 'S';
  return c == 'O';  // the diff family's order file
}

bool IsPathOption(std::string_view name) {
  if (name.size() < 2) return false;
  for (std::string_view o : kPathOptions) {
    if (StartsWith(o, name)) return true;
  }
  return false;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The calls whose arguments name repositories and refs, not files.
bool Positional(std::string_view op) { return op == "push" || op == "pull" || op == "remote"; }

// ---- Where repositories lead ---------------------------------------------

// git's own test for a URL with a scheme: letters, digits, "+", "-" and "."
// before "://".
std::optional<std::string> SchemeOf(std::string_view url) {
  const size_t at = url.find("://");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  for (size_t i = 0; i < at; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  return platform::ToLower(url.substr(0, at));
}

std::string ExpandHome(std::string_view p) {
  if (p == "~" || StartsWith(p, "~/")) return platform::HomeDir() + std::string(p.substr(1));
  return std::string(p);
}

using Rules = std::vector<std::pair<std::string, std::string>>;

// `url` with the longest matching prefix of `rules` (prefix -> base)
// replaced, as url.<base>.insteadOf rewrites.
std::optional<std::string> Rewrite(std::string_view url, const Rules& rules) {
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& r : rules) {
    if (!r.first.empty() && StartsWith(url, r.first) &&
        (best == nullptr || r.first.size() > best->first.size())) {
      best = &r;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->second + std::string(url.substr(best->first.size()));
}

// "url.<base>.<kind>" = prefix, as (prefix, base) pairs.
Rules RewriteRules(const Config& cfg, std::string_view kind) {
  Rules rules;
  for (const ConfigEntry& e : cfg.entries) {
    const KeyParts k = SplitKey(e.key);
    if (k.section != "url" || k.sub.empty() || platform::ToLower(k.name) != kind) continue;
    rules.emplace_back(e.value, k.sub);
  }
  return rules;
}

// The remote names a configuration knows.
std::set<std::string> RemoteNames(const Config& cfg) {
  std::set<std::string> names;
  for (const ConfigEntry& e : cfg.entries) {
    const KeyParts k = SplitKey(e.key);
    if (k.section == "remote" && !k.sub.empty()) names.insert(k.sub);
  }
  return names;
}

bool IsRemote(const Config& cfg, const std::string& name) {
  return std::any_of(cfg.entries.begin(), cfg.entries.end(), [&](const ConfigEntry& e) {
    const KeyParts k = SplitKey(e.key);
    return k.section == "remote" && k.sub == name;
  });
}

// Where one repository (a remote's name, a URL or a path) leads, each URL
// it may be reached at once rewritten.
void Locate(const std::string& repo, bool push, const Config* cfg, std::vector<Contact>& out) {
  std::vector<std::string> urls;
  if (cfg != nullptr && IsRemote(*cfg, repo)) {
    const std::string base = "remote." + repo + ".";
    // A remote spoken to through a helper named by the configuration.
    if (!cfg->Values(base + "vcs").empty()) {
      out.push_back({.name = repo, .target = {.kind = RepoKind::kProgram}, .push = push});
      return;
    }
    urls = cfg->Values(base + "url");
    if (push) {
      for (std::string& u : cfg->Values(base + "pushurl")) urls.push_back(std::move(u));
    }
  } else {
    // Not a remote of the configuration: git takes it as a URL or a path,
    // so a directory of the work tree is a local repository.
    urls.push_back(repo);
  }
  std::vector<std::string> candidates;
  for (const std::string& u : urls) {
    candidates.push_back(u);
    if (cfg == nullptr) continue;
    if (auto r = Rewrite(u, RewriteRules(*cfg, "insteadof"))) candidates.push_back(std::move(*r));
    if (push) {
      if (auto r = Rewrite(u, RewriteRules(*cfg, "pushinsteadof"))) {
        candidates.push_back(std::move(*r));
      }
    }
  }
  for (const std::string& u : candidates) {
    out.push_back({.name = repo, .target = ClassifyUrl(u), .push = push});
  }
}

// Every repository a push or fetch may go to when it names none: each
// remote, and whatever the branches and defaults name.
std::vector<std::string> DefaultRepositories(const Config* cfg) {
  if (cfg == nullptr) return {"origin"};
  std::set<std::string> out = RemoteNames(*cfg);
  for (const ConfigEntry& e : cfg->entries) {
    const KeyParts k = SplitKey(e.key);
    const bool branchRemote =
        k.section == "branch" && !k.sub.empty() && (k.name == "remote" || k.name == "pushremote");
    if (branchRemote || e.key == "remote.pushdefault") out.insert(e.value);
  }
  if (out.empty()) out.insert("origin");
  return {out.begin(), out.end()};
}

// The paths an argument may name: as written, from the home directory
// when it starts with "~" (as a shell would have it), and from the top of
// the work tree for a pathspec with that magic (":/x", ":(top)x").
void PathsOf(const std::string& arg, const Repository* repo, std::vector<std::string>& out) {
  if (arg.empty()) return;
  std::string_view rest = arg;
  bool top = false;
  if (StartsWith(rest, ":")) {
    rest.remove_prefix(1);
    if (StartsWith(rest, "(")) {
      const size_t close = rest.find(')');
      const std::string_view magic =
          rest.substr(1, close == std::string_view::npos ? close : close - 1);
      for (const std::string& word : platform::Split(magic, ",")) {
        if (platform::TrimSpace(word) == "top") top = true;
      }
      rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    } else {
      // Short magic: any of "/!^" up to an optional ":".
      while (!rest.empty() && (rest[0] == '/' || rest[0] == '!' || rest[0] == '^')) {
        if (rest[0] == '/') top = true;
        rest.remove_prefix(1);
      }
      if (StartsWith(rest, ":")) rest.remove_prefix(1);
    }
    if (top && repo != nullptr && !repo->top.empty()) {
      out.push_back(rest.empty() ? repo->top : path::Join({repo->top, rest}));
      return;
    }
  }
  out.emplace_back(arg);
  if (arg == "~" || StartsWith(arg, "~/")) out.push_back(ExpandHome(arg));
}

}  // namespace

bool Shape::Has(std::initializer_list<std::string_view> spellings) const {
  for (std::string_view s : spellings) {
    for (const std::string& o : options) {
      if (StartsWith(s, "--")) {
        if (o == s || (StartsWith(o, s) && o.size() > s.size() && o[s.size()] == '=')) return true;
      } else if (s.size() == 2 && o.size() > 1 && o[0] == '-' && o[1] != '-' &&
                 o.find(s[1], 1) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

Shape Parse(const Call& call) {
  const std::string& op = call.op;
  const Args& argv = call.argv;
  Shape shape{.table = op};
  if (op == "custom") {
    shape.known = false;
    shape.positionals = argv;
    return shape;
  }
  size_t first = 1;               // after the sub-command
  if (op == "commit") first = 3;  // "-m" and the message
  if ((op == "stash" || op == "remote") && argv.size() > 1) {
    // The sub-command comes first; stash's options alone mean push, and
    // remote's -v may stand before its sub-command.
    std::string sub = argv[1];
    if (op == "remote" && (sub == "-v" || sub == "--verbose") && argv.size() > 2) {
      first = 2;
      sub = argv[2];
    }
    if (op == "stash" && StartsWith(sub, "-")) {
      shape.table = "stash push";
    } else if (op == "stash" && sub == "save") {
      shape.table = "stash push";
      ++first;
    } else if (op == "stash" && sub == "pop") {
      shape.table = "stash apply";
      ++first;
    } else if (op == "remote" && sub == "rm") {
      shape.table = "remote remove";
      ++first;
    } else if (!StartsWith(sub, "-")) {
      shape.table = op + " " + sub;
      ++first;
    }
  } else if (op == "stash") {
    shape.table = "stash push";
  }
  const OptionTable* found = FindTable(shape.table);
  if (found == nullptr) {
    // A sub-command of no table: nothing of it is known.
    shape.known = false;
    if (argv.size() > first)
      shape.positionals.assign(argv.begin() + static_cast<ptrdiff_t>(first), argv.end());
    return shape;
  }
  const OptionTable& table = *found;
  // Where the position of an argument says what it is (the repository of a
  // push, the URL of a new remote), a value that git takes from the next
  // argument is skipped as git skips it; elsewhere the next argument is
  // also judged as a path on its own, which can only refuse more.
  const bool positional = Positional(op);
  for (size_t i = first; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--" || a == "--end-of-options") {
      // Everything after is an argument (a "--" after --end-of-options
      // still only separates pathspecs).
      for (size_t j = i + 1; j < argv.size(); ++j) {
        if (a == "--end-of-options" && argv[j] == "--") continue;
        shape.positionals.push_back(argv[j]);
      }
      break;
    }
    if (StartsWith(a, "--")) {
      shape.options.push_back(a);
      const size_t eq = a.find('=');
      const std::string_view name =
          std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      auto it = table.longs.find(name);
      if (it == table.longs.end() || (it->second == Arity::kFlag && eq != std::string::npos)) {
        shape.known = false;
        const bool repo = op == "push" && !name.empty() && StartsWith("repo", name);
        if (IsPathOption(name) || repo) {
          std::string value;
          if (eq != std::string::npos) {
            value = a.substr(eq + 1);
          } else if (i + 1 < argv.size()) {
            value = argv[++i];
          }
          if (repo) {
            const RepoTarget t = ClassifyUrl(value);
            if (t.kind == RepoKind::kLocal) shape.optionPaths.push_back(t.path);
          } else {
            shape.optionPaths.push_back(value);
          }
        }
        continue;
      }
      if (it->second == Arity::kValue && eq == std::string::npos && positional &&
          i + 1 < argv.size()) {
        shape.options.push_back(argv[++i]);
      }
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      shape.options.push_back(a);
      if (table.digits && AllDigits(std::string_view(a).substr(1))) continue;
      for (size_t j = 1; j < a.size(); ++j) {
        auto it = table.shorts.find(a[j]);
        if (it == table.shorts.end()) {
          shape.known = false;
          if (PathLetter(op, a[j])) {
            if (j + 1 < a.size()) {
              shape.optionPaths.push_back(a.substr(j + 1));
            } else if (i + 1 < argv.size()) {
              shape.optionPaths.push_back(argv[++i]);
            }
          }
          break;
        }
        if (it->second == Arity::kFlag) continue;
        if (it->second == Arity::kValue && j + 1 == a.size() && positional && i + 1 < argv.size()) {
          shape.options.push_back(argv[++i]);
        }
        break;  // the rest of the cluster is the value
      }
      continue;
    }
    shape.positionals.push_back(a);
  }
  return shape;
}

RepoTarget ClassifyUrl(std::string_view url) {
  // "<transport>::<address>" starts git-remote-<transport>, and ext:: runs
  // its address as a command.
  if (const size_t colons = url.find("::");
      colons != std::string_view::npos && colons > 0 &&
      url.substr(0, colons).find_first_of("/:") == std::string_view::npos) {
    return {.kind = RepoKind::kProgram};
  }
  if (std::optional<std::string> scheme = SchemeOf(url)) {
    if (*scheme == "file") {
      std::string_view rest = url.substr(7);
      // file://host/path: the path starts at the first slash.
      const size_t slash = rest.find('/');
      return {.kind = RepoKind::kLocal,
              .path = slash == std::string_view::npos ? std::string(rest)
                                                      : std::string(rest.substr(slash))};
    }
    static constexpr std::pair<std::string_view, std::string_view> kNetwork[] = {
        {"http", "http"}, {"https", "http"},  {"ftp", "http"},    {"ftps", "http"},
        {"ssh", "ssh"},   {"git+ssh", "ssh"}, {"ssh+git", "ssh"}, {"git", "git"}};
    for (const auto& [name, transport] : kNetwork) {
      if (*scheme == name) return {.kind = RepoKind::kNetwork, .transport = std::string(transport)};
    }
    return {.kind = RepoKind::kProgram};  // a helper git-remote-<scheme>
  }
  // host:path, as ssh takes it, when a colon comes before any slash.
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    return {.kind = RepoKind::kNetwork, .transport = "ssh"};
  }
  return {.kind = RepoKind::kLocal, .path = ExpandHome(url)};
}

Reach Survey(const Call& call, const std::string& workDir, const Repository* repo) {
  (void)workDir;
  const std::string& op = call.op;
  const Args& argv = call.argv;
  Reach reach{.command = "git " + platform::JoinStrings(argv, " ")};
  if (op == "custom") {
    // Anything at all, with global options first: judged as the command
    // line it is, with the paths it plainly names.
    reach.program = true;
    for (size_t i = 0; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (a == "-C" && i + 1 < argv.size()) reach.paths.push_back(argv[i + 1]);
      if (StartsWith(a, "--") && a.find('=') != std::string::npos &&
          IsPathOption(std::string_view(a).substr(2, a.find('=') - 2))) {
        reach.paths.push_back(a.substr(a.find('=') + 1));
      }
    }
    return reach;
  }
  const Shape shape = Parse(call);
  reach.program = !shape.known;
  reach.paths = shape.optionPaths;
  const Config* cfg = repo != nullptr ? &repo->config : nullptr;
  if (!Positional(op)) {
    for (const std::string& p : shape.positionals) PathsOf(p, repo, reach.paths);
  } else if (op == "push" || op == "pull") {
    std::vector<std::string> repos;
    if (!shape.positionals.empty() && !(op == "pull" && shape.Has({"--all"}))) {
      repos.push_back(shape.positionals.front());
    } else {
      repos = DefaultRepositories(cfg);
    }
    for (const std::string& r : repos) Locate(r, op == "push", cfg, reach.contacts);
  } else if (shape.table != "remote") {
    const std::string sub = shape.table.substr(7);
    const auto newUrl = [&](size_t at) {
      if (at >= shape.positionals.size()) return;
      // A new URL, with the rewriting the configuration would give it.
      Locate(shape.positionals[at], false, nullptr, reach.contacts);
      if (cfg == nullptr) return;
      for (const auto& kind : {"insteadof", "pushinsteadof"}) {
        if (auto r = Rewrite(shape.positionals[at], RewriteRules(*cfg, kind))) {
          reach.contacts.push_back({.name = shape.positionals[at], .target = ClassifyUrl(*r)});
        }
      }
    };
    if (sub == "add" || sub == "set-url") newUrl(1);
    std::vector<std::string> contacted;
    if (sub == "show" && !shape.Has({"-n"})) contacted = shape.positionals;
    if (sub == "prune" || (sub == "set-head" && shape.Has({"-a", "--auto"}))) {
      contacted = shape.positionals;
    }
    if (sub == "update") contacted = DefaultRepositories(cfg);
    for (const std::string& r : contacted) Locate(r, false, cfg, reach.contacts);
  }
  for (const Contact& c : reach.contacts) {
    if (c.target.kind == RepoKind::kProgram) reach.program = true;
    if (c.target.kind == RepoKind::kLocal) reach.paths.push_back(c.target.path);
  }
  return reach;
}

}  // namespace nimbo::git
