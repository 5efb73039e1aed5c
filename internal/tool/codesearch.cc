/*
 * Runs rg for the codesearch tool. ExecuteCodeSearch reads query, type, language and path,
 * resolves the path through JudgedProgramPath, and then picks the rg arguments by type. For
 * "definition" it first tries each pattern from getDefinitionPatterns through runRipgrep and
 * answers with the first non-empty output. Otherwise it makes one RunRg call and cuts the answer
 * to kLineLimit lines. RunRg maps the language through mapLanguageToRgType, while
 * getDefinitionPatterns takes the raw name, so "typescript" picks the JavaScript patterns and rg's
 * "ts" type. A run that cannot start, or that fails and prints nothing, becomes "No results
 * found".
 */
#include "internal/tool/codesearch.h"

#include <fmt/core.h>

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tool/capped.h"

namespace nimbo::tool {
namespace {

// Most lines a non-definition answer keeps. The count is of newline-separated pieces of rg's
// output, not of matches.
constexpr size_t kLineLimit = 200;

// One rg run with `args` after the type filter and before the path, output
// and errors taken together.
std::optional<std::string> RunRg(const Context& ctx, std::vector<std::string> args,
                                 const std::string& path, const std::string& language,
                                 const std::string& work_dir) {
  std::vector<std::string> argv = {"rg"};
  if (!language.empty()) {
    argv.push_back("--type");
    // A name missing from the table passes through unchanged, so rg itself rejects it. Because
    // that failure prints a message, the message comes back as output.
    argv.push_back(mapLanguageToRgType(language));
  }
  argv.insert(argv.end(), args.begin(), args.end());
  // The path follows "--" so that one beginning with "-" cannot pose as an
  // option.
  argv.push_back("--");
  argv.push_back(path);
  platform::Command cmd;
  cmd.argv = std::move(argv);
  cmd.dir = work_dir;
  // Errors are folded into the output so that rg's own complaints (a bad regex, an unknown type)
  // reach the model as text.
  cmd.combine_output = true;
  cmd.max_output = kCaptureCap;
  auto run = platform::RunProcess(ctx, cmd);
  if (!run) return std::nullopt;
  // rg exits with an error both when nothing matches and when it fails. Only the output tells them
  // apart here, so a silent failure and a clean miss both give nullopt.
  if (run->exit_error && run->out.empty()) return std::nullopt;
  return CapOutput(std::move(run->out), run->truncated);
}

// `path` when given: absolute as it is, relative behind WorkDir. Without a
// WorkDir a relative path (or none) is taken from the current directory,
// where rg runs then, rather than from "/".
std::string SearchPath(const ToolContext& tctx, const Json& input) {
  std::string p = InputString(input, "path").value_or("");
  if (p.empty()) return tctx.WorkDir.empty() ? "." : tctx.WorkDir;
  // An absolute path is used as given even when WorkDir is set; e.g. WorkDir "/w" with path "src"
  // gives "/w/src".
  if (platform::StartsWith(p, "/") || tctx.WorkDir.empty()) return p;
  return tctx.WorkDir + "/" + p;
}

Result<ToolResult> ExecuteCodeSearch(const Context& ctx, const ToolContext& tctx,
                                     const Json& input) {
  std::string query = InputString(input, "query").value_or("");
  // An absent, empty or non-string query all end here as an ErrorResult, not a failed Result.
  if (query.empty()) return ErrorResult("Error: query is required");
  std::string type = InputString(input, "type").value_or("");
  // Any other type string falls to the plain pattern branch below but is still echoed in the
  // answer's header.
  if (type.empty()) type = "pattern";
  std::string language = InputString(input, "language").value_or("");
  // What the path names is judged as found, and rg starts there.
  auto judged = JudgedProgramPath(tctx, "codesearch", SearchPath(tctx, input));
  if (!judged) return FileErrorResult("Error: ", judged.error());
  const std::string path = std::move(*judged);

  // --no-heading puts the file name on every match, giving "file:line:text"; when the path names
  // one file, rg leaves the name out.
  std::vector<std::string> args = {"--line-number", "--no-heading", "--color=never"};
  if (type == "definition") {
    // Each pattern is one rg run, in order. The first that prints anything wins, and its answer
    // skips the line limit below.
    for (const std::string& pattern : getDefinitionPatterns(query, language)) {
      auto out = runRipgrep(ctx, pattern, path, language, tctx.WorkDir);
      if (out && !out->empty()) {
        return TextResult(fmt::format("Definitions of '{}':\n\n{}", query, *out));
      }
    }
    // No pattern found anything, so the query is searched plainly and still labelled "definition".
    args.insert(args.end(), {"-e", query});
  } else if (type == "reference") {
    // -e keeps a query starting with "-" from being read as an option.
    args.insert(args.end(), {"--word-regexp", "-e", query});
  } else if (type == "symbol") {
    // The query is not escaped, so regex characters in it still act between the boundaries.
    args.insert(args.end(), {"-e", fmt::format("\\b{}\\b", query)});
  } else {
    args.insert(args.end(), {"-e", query});
  }

  auto out = RunRg(ctx, std::move(args), path, language, tctx.WorkDir);
  if (!out) return TextResult(fmt::format("No results found for '{}' (type: {})", query, type));

  // Pieces between line breaks: a final break adds an empty one.
  size_t pieces = 1;
  // 200 matched lines ending in a break make 201 pieces: cut is set at the 200th break, the text
  // is resized there (dropping that break), and the note reports 201. 199 lines make 200 pieces
  // and stay whole.
  size_t cut = 0;
  for (size_t i = 0; i < out->size(); ++i) {
    if ((*out)[i] != '\n') continue;
    if (pieces == kLineLimit) cut = i;
    ++pieces;
  }
  std::string text = std::move(*out);
  if (pieces > kLineLimit) {
    text.resize(cut);
    text += fmt::format("\n\n... truncated ({} total matches)", pieces);
  }
  return TextResult(
      fmt::format("Code search results for '{}' (type: {}):\n\n{}", query, type, text));
}

}  // namespace

std::string mapLanguageToRgType(std::string_view language) {
  // Keys and values are string literals, so the views in the static table stay valid; the lookup
  // is case-sensitive.
  static const std::unordered_map<std::string_view, std::string_view> types = {
      {"go", "go"},         {"typescript", "ts"}, {"ts", "ts"},   {"javascript", "js"},
      {"js", "js"},         {"python", "py"},     {"py", "py"},   {"rust", "rust"},
      {"rs", "rust"},       {"java", "java"},     {"c", "c"},     {"cpp", "cpp"},
      {"ruby", "ruby"},     {"rb", "ruby"},       {"php", "php"}, {"swift", "swift"},
      {"kotlin", "kotlin"}, {"scala", "scala"},
  };
  auto it = types.find(language);
  return std::string(it != types.end() ? it->second : language);
}

std::vector<std::string> getDefinitionPatterns(std::string_view name, std::string_view language) {
  std::vector<std::string_view> templates;
  // Only these exact lower-case names pick a row; "Python" gets the general pattern.
  if (language == "go") {
    templates = {R"(func\s+%s\b)", R"(func\s+\([^)]+\)\s+%s\b)", R"(type\s+%s\b)", R"(var\s+%s\b)",
                 R"(const\s+%s\b)"};
  } else if (language == "rust" || language == "rs") {
    templates = {R"((?:pub\s+)?(?:fn|struct|enum|trait|type|const|static)\s+%s\b)",
                 R"((?:pub\s+)?impl\s+%s\b)"};
  } else if (language == "python" || language == "py") {
    templates = {R"((?:def|class)\s+%s\b)", R"(%s\s*=)"};
  } else if (language == "javascript" || language == "typescript" || language == "js" ||
             language == "ts") {
    templates = {R"((?:export\s+)?(?:async\s+)?function\s+%s\b)",
                 R"((?:export\s+)?(?:const|let|var)\s+%s\b)",
                 R"((?:export\s+)?(?:class|interface|type|enum)\s+%s\b)"};
  } else {
    templates = {R"((?:func|function|def|class|type|struct|interface|enum|trait)\s+%s\b)"};
  }
  std::vector<std::string> patterns;
  patterns.reserve(templates.size());
  // Each "%s" becomes `name` verbatim, so name "a.b" gives a pattern whose dot matches any
  // character.
  for (std::string_view t : templates) patterns.push_back(platform::ReplaceAll(t, "%s", name));
  return patterns;
}

std::optional<std::string> runRipgrep(const Context& ctx, const std::string& pattern,
                                      const std::string& path, const std::string& language,
                                      const std::string& work_dir) {
  // Uses the same fixed flags as the plain search, with the single pattern after -e.
  return RunRg(ctx, {"--line-number", "--no-heading", "--color=never", "-e", pattern}, path,
               language, work_dir);
}

// query is the only required property; "path" is also named as the tool's target.
ToolDef CodeSearchTool() {
  Json props = Json::object();
  props["query"] = SchemaProperty(
      "string", "Search query - can be a symbol name, function signature, or pattern");
  Json type = SchemaProperty("string", "Type of search: definition, reference, symbol, or pattern");
  type["enum"] = Json::array({"definition", "reference", "symbol", "pattern"});
  props["type"] = std::move(type);
  props["language"] =
      SchemaProperty("string", "Filter by programming language (e.g., go, typescript, python)");
  props["path"] = SchemaProperty("string", "Directory or file to search in");
  return ToolDef{
      .Name = "codesearch",
      .Description =
          "Search code semantically across the project. Uses tree-sitter or AST-aware search "
          "to find definitions, references, and symbols. Falls back to ripgrep for pattern "
          "matching. Use this for finding function definitions, class hierarchies, or symbol "
          "references.",
      .Parameters = ObjectSchema(std::move(props), {"query"}),
      .Execute = ExecuteCodeSearch,
      .Target = ToolTarget::Path("path"),
  };
}

}  // namespace nimbo::tool
