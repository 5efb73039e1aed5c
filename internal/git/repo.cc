#include "internal/git/repo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "internal/git/exec.h"
#include "internal/platform/file.h"
#include "internal/platform/mutex.h"
#include "internal/platform/no_destructor.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::git {

namespace {

namespace path = platform::path;
using platform::StartsWith;

// ---- What decides the facts ----------------------------------------------

struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  int64_t mtime = 0;  // nanoseconds
  int64_t ctime = 0;

  bool operator==(const Stamp&) const = default;
};

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Stamp Take(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) {
    // A directory decides by being there, as this one: what git writes
    // inside it (a lock, a ref) changes nothing asked here.
    return {
        .exists = true, .dev = st.st_dev, .ino = st.st_ino, .mode = st.st_mode, .uid = st.st_uid};
  }
  return {.exists = true,
          .dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mode = st.st_mode,
          .uid = st.st_uid,
          .mtime = Nanos(st.st_mtim),
          .ctime = Nanos(st.st_ctim)};
}

int64_t Now() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return Nanos(t);
}

// A file changed this close to the moment its stamp was taken may change
// again within the same tick of the file system's clock, and keep its time:
// its stamp proves nothing. (The kernel stamps files from a clock that lags
// by at most a tick, a few milliseconds.)
constexpr int64_t kRacyNanos = 50'000'000;

// The files whose state decides a fact, as they stood when it was asked.
class Stamps {
 public:
  void Add(const std::string& p) {
    if (p.empty() || !seen_.insert(p).second) return;
    files_.emplace_back(p, Take(p));
  }
  // Taken after the question was answered: a file that changed while git
  // read it is then seen changed.
  void Close(int64_t askedAt) {
    for (auto& [p, s] : files_) s = Take(p);
    racy_ = std::any_of(files_.begin(), files_.end(), [&](const auto& f) {
      return f.second.exists && std::max(f.second.mtime, f.second.ctime) >= askedAt - kRacyNanos;
    });
  }
  bool Fresh() const {
    if (racy_) return false;
    return std::all_of(files_.begin(), files_.end(),
                       [](const auto& f) { return Take(f.first) == f.second; });
  }

 private:
  std::vector<std::pair<std::string, Stamp>> files_;
  std::set<std::string> seen_;
  bool racy_ = false;
};

// The variables that change where git looks and what it reads.
std::string EnvironmentKey() {
  std::string key;
  const auto add = [&](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    key += name;
    key += v == nullptr ? std::string_view("\x01") : std::string_view(v);
    key += '\0';
  };
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
        "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CONFIG",
        "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_PARAMETERS",
        "GIT_CONFIG_COUNT", "HOME", "XDG_CONFIG_HOME", "PATH"}) {
    add(name);
  }
  if (const char* n = std::getenv("GIT_CONFIG_COUNT")) {
    const int count = std::atoi(n);
    for (int i = 0; i < count && i < 1000; ++i) {
      add("GIT_CONFIG_KEY_" + std::to_string(i));
      add("GIT_CONFIG_VALUE_" + std::to_string(i));
    }
  }
  return key;
}

// The user's configuration files, where git looks for them, present or not.
void AddUserFiles(Stamps& s) {
  const GlobalFiles files = GlobalConfigFiles();
  s.Add(files.system);
  for (const std::string& f : files.user) s.Add(f);
}

}  // namespace

// The path an include names, as git resolves it: "~" from the home
// directory, a relative path from the including file's directory.
std::string IncludeTarget(const ConfigEntry& include) {
  const std::string& v = include.value;
  if (v == "~" || StartsWith(v, "~/")) return path::Clean(platform::HomeDir() + v.substr(1));
  if (path::IsAbs(v)) return path::Clean(v);
  const std::string from = include.File();
  if (from.empty()) return "";
  return path::Join({path::Dir(from), v});
}

bool IsInclude(const ConfigEntry& e) {
  const KeyParts k = SplitKey(e.key);
  return (k.section == "include" || k.section == "includeif") && k.name == "path";
}

