/*
 * Draws a directory as an indented tree. ExecuteLs resolves the root and reads the depth, opens
 * the root once and has the tool context approve the opened path, then hands the descriptor to
 * listDir. listDir recurses through subdirectory descriptors and appends one line per entry to a
 * shared Walk. The Walk's count is checked before every line and every descent, so the walk stops
 * anywhere once it reaches the limit. formatSize renders file sizes in binary units.
 */
#include "internal/tool/ls.h"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

constexpr int64_t kDefaultDepth = 3;
// Directories, files and symlinks each count as one entry toward this limit.
constexpr int kEntryLimit = 100;

// Applied only to real directories, so a plain file named vendor or build still appears.
bool IsIgnoredDir(std::string_view name) {
  static const std::unordered_set<std::string_view> ignored = {
      ".git",   "node_modules", "__pycache__", ".next", ".cache", "dist",  "build",
      "vendor", ".venv",        "venv",        ".tox",  "target", ".idea",
  };
  return ignored.contains(name);
}

// State shared by every recursive listDir call. count is the number of lines emitted so far and
// decides both stopping and the truncation note.
struct Walk {
  std::vector<std::string> lines;
  int count = 0;
  int limit = kEntryLimit;
  int64_t max_depth = kDefaultDepth;
};

// Errors only when `dir` itself cannot be listed; unreadable subdirectories
// keep their line and show no children. The walk goes down by descriptor,
// never through a link, so it stays below the root that was judged.
Status listDir(int dirfd, const std::string& dir, const std::string& prefix, int64_t depth,
               Walk& walk) {
  // The root is depth 0, so with max_depth 3 the contents of three levels are listed. A directory
  // found at the third level gets its own line but is never opened.
  if (walk.count >= walk.limit || depth >= walk.max_depth) return Ok();
  auto entries = platform::ReadDirFd(dirfd, dir);
  if (!entries) return Fail(entries.error());
  // std::string comparison is bytewise, so upper-case names sort before lower-case ones (Z.md
  // before b.txt).
  std::sort(
      entries->begin(), entries->end(),
      [](const platform::FileInfo& a, const platform::FileInfo& b) { return a.name < b.name; });
  for (size_t i = 0; i < entries->size() && walk.count < walk.limit; ++i) {
    const platform::FileInfo& e = (*entries)[i];
    // A symlink is never descended into, even when it points to a directory. It is printed like a
    // file with the size its FileInfo reports.
    const bool is_dir = e.is_dir && !e.is_symlink;
    if (is_dir && IsIgnoredDir(e.name)) continue;
    // "Last" counts passed-over directories too, as the listing itself does.
    const bool last = i + 1 == entries->size();
    const char* connector = last ? "└── " : "├── ";
    if (is_dir) {
      walk.lines.push_back(prefix + connector + e.name + "/");
      ++walk.count;
      // The checks are repeated before descending, so no subdirectory is opened once the limit is
      // reached or once its contents would lie at max_depth.
      if (walk.count < walk.limit && depth + 1 < walk.max_depth) {
        if (auto sub = platform::OpenSubdir(dirfd, e.name)) {
          (void)listDir(sub->get(), platform::path::Join({dir, e.name}),
                        prefix + (last ? "    " : "│   "), depth + 1, walk);
        }
      }
    } else {
      walk.lines.push_back(prefix + connector + e.name + "  " + formatSize(e.size));
      ++walk.count;
    }
  }
  return Ok();
}

Result<ToolResult> ExecuteLs(const Context& /*ctx*/, const ToolContext& tctx, const Json& input) {
  // A missing or empty path means the work directory, or "." when no work directory is set. Any
  // other path is resolved against the work directory.
  std::string root = InputString(input, "path").value_or("");
  if (!root.empty()) {
    root = ResolvePath(tctx.WorkDir, root);
  } else {
    root = tctx.WorkDir.empty() ? "." : tctx.WorkDir;
  }
  Walk walk;
  // Fractional depths are cut toward zero, so 1.9 lists one level and 0.5 becomes 0.
  walk.max_depth = InputPositiveInt(input, "depth").value_or(kDefaultDepth);
  // A depth that reads nothing answers before the root is looked at.
  if (walk.max_depth <= 0) return TextResult(fmt::format("Directory is empty: {}", root));

  // The root is held and judged as it is found, then listed through that
  // descriptor.
  auto opened = platform::OpenPath(root);
  if (!opened) {
    return ErrorResult(fmt::format("Error listing directory: {}", opened.error().What()));
  }
  // Permission is asked for the path the open actually reached, not the text the caller passed.
  if (auto st = tctx.PermitOpened("ls", opened->path); !st) {
    return FileErrorResult("Error listing directory: ", st.error());
  }
  // A root that is a file opens but cannot be read as a directory, so it fails here.
  if (auto st = listDir(opened->fd.get(), root, "", 0, walk); !st) {
    return ErrorResult(fmt::format("Error listing directory: {}", st.error().What()));
  }
  // This also covers a root whose only entries are ignored directories.
  if (walk.lines.empty()) return TextResult(fmt::format("Directory is empty: {}", root));
  std::string out =
      fmt::format("Directory: {}\n\n{}", root, platform::JoinStrings(walk.lines, "\n"));
  // The note is added whenever the count reaches the limit, even when exactly 100 entries existed
  // and nothing was dropped.
  if (walk.count >= walk.limit) {
    out += fmt::format("\n\n... (truncated at {} entries)", walk.limit);
  }
  return TextResult(std::move(out));
}

}  // namespace

// GB is tested before MB, and each unit applies below the next power of 1024. For example, 1048575
// bytes is 1023.999 KB and rounds to 1024.0KB.
std::string formatSize(int64_t bytes) {
  constexpr int64_t kKB = 1024, kMB = 1024 * kKB, kGB = 1024 * kMB;
  if (bytes < kKB) return fmt::format("{}B", bytes);
  if (bytes < kMB) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / kKB);
  if (bytes >= kGB) return fmt::format("{:.1f}GB", static_cast<double>(bytes) / kGB);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / kMB);
}

ToolDef LsTool() {
  Json props = Json::object();
  props["path"] = SchemaProperty("string", "Directory path to list (default: project root)");
  props["depth"] = SchemaProperty("integer", "Maximum depth to traverse (default: 3)");
  return ToolDef{
      .Name = "ls",
      .Description =
          "List directory contents in a tree-like format. Shows files with sizes and "
          "directories. Ignores common non-essential directories like node_modules "
          "and .git. Limited to 100 entries.",
      .Parameters = ObjectSchema(std::move(props)),
      .Execute = ExecuteLs,
      .Target = ToolTarget::Path("path"),
  };
}

}  // namespace nimbo::tool
