#include "internal/tool/write.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"

namespace nimbo::tool {
namespace {

Result<ToolResult> ExecuteWrite(const Context& /*ctx*/, const ToolContext& tctx,
                                const Json& input) {
  std::string raw = InputString(input, "path").value_or("");
  if (raw.empty()) return ErrorResult("Error: path is required");
  // A missing content writes an empty file.
  const std::string content = InputString(input, "content").value_or("");
  const std::string path = ResolvePath(tctx.WorkDir, raw);

  // Made from the deepest directory that exists down, each level held, so
  // that a directory swapped for a link makes none elsewhere.
  if (auto st =
          platform::MkdirAllJudged(platform::path::Dir(path), 0755, OpenedJudge(tctx, "write"));
      !st) {
    return FileErrorResult("Error creating directories: ", st.error());
  }
  const char* verb = platform::Stat(path) ? "Updated" : "Created";
  // Temporary file and rename: a failed write never leaves a half-written
  // file, and an existing file keeps its mode. The place the bytes land is
  // judged once more as it is found, held open, so that a link swapped in
  // after the call's own check cannot lead the write elsewhere.
  if (auto st = platform::WriteFileJudged(path, content, 0644, OpenedJudge(tctx, "write")); !st) {
    return FileErrorResult("Error writing file: ", st.error());
  }
  const auto lines = std::count(content.begin(), content.end(), '\n') + 1;
  return TextResult(fmt::format("{} {} ({} lines, {} bytes)", verb, path, lines, content.size()));
}

}  // namespace

ToolDef WriteTool() {
  Json props = Json::object();
  props["path"] = SchemaProperty("string", "The file path to write to");
  props["content"] = SchemaProperty("string", "The full content to write to the file");
  return ToolDef{
      .Name = "write",
      .Description =
          "Write content to a file. Creates the file if it doesn't exist. Creates "
          "parent directories automatically. Use this for creating new files or "
          "completely replacing file contents.",
      .Parameters = ObjectSchema(std::move(props), {"path", "content"}),
      .Execute = ExecuteWrite,
      .Target = ToolTarget::Path("path"),
  };
}

}  // namespace nimbo::tool