namespace {

void AddConfigFiles(Stamps& s, const Config& cfg) {
  for (const ConfigEntry& e : cfg.entries) {
    s.Add(e.File());
    if (IsInclude(e)) s.Add(IncludeTarget(e));
  }
}

// ---- Discovery ------------------------------------------------------------

Repository Discover(const Context& ctx, const std::string& dir, Stamps& stamps) {
  Repository repo{.dir = dir};
  // Where the next directory up would hold a repository instead: every
  // ".git" from here to the top of the work tree (to the root when none is
  // found) decides which repository this is.
  const auto addChain = [&](const std::string& upTo) {
    for (std::string d = dir;; d = path::Dir(d)) {
      stamps.Add(path::Join({d, ".git"}));
      if (d == upTo || d == "/" || d.empty()) break;
    }
  };
  auto r = Ask(ctx, dir,
               {"rev-parse", "--path-format=absolute", "--absolute-git-dir", "--git-common-dir",
                "--is-bare-repository", "--show-toplevel"});
  std::vector<std::string> lines;
  if (r) lines = platform::Split(platform::Trim(r->out, "\n"), "\n");
  if (!r || lines.size() < 3 || lines[0].empty()) {
    addChain("/");
    return repo;
  }
  repo.found = true;
  repo.gitDir = path::Clean(lines[0]);
  repo.commonDir = path::Clean(lines[1]);
  repo.bare = lines[2] == "true";
  // No work tree (a bare repository, or asked from inside the git
  // directory): git stops at --show-toplevel.
  if (!r->exit_error && lines.size() > 3) repo.top = path::Clean(lines[3]);
  addChain(!repo.top.empty() && path::Within(repo.top, dir) ? repo.top : std::string("/"));
  for (const std::string& d : {repo.gitDir, repo.commonDir}) {
    for (const char* f : {"HEAD", "config", "config.worktree", "commondir", "gitdir"}) {
      stamps.Add(path::Join({d, f}));
    }
  }
  return repo;
}

// Kept per directory and environment.
std::string CacheKey(const std::string& dir, const std::string& env) {
  return dir + std::string(1, '\0') + env;
}

struct Kept {
  std::shared_ptr<const Repository> repo;
  std::shared_ptr<Stamps> stamps;
  std::shared_ptr<const Submodules> subs;
  std::shared_ptr<Stamps> subStamps;
};

struct Cache {
  platform::Mutex mu;
  std::map<std::string, Kept> byDir GUARDED_BY(mu);  // by CacheKey
};

Cache& TheCache() {
  static platform::NoDestructor<Cache> c;
  return *c;
}

std::string CleanDir(const std::string& dir) {
  const std::string d = dir.empty() ? platform::WorkingDir() : dir;
  return path::IsAbs(d) ? path::Clean(d) : path::Join({platform::WorkingDir(), d});
}

// ---- Submodules -------------------------------------------------------------

// The git directory a submodule's work tree names: its ".git" directory,
// or the one its ".git" file points to.
std::optional<std::string> GitDirOf(const std::string& workTree) {
  const std::string dotGit = workTree + "/.git";
  auto info = platform::Lstat(dotGit);
  if (!info) return std::nullopt;
  if (info->is_dir) return dotGit;
  if (!info->is_regular) return std::nullopt;
  auto text = platform::ReadRegularFile(dotGit);
  if (!text) return std::nullopt;
  std::string_view line = platform::TrimSpace(*text);
  if (!StartsWith(line, "gitdir:")) return std::nullopt;
  const std::string target(platform::TrimSpace(line.substr(7)));
  return path::IsAbs(target) ? path::Clean(target) : path::Join({workTree, target});
}

constexpr size_t kMaxSubmodules = 256;

std::shared_ptr<const Submodules> ListSubmodules(const Context& ctx, const Repository& repo,
                                                 Stamps& stamps) {
  auto out = std::make_shared<Submodules>();
  std::set<std::string> seen;
  const auto add = [&](Submodule s) {
    if (out->list.size() >= kMaxSubmodules) return false;
    if (!seen.insert(s.gitDir).second) {
      for (Submodule& known : out->list) {
        if (known.gitDir == s.gitDir && known.workTree.empty()) known.workTree = s.workTree;
      }
      return false;
    }
    out->list.push_back(std::move(s));
    return true;
  };
  // Those kept in the modules directories, nested ones and names with
  // slashes included.
  std::deque<std::string> modules;
  for (const std::string& d : {repo.gitDir, repo.commonDir}) modules.push_back(d + "/modules");
  while (!modules.empty() && out->list.size() < kMaxSubmodules) {
    const std::string dir = std::move(modules.front());
    modules.pop_front();
    stamps.Add(dir);
    auto entries = platform::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.is_dir) continue;
      const std::string sub = dir + "/" + e.name;
      if (platform::Exists(sub + "/HEAD") && platform::Exists(sub + "/config")) {
        add({.gitDir = sub});
      }
      modules.push_back(sub);
    }
  }
  // Those the indexes record, found through their work trees. Each listing
  // runs where git finds that repository (the top of a work tree that
  // core.worktree placed elsewhere holds no ".git"), names every entry from
  // the top, and starts no file-system monitor.
  struct Tree {
    std::string runIn, top, gitDir;
  };
  std::deque<Tree> trees;
  if (!repo.top.empty()) trees.push_back({repo.dir, repo.top, repo.gitDir});
  while (!trees.empty() && out->list.size() < kMaxSubmodules) {
    Tree tree = std::move(trees.front());
    trees.pop_front();
    stamps.Add(tree.gitDir + "/index");
    auto listed =
        Ask(ctx, tree.runIn,
            {"-c", "core.fsmonitor=false", "ls-files", "--stage", "-z", "--full-name", "--", ":/"});
    if (!listed || listed->exit_error) {
      out->error = Error("git ls-files failed in " + tree.top);
      continue;
    }
    // Walked in place: a record each of a large index would cost a string
    // each.
    const std::string_view all = listed->out;
    for (size_t at = 0; at < all.size();) {
      size_t nul = all.find('\0', at);
      if (nul == std::string_view::npos) nul = all.size();
      const std::string_view rec = all.substr(at, nul - at);
      at = nul + 1;
      if (!StartsWith(rec, "160000 ")) continue;
      const size_t tab = rec.find('\t');
      if (tab == std::string_view::npos) continue;
      const std::string sub = path::Join({tree.top, rec.substr(tab + 1)});
      stamps.Add(sub + "/.git");
      if (std::optional<std::string> gd = GitDirOf(sub)) {
        add({.gitDir = *gd, .workTree = sub});
        trees.push_back({sub, sub, *gd});
      }
    }
  }
  std::vector<std::string> files;
  for (const Submodule& s : out->list) {
    for (const char* f : {"/config", "/config.worktree"}) {
      stamps.Add(s.gitDir + f);
      if (platform::Exists(s.gitDir + f)) files.push_back(s.gitDir + f);
    }
  }
  auto cfg = ReadConfigFiles(ctx, files);
  if (cfg) {
    out->config = std::move(*cfg);
    AddConfigFiles(stamps, out->config);
  } else {
    out->error = cfg.error();
  }
  return out;
}

}  // namespace

