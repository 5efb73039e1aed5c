// Snapshot::Revert: putting paths of the work tree back to their entries
// in earlier states.
//
// Each path is handled as its own entry of its state, never as a pattern
// or a directory of git's: a checkout of a directory would write its whole
// subtree and undo what an earlier patch put back. The work tree is reached
// one directory at a time without following a link, so a directory that a
// step replaced by a link (`u -> .`, or a link leading out of the tree)
// cannot turn a removal or a write into one somewhere else.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "internal/platform/fd.h"
#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/snapshot/snapshot.h"

namespace nimbo::snapshot {

namespace path = platform::path;
using platform::Fd;

namespace {

// An entry of a tree as git lists it.
struct TreeEntry {
  uint32_t mode = 0;  // 0100644, 0100755, 0120000 a link, 0160000 a repository, 040000 a tree
  std::string object;
  bool operator==(const TreeEntry&) const = default;
};

constexpr uint32_t kTreeMode = 040000;
constexpr uint32_t kLinkMode = 0120000;
constexpr uint32_t kRepositoryMode = 0160000;

// A path's entry as a revert compares it: a tree is no entry of its own
// (the path holds no file).
std::optional<TreeEntry> FileEntry(const std::map<std::string, TreeEntry>& entries,
                                   const std::string& rel) {
  auto it = entries.find(rel);
  if (it == entries.end() || it->second.mode == kTreeMode) return std::nullopt;
  return it->second;
}

// The entries `tree` holds at exactly these paths (relative to the work
// tree); a path it holds nothing at is missing from the result.
Result<std::map<std::string, TreeEntry>> EntriesAt(const GitRunner& git, const std::string& tree,
                                                   const std::vector<std::string>& rels) {
  std::map<std::string, TreeEntry> out;
  // In runs of bounded argument size.
  for (size_t at = 0; at < rels.size();) {
    std::vector<std::string> args = {"ls-tree", "-z", "--full-tree", tree, "--"};
    size_t bytes = 0;
    for (; at < rels.size() && bytes < (size_t{64} << 10); ++at) {
      args.push_back(rels[at]);
      bytes += rels[at].size() + 1;
    }
    GitRun ls = git.Run(std::move(args), {.literal = true});
    if (!ls.ok()) return Fail(ls.Failure("git ls-tree failed"));
    for (const std::string& line : ls.Names()) {
      // "<mode> <type> <object>\t<path>"
      const size_t sp1 = line.find(' ');
      const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
      const size_t tab = sp2 == std::string::npos ? sp2 : line.find('\t', sp2 + 1);
      if (tab == std::string::npos) return Fail("git ls-tree failed: unexpected output");
      uint32_t mode = 0;
      for (char c : std::string_view(line).substr(0, sp1)) {
        if (c < '0' || c > '7') return Fail("git ls-tree failed: unexpected output");
        mode = mode * 8 + static_cast<uint32_t>(c - '0');
      }
      out[line.substr(tab + 1)] = {mode, line.substr(sp2 + 1, tab - sp2 - 1)};
    }
  }
  return out;
}

// Opens the directory that holds `rel` below `root`, one component at a
// time, never following a link. 0, or ENOENT (a directory missing; made
// instead when `make`), ENOTDIR (a component is a file or a link), or the
// error met.
int OpenParent(int root, const std::string& rel, bool make, Fd& out) {
  std::vector<std::string> parts = platform::Split(rel, "/");
  if (!parts.empty()) parts.pop_back();  // the entry's own name
  return platform::OpenDirsBelow(root, parts, O_RDONLY,
                                 make ? std::optional<mode_t>(0777) : std::nullopt, out);
}

// Removes the directory `name` of `dirFd` when it holds nothing but
// directories that hold nothing (what removing files leaves); true when it
// is gone. Nothing is followed.
bool RemoveEmptyTree(int dirFd, const std::string& name, int depth = 0) {
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return true;
  if ((errno != ENOTEMPTY && errno != EEXIST) || depth > 64) return false;
  platform::DirStream d = platform::OpenDirStream(
      Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!d) return false;
  std::vector<std::string> subdirs;
  bool onlyDirs = true;
  while (struct dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      onlyDirs = false;
      break;
    }
    subdirs.emplace_back(n);
  }
  for (const std::string& sub : subdirs) {
    onlyDirs = onlyDirs && RemoveEmptyTree(::dirfd(d.get()), sub, depth + 1);
  }
  d.reset();
  return onlyDirs && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0;
}

// Leaves no file at `rel`. A path already gone, or gone with a directory
// above it (missing, or now a file or a link), is done. A directory there
// is removed only when it holds no file: what it holds belongs to no state
// the revert names.
nimbo::Status RemoveEntry(int root, const std::string& rel) {
  Fd dir;
  const int err = OpenParent(root, rel, /*make=*/false, dir);
  if (err == ENOENT || err == ENOTDIR) return Ok();
  if (err != 0) return Fail(platform::PathError("open", rel, err));
  const std::string base = path::Base(rel);
  struct stat st;
  if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(platform::PathError("lstat", rel, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    (void)RemoveEmptyTree(dir.get(), base);
    return Ok();
  }
  if (::unlinkat(dir.get(), base.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(platform::PathError("remove", rel, errno));
  }
  return Ok();
}

// The file creation mask, as git's own checkout applies it.
mode_t CurrentUmask() {
  auto status = platform::ReadFile("/proc/self/status");
  const size_t at = status ? status->find("\nUmask:\t") : std::string::npos;
  if (at == std::string::npos) return 022;
  mode_t mask = 0;
  for (size_t i = at + 8; i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7'; ++i) {
    mask = mask * 8 + static_cast<mode_t>((*status)[i] - '0');
  }
  return mask & 0777;
}

// Writes `entry` at `rel`, making the directories above it. A file or link
// where one of them must be, or a directory that holds files where the
// entry goes, is left and reported: the revert has already removed what the
// states it names put there.
nimbo::Status WriteEntry(int root, const std::string& rel, const TreeEntry& entry,
                         const std::string& content, mode_t umask) {
  Fd dir;
  const int err = OpenParent(root, rel, /*make=*/true, dir);
  if (err == ENOTDIR) return Fail("a file or link stands where its directory must be");
  if (err != 0) return Fail(platform::PathError("mkdir", rel, err));
  const std::string base = path::Base(rel);
  struct stat st;
  if (::fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      !RemoveEmptyTree(dir.get(), base)) {
    return Fail("a directory that holds files stands in its place");
  }
  if (entry.mode == kLinkMode) return platform::WriteLinkAt(dir.get(), base, content);
  const mode_t mode = (entry.mode == 0100755 ? 0777 : 0666) & ~umask;
  return platform::WriteFileAtomicAt(dir.get(), base, content, mode, platform::DirSync::kNoSync);
}

}  // namespace

nimbo::Status Snapshot::Revert(const std::vector<SnapshotPatch>& patches) {
  const std::string work = path::Clean(workDir_);
  // What each path goes back to: its entry in the first patch's state git
  // can read (none: no file there), by relative path, in git's order.
  std::map<std::string, std::optional<TreeEntry>> targets;
  std::map<std::string, std::string> stateOf;  // the state each target came from
  std::map<std::string, Error> problems;       // by relative path
  std::map<std::string, std::string> shown;    // the path as the patch named it
  std::set<std::string> refused;

  for (const SnapshotPatch& patch : patches) {
    std::vector<std::string> rels;
    for (const std::string& file : patch.Files) {
      const std::string abs = path::IsAbs(file) ? path::Clean(file) : path::Join({work, file});
      if (workDir_.empty() || abs == work || !path::Within(work, abs)) {
        if (refused.insert(abs).second) {
          problems.emplace(abs, Error("path is outside the work tree"));
        }
        shown.emplace(abs, abs);
        continue;
      }
      auto rel = path::Rel(work, abs);
      if (!rel || targets.contains(*rel)) continue;
      shown.emplace(*rel, abs);
      if (std::find(rels.begin(), rels.end(), *rel) == rels.end()) rels.push_back(*rel);
    }
    if (rels.empty()) continue;
    Result<std::map<std::string, TreeEntry>> entries = EntriesAt(git_, patch.Hash, rels);
    for (const std::string& rel : rels) {
      if (!entries) {
        // git cannot say what the state holds: the path is left as it is,
        // and a later patch may still say.
        problems.insert_or_assign(rel, entries.error());
        continue;
      }
      targets[rel] = FileEntry(*entries, rel);
      stateOf[rel] = patch.Hash;
      problems.erase(rel);
    }
  }

  Fd root(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!targets.empty() && root.get() < 0) {
    const Error e = platform::PathError("open", work, errno);
    for (const auto& [rel, target] : targets) problems.insert_or_assign(rel, e);
    targets.clear();
  }
  // Removals first, deepest first, so that a directory they empty can take
  // a file; then the files and links, each below the directories it needs.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    if (it->second) continue;
    if (auto st = RemoveEntry(root.get(), it->first); !st) problems.emplace(it->first, st.error());
  }
  const mode_t umask = CurrentUmask();
  // A file's filters come from the attributes on disk as it is written, so
  // the attributes files go first, shallowest first (those above a deeper
  // one apply to it): every later file then reads the target's attributes,
  // as git's checkout does, which reads them from the index it checks out.
  // In byte order, "-a.txt" or ".editorconfig" would take the line endings
  // of the attributes they sort before, and the check below, which
  // compares blobs, would not see it.
  auto isAttributes = [](const std::string& rel) { return path::Base(rel) == ".gitattributes"; };
  std::vector<std::string> order;
  for (const auto& [rel, target] : targets) {
    // A nested repository is the user's own; it is never written.
    if (target && target->mode != kRepositoryMode) order.push_back(rel);
  }
  const auto attributesEnd = std::stable_partition(order.begin(), order.end(), isAttributes);
  std::stable_sort(order.begin(), attributesEnd, [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  auto content = [&](const std::string& rel, const TreeEntry& target,
                     bool filtered) -> std::optional<std::string> {
    GitRun blob = filtered ? git_.Run({"cat-file", "--filters", "--path=" + rel, target.object})
                           : git_.Run({"cat-file", "blob", target.object});
    if (!blob.ok()) {
      problems.emplace(rel, blob.Failure("git cat-file failed"));
      return std::nullopt;
    }
    return std::move(blob.out);
  };
  auto write = [&](const std::string& rel, const TreeEntry& target, const std::string& bytes) {
    nimbo::Status st = WriteEntry(root.get(), rel, target, bytes, umask);
    if (!st) problems.emplace(rel, st.error());
    return st.has_value();
  };
  for (const std::string& rel : order) {
    const TreeEntry& target = *targets.at(rel);
    // A link's target is written as stored. An attributes file's own rules
    // apply to it too ("* text eol=crlf"), so it goes in as stored first
    // for its filters to read them.
    std::optional<std::string> stored;
    if (target.mode == kLinkMode || isAttributes(rel)) {
      stored = content(rel, target, /*filtered=*/false);
      if (!stored || !write(rel, target, *stored) || target.mode == kLinkMode) continue;
    }
    // Content as git's checkout gives it: line endings and filters of the
    // work tree's attributes applied.
    std::optional<std::string> bytes = content(rel, target, /*filtered=*/true);
    if (bytes && bytes != stored) write(rel, target, *bytes);
  }

  // As git's checkout does, the index takes what was put back: a file the
  // target's own ignore rules match (tracked before the rule came) stays
  // recorded, where an add of the work tree would leave it out as
  // untracked. Each entry's status data are left empty, so git reads the
  // file again at the next add.
  std::string entries;
  for (const auto& [rel, target] : targets) {
    if (problems.contains(rel) || (target && target->mode == kRepositoryMode)) continue;
    entries += target ? fmt::format("{:o} {}\t{}", target->mode, target->object, rel)
                      : fmt::format("0 {}\t{}", std::string(40, '0'), rel);
    entries.push_back('\0');
  }
  if (!entries.empty()) {
    // Should this fail, the check below reports what the state then lacks.
    (void)updateIndex(entries);
  }

  // The outcome is checked against a fresh state: every path holds its
  // target entry, or it is reported.
  if (!targets.empty()) {
    std::vector<std::string> rels;
    rels.reserve(targets.size());
    for (const auto& [rel, target] : targets) rels.push_back(rel);
    Result<std::string> fresh = Track();
    Result<std::map<std::string, TreeEntry>> now =
        fresh ? EntriesAt(git_, *fresh, rels)
              : Result<std::map<std::string, TreeEntry>>(Fail(fresh.error()));
    for (const auto& [rel, target] : targets) {
      if (problems.contains(rel)) continue;
      if (!now) {
        problems.emplace(rel, Wrap("could not be checked", now.error()));
      } else if (FileEntry(*now, rel) != target) {
        problems.emplace(rel, Error(fmt::format("left unlike its state {}", stateOf[rel])));
      }
    }
  }
  if (problems.empty()) return Ok();

  std::string text;
  size_t n = 0;
  for (const auto& [rel, e] : problems) {
    if (n == 5) {
      text += fmt::format("; and {} more", problems.size() - n);
      break;
    }
    text += fmt::format("{}{}: {}", n == 0 ? "" : "; ", shown.contains(rel) ? shown[rel] : rel,
                        e.What());
    ++n;
  }
  return Fail("failed to revert " + text);
}

}  // namespace nimbo::snapshot
