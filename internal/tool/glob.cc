/*
 * Finds files whose names or root-relative paths match a glob below a judged root. It tries
 * ripgrep first and falls back to its own walk, which goes down by directory descriptor and skips
 * build and dependency directories. It then stats each result, sorts newest first and keeps at
 * most 100 entries. SearchRoot resolves the path input against the working directory, and
 * matchGlob handles patterns containing "**".
 */
#include "internal/tool/glob.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

namespace path = platform::path;

// The limit is applied after sorting, so the newest 100 files are kept.
constexpr size_t kFileLimit = 100;

// Used only by the native walk and for its root; the ripgrep path does not consult it.
bool IsSkippedDir(std::string_view name) {
  static const std::unordered_set<std::string_view> skipped = {
      ".git", "node_modules", "__pycache__", ".next", "dist", "build", ".cache", "vendor",
  };
  return skipped.contains(name);
}

// A malformed pattern counts as no match instead of an error.
bool Matches(std::string_view pattern, std::string_view name) {
  auto m = path::Match(pattern, name);
  return m && *m;
}

// Goes down by descriptor, never through a link, so the walk stays below
// the root it started from.
void Walk(int dirfd, const std::string& rel, const std::string& root, const std::string& pattern,
          std::vector<std::string>& found) {
  // An unreadable directory is skipped silently and the walk continues with its siblings.
  auto entries = platform::ReadDirFd(dirfd, rel.empty() ? root : path::Join({root, rel}));
  if (!entries) return;
  for (const platform::FileInfo& e : *entries) {
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    // A symbolic link to a directory is not entered, and is then matched by name like a file.
    if (e.is_dir && !e.is_symlink) {
      if (IsSkippedDir(e.name)) continue;
      if (auto sub = platform::OpenSubdir(dirfd, e.name)) {
        Walk(sub->get(), child_rel, root, pattern, found);
      }
      continue;
    }
    // With pattern "*.md", "docs/a.md" matches by its base name "a.md".
    if (Matches(pattern, e.name) || matchGlob(pattern, child_rel)) {
      found.push_back(path::Join({root, child_rel}));
    }
  }
}

struct FoundFile {
  std::string path;  // as shown: relative to the root where possible
  platform::Time mod_time;
};

Result<ToolResult> ExecuteGlob(const Context& ctx, const ToolContext& tctx, const Json& input) {
  std::string pattern = InputString(input, "pattern").value_or("");
  if (pattern.empty()) return ErrorResult("Error: pattern is required");
  // What the root names is judged as found; rg and the walk start there.
  auto root = JudgedProgramPath(tctx, "glob", SearchRoot(tctx, input));
  // A root that is refused or cannot be resolved ends the call with a file error.
  if (!root) return FileErrorResult("Error: ", root.error());

  auto paths = globWithRipgrep(ctx, *root, pattern);
  // Any ripgrep failure, including a non-zero exit, falls back to the native walk.
  if (!paths) paths = globNative(*root, pattern);
  if (!paths) return ErrorResult(fmt::format("Error: {}", paths.error().What()));
  if (paths->empty()) return TextResult(fmt::format("No files matching pattern: {}", pattern));

  std::vector<FoundFile> files;
  files.reserve(paths->size());
  for (const std::string& p : *paths) {
    auto info = platform::Stat(p);
    // Files that vanish between listing and stat are dropped, so the count shows only what
    // remains.
    if (!info) continue;
    // When a path cannot be made relative to the root, the path as found is shown instead.
    auto rel = path::Rel(*root, p);
    files.push_back({rel ? *rel : p, info->mod_time});
  }
  // The stable sort keeps the listing order among files with equal modification times.
  std::stable_sort(files.begin(), files.end(),
                   [](const FoundFile& a, const FoundFile& b) { return a.mod_time > b.mod_time; });
  if (files.size() > kFileLimit) files.resize(kFileLimit);

  std::string list;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) list += '\n';
    list += files[i].path;
  }
  // The count reported is the number after the limit, so it is never more than 100.
  return TextResult(
      fmt::format("Found {} files matching '{}':\n\n{}", files.size(), pattern, list));
}

}  // namespace

std::string SearchRoot(const ToolContext& tctx, const Json& input) {
  // A relative path is resolved against the working directory. With no path and no working
  // directory, the search starts at ".".
  std::string p = InputString(input, "path").value_or("");
  if (!p.empty()) return ResolvePath(tctx.WorkDir, p);
  return tctx.WorkDir.empty() ? "." : tctx.WorkDir;
}

Result<std::vector<std::string>> globWithRipgrep(const Context& ctx, const std::string& root,
                                                 const std::string& pattern) {
  // "--" keeps a root that begins with "-" from being read as an option.
  platform::Command cmd;
  cmd.argv = {"rg", "--files", "--glob", pattern, "--", root};
  auto run = platform::RunProcess(ctx, cmd);
  if (!run) return Fail(run.error());
  if (run->exit_error) return Fail(*run->exit_error);
  std::vector<std::string> paths;
  // Output is trimmed, split on newlines and stripped of empty lines; the paths are kept as
  // ripgrep prints them.
  for (const std::string& line : platform::Split(platform::TrimSpace(run->out), "\n")) {
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

Result<std::vector<std::string>> globNative(const std::string& root, const std::string& pattern) {
  std::vector<std::string> found;
  // The root is taken through a symbolic link (a linked project directory is
  // still the project); nothing below it is.
  auto info = platform::Stat(root);
  // A root that cannot be stat'ed gives an empty list, not an error, so the answer becomes "No
  // files matching".
  if (!info) return found;
  if (!info->is_dir) {
    std::string base = path::Base(root);
    // When the root is a single file, it matches by its base name, or when the pattern matches "."
    // (for example, any pattern ending in "**").
    if (Matches(pattern, base) || matchGlob(pattern, ".")) found.push_back(root);
    return found;
  }
  if (IsSkippedDir(path::Base(root))) return found;
  auto dir = platform::OpenPath(root);
  if (!dir) return found;
  Walk(dir->fd.get(), "", root, pattern, found);
  return found;
}

bool matchGlob(std::string_view pattern, std::string_view rel_path) {
  std::vector<std::string> parts = platform::Split(pattern, "**");
  if (parts.size() == 2) {
    std::string_view rest = platform::TrimPrefix(parts[1], "/");
    if (rest.empty()) return true;
    return Matches(rest, path::Base(rel_path));
  }
  return Matches(pattern, rel_path);
}

ToolDef GlobTool() {
  Json props = Json::object();
  props["pattern"] =
      SchemaProperty("string", "Glob pattern to match (e.g., '**/*.go', 'src/**/*.ts', '*.md')");
  props["path"] = SchemaProperty("string", "Directory to search in (default: project root)");
  return ToolDef{
      .Name = "glob",
      .Description =
          "Find files matching a glob pattern in the project. Returns up to 100 matching "
          "files sorted by modification time (newest first). Useful for discovering files "
          "by name pattern.",
      .Parameters = ObjectSchema(std::move(props), {"pattern"}),
      .Execute = ExecuteGlob,
      .Target = ToolTarget::Path("path"),
  };
}

}  // namespace nimbo::tool
