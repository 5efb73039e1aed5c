/*
 * Runs the edit and multiedit tools. Each reads the named file whole through a judged regular-file
 * read, replaces text in memory with FuzzyReplace, and writes the result back through a judged
 * write only once all replacement work has succeeded. edit makes one replacement, or replaces
 * every occurrence with replace_all, and reports the line counts of the model's own texts.
 * multiedit decodes a list of pairs and applies them one after another on the running text,
 * collecting each failure by number, and writes once if any applied. EditTool and MultiEditTool
 * bind these executors to their JSON schemas.
 */
#include "internal/tool/edit.h"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/strings.h"
#include "internal/tool/fuzzymatch.h"

namespace nimbo::tool {
namespace {

// Counts line feeds plus one, so "" is 1 line and "alpha\nBETA\n" is 3: trailing break included.
size_t CountLines(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// The whole file, or the "Error reading file: ..." result (regular files
// only; see platform::ReadRegularFile), what it names judged as opened.
std::expected<std::string, ToolResult> ReadForEdit(const ToolContext& tctx, std::string_view tool,
                                                   const std::string& path) {
  // Read errors become a finished ToolResult in the unexpected branch, so a caller can return
  // content.error() directly.
  auto content = platform::ReadRegularFileJudged(path, OpenedJudge(tctx, tool));
  if (!content) return std::unexpected(FileErrorResult("Error reading file: ", content.error()));
  return std::move(*content);
}

// The write back, where it lands judged again (the name may have been
// swapped for a link since it was read).
std::optional<ToolResult> WriteBack(const ToolContext& tctx, std::string_view tool,
                                    const std::string& path, const std::string& content) {
  // Gives nullopt on success, so callers write `if (auto failed = WriteBack(...)) return *failed;`
  // and otherwise go on.
  if (auto st = platform::WriteFileJudged(path, content, 0644, OpenedJudge(tctx, tool)); !st) {
    return FileErrorResult("Error writing file: ", st.error());
  }
  return std::nullopt;
}

Result<ToolResult> ExecuteEdit(const Context& ctx, const ToolContext& tctx, const Json& input) {
  // Missing or non-string values fall back to "" or false, so a non-string path or old_string gets
  // the same "required" answer as an absent one. An absent new_string is "" and deletes the match.
  std::string raw = InputString(input, "path").value_or("");
  std::string old_string = InputString(input, "old_string").value_or("");
  std::string new_string = InputString(input, "new_string").value_or("");
  bool replace_all = InputBool(input, "replace_all").value_or(false);
  if (raw.empty() || old_string.empty()) {
    return ErrorResult("Error: path and old_string are required");
  }
  // Every later message names this resolved path, not the raw text the model gave.
  const std::string path = ResolvePath(tctx.WorkDir, raw);

  auto content = ReadForEdit(tctx, "edit", path);
  if (!content) return content.error();

  // The Context is passed on so that cancellation can stop the replacer chain; a failure carries
  // the chain's own text (not found or several matches).
  auto replaced = FuzzyReplace(ctx, *content, old_string, new_string, replace_all);
  if (!replaced) {
    return ErrorResult(fmt::format("Error in {}: {}", path, replaced.error().What()));
  }
  // Reached only after a successful replacement, so a failed match leaves the file unwritten.
  if (auto failed = WriteBack(tctx, "edit", path, *replaced)) return *failed;
  // The counts come from old_string and new_string as given, not from the region that was actually
  // matched.
  return TextResult(fmt::format("Edited {}: replaced {} lines with {} lines", path,
                                CountLines(old_string), CountLines(new_string)));
}

// One decoded pair. A key absent from an element leaves its field empty, and the chain then
// reports that as several matches.
struct Edit {
  std::string OldString;
  std::string NewString;
};

Result<ToolResult> ExecuteMultiEdit(const Context& ctx, const ToolContext& tctx,
                                    const Json& input) {
  std::string raw = InputString(input, "path").value_or("");
  if (raw.empty()) return ErrorResult("Error: path is required");
  const std::string path = ResolvePath(tctx.WorkDir, raw);

  // A present key goes on whatever its value; only a missing one is refused.
  if (!input.is_object() || !input.contains("edits")) {
    return ErrorResult("Error: edits array is required");
  }
  // A null edits value decodes to an empty list, giving "Applied 0/0". A non-array, a non-object
  // element or a field of the wrong type fails with the decoder's description.
  auto edits = DecodeRecordList<Edit>(InputValue(input, "edits"), "Edit",
                                      [](platform::JsonReader& r, Edit& e) {
                                        r.Str("old_string", e.OldString);
                                        r.Str("new_string", e.NewString);
                                      });
  if (!edits) return ErrorResult(fmt::format("Error parsing edits: {}", edits.error().What()));

  auto content = ReadForEdit(tctx, "multiedit", path);
  if (!content) return content.error();

  std::string current = std::move(*content);
  size_t applied = 0;
  std::vector<std::string> errors;
  for (size_t i = 0; i < edits->size(); ++i) {
    const Edit& e = (*edits)[i];
    // Each edit works on `current`, which already holds the earlier edits, so it can match text
    // they inserted; it never replaces all.
    auto replaced = FuzzyReplace(ctx, current, e.OldString, e.NewString, /*replace_all=*/false);
    if (!replaced) {
      // A cancelled call writes nothing, not the edits done so far.
      if (ctx.Done()) {
        return ErrorResult(fmt::format("Error in {}: {}", path, replaced.error().What()));
      }
      // Edits are numbered from 1 in the report; a failed edit does not stop the ones after it.
      errors.push_back(fmt::format("Edit {}: {}", i + 1, replaced.error().What()));
      continue;
    }
    current = std::move(*replaced);
    ++applied;
  }

  // With nothing applied the file is not written, even for an empty list, so its inode stays the
  // same.
  if (applied > 0) {
    if (auto failed = WriteBack(tctx, "multiedit", path, current)) return *failed;
  }
  std::string out = fmt::format("Applied {}/{} edits to {}", applied, edits->size(), path);
  if (!errors.empty()) {
    out += "\nErrors:\n";
    out += platform::JoinStrings(errors, "\n");
  }
  ToolResult result = TextResult(std::move(out));
  // Only a call where edits failed and none applied is an error: partial success and an empty list
  // are not.
  result.IsError = applied == 0 && !errors.empty();
  return result;
}

}  // namespace

// The schema lists new_string as required, though the executor treats an absent one as "".
ToolDef EditTool() {
  Json props = Json::object();
  props["path"] = SchemaProperty("string", "The file path to edit");
  props["old_string"] = SchemaProperty(
      "string",
      "The string to find and replace. Fuzzy matching will handle minor whitespace and "
      "indentation differences.");
  props["new_string"] = SchemaProperty("string", "The replacement string");
  props["replace_all"] = SchemaProperty(
      "boolean", "Replace all occurrences instead of just the first unique match. Default: false");
  return ToolDef{
      .Name = "edit",
      .Description =
          "Perform a string replacement in a file. Uses fuzzy matching with 9 fallback "
          "strategies to handle indentation differences, whitespace issues, and escape "
          "sequence problems. Always read the file first to understand its content. "
          "Include enough context lines for a unique match.",
      .Parameters = ObjectSchema(std::move(props), {"path", "old_string", "new_string"}),
      .Execute = ExecuteEdit,
      .Target = ToolTarget::Path("path"),
  };
}

// The item schema for one edit carries no description of its own, only the array does.
ToolDef MultiEditTool() {
  Json item_props = Json::object();
  item_props["old_string"] = SchemaProperty("string", "The exact string to find");
  item_props["new_string"] = SchemaProperty("string", "The replacement string");
  Json edits = SchemaProperty("array", "Array of edit operations to apply sequentially");
  edits["items"] = ObjectSchema(std::move(item_props), {"old_string", "new_string"});

  Json props = Json::object();
  props["path"] = SchemaProperty("string", "The file path to edit");
  props["edits"] = std::move(edits);
  return ToolDef{
      .Name = "multiedit",
      .Description =
          "Perform multiple find-and-replace edits on a single file sequentially. More "
          "efficient than multiple edit calls. Each edit must have a unique old_string match.",
      .Parameters = ObjectSchema(std::move(props), {"path", "edits"}),
      .Execute = ExecuteMultiEdit,
      .Target = ToolTarget::Path("path"),
  };
}

}  // namespace nimbo::tool