std::shared_ptr<const Repository> FindRepository(const Context& ctx, const std::string& asked) {
  const std::string dir = CleanDir(asked);
  const std::string env = EnvironmentKey();
  Cache& cache = TheCache();
  {
    platform::MutexLock lock(cache.mu);
    auto it = cache.byDir.find(CacheKey(dir, env));
    if (it != cache.byDir.end() && it->second.stamps->Fresh()) {
      return it->second.repo;
    }
  }
  const int64_t askedAt = Now();
  auto stamps = std::make_shared<Stamps>();
  auto repo = std::make_shared<Repository>(Discover(ctx, dir, *stamps));
  AddUserFiles(*stamps);
  if (auto cfg = ReadConfig(ctx, dir, repo->found ? repo->gitDir : std::string())) {
    repo->config = std::move(*cfg);
    AddConfigFiles(*stamps, repo->config);
  } else {
    repo->configError = cfg.error();
  }
  stamps->Close(askedAt);
  std::shared_ptr<const Repository> out = repo;
  if (!ctx.Done() && !repo->configError) {
    platform::MutexLock lock(cache.mu);
    cache.byDir[CacheKey(dir, env)] = Kept{.repo = out, .stamps = std::move(stamps)};
  }
  return out;
}

std::shared_ptr<const Submodules> FindSubmodules(const Context& ctx, const Repository& repo) {
  if (!repo.found || repo.top.empty()) return std::make_shared<Submodules>();
  const std::string env = EnvironmentKey();
  Cache& cache = TheCache();
  {
    platform::MutexLock lock(cache.mu);
    auto it = cache.byDir.find(CacheKey(repo.dir, env));
    if (it != cache.byDir.end() && it->second.repo.get() == &repo && it->second.subs &&
        it->second.subStamps->Fresh()) {
      return it->second.subs;
    }
  }
  const int64_t askedAt = Now();
  auto stamps = std::make_shared<Stamps>();
  std::shared_ptr<const Submodules> subs = ListSubmodules(ctx, repo, *stamps);
  stamps->Close(askedAt);
  if (!ctx.Done() && !subs->error) {
    platform::MutexLock lock(cache.mu);
    auto it = cache.byDir.find(CacheKey(repo.dir, env));
    if (it != cache.byDir.end() && it->second.repo.get() == &repo) {
      it->second.subs = subs;
      it->second.subStamps = std::move(stamps);
    }
  }
  return subs;
}

void ForgetRepositoriesForTesting() {
  Cache& cache = TheCache();
  platform::MutexLock lock(cache.mu);
  cache.byDir.clear();
}

}  // namespace nimbo::git
