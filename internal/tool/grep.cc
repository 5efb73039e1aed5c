#include "internal/tool/grep.h"

#include <fmt/core.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tool/capped.h"
#include "internal/tool/glob.h"

namespace nimbo::tool {
namespace {

constexpr size_t kLineLimit = 200;
// A shown match line is cut here: one line of a minified file is the whole
// file.
constexpr size_t kMatchLineBytes = 2000;
// What is kept of the searcher's output; lines past the 200th are only
// counted, and a count from a kept head and tail is the best there is.
constexpr size_t kSearchCapture = size_t{16} << 20;

// How one searcher's run ended.
struct Search {
  enum class Outcome { kMatches, kNoMatch, kFailed } outcome = Outcome::kFailed;
  std::string text;     // stdout then stderr, trimmed (kMatches)
  std::string failure;  // why it failed (kFailed)
};

// Exit 1 is "nothing found". Exit 0 with output, or an error status with
// matches on stdout, are results; any error lines then follow the matches.
// The streams are read apart only to tell matches from complaints.
Search RunSearch(const Context& ctx, std::vector<std::string> argv) {
  Search s;
  const std::string name = argv.front();
  platform::Command cmd;
  cmd.argv = std::move(argv);
  cmd.max_output = kSearchCapture;
  auto run = platform::RunProcess(ctx, cmd);
  if (!run) {
    s.failure = run.error().What();
    return s;
  }
  const bool killed = run->canceled || run->timed_out || run->exit_code < 0;
  const bool printed_matches = !platform::TrimSpace(run->out).empty();
  if (!killed && run->exit_code == 1) {
    s.outcome = Search::Outcome::kNoMatch;
    return s;
  }
  if (!killed && (run->exit_code == 0 || printed_matches)) {
    std::string text = std::move(run->out);
    if (!run->err.empty()) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += run->err;
    }
    std::string_view trimmed = platform::TrimSpace(text);
    const size_t start = static_cast<size_t>(trimmed.data() - text.data());
    const size_t length = trimmed.size();
    text.erase(start + length);
    text.erase(0, start);
    s.text = std::move(text);
    s.outcome = s.text.empty() ? Search::Outcome::kNoMatch : Search::Outcome::kMatches;
    return s;
  }
  std::string_view err = platform::TrimSpace(run->err);
  if (run->canceled) {
    s.failure = fmt::format("{}: {}", name, CanceledError().What());
  } else if (!err.empty()) {
    s.failure = std::string(err);
  } else {
    s.failure = fmt::format("{}: {}", name, run->exit_error ? run->exit_error->What() : "failed");
  }
  return s;
}

Search RunRipgrep(const Context& ctx, const std::string& root, const std::string& pattern,
                  const std::string& include) {
  std::vector<std::string> argv = {"rg",
                                   "--line-number",
                                   "--no-heading",
                                   "--color=never",
                                   "--max-count=100",
                                   "--max-filesize=1M"};
  if (!include.empty()) {
    argv.push_back("--glob");
    argv.push_back(include);
  }
  // Behind "--" a pattern or root that begins with "-" is still searched for.
  argv.insert(argv.end(), {"--", pattern, root});
  return RunSearch(ctx, std::move(argv));
}

Search RunGrep(const Context& ctx, const std::string& root, const std::string& pattern,
               const std::string& include) {
  std::vector<std::string> argv = {"grep", "-rn", "--color=never"};
  if (!include.empty()) argv.push_back("--include=" + include);
  argv.insert(argv.end(), {"--", pattern, root});
  return RunSearch(ctx, std::move(argv));
}

// The first `count` lines of `text`, each within kMatchLineBytes.
std::string ShownLines(std::string_view text, size_t count) {
  std::string out;
  size_t start = 0;
  for (size_t k = 0; k < count && start <= text.size(); ++k) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (k > 0) out += '\n';
    out += CapLine(text.substr(start, end - start), kMatchLineBytes);
    start = end + 1;
  }
  return out;
}

// "Found N matches" over the first 200 lines, each cut to a readable
// length and the whole held to the output cap; the note after a cut list
// is set off by `note_break`.
std::string FormatMatches(const std::string& pattern, const std::string& text,
                          std::string_view note_break) {
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (lines <= kLineLimit) {
    return CapOutput(
        fmt::format("Found {} matches for '{}':\n\n{}", lines, pattern, ShownLines(text, lines)));
  }
  return CapOutput(fmt::format("Found {} matches for '{}':\n\n{}{}... ({} more matches truncated)",
                               lines, pattern, ShownLines(text, kLineLimit), note_break,
                               lines - kLineLimit));
}

// The answer from one searcher's run; `earlier_failure` is the reason the
// searcher before it failed, named in a failure answer.
ToolResult Answer(const Search& s, const std::string& pattern, std::string_view note_break,
                  std::optional<std::string_view> earlier_failure = std::nullopt) {
  switch (s.outcome) {
    case Search::Outcome::kNoMatch:
      return TextResult(fmt::format("No matches found for pattern: {}", pattern));
    case Search::Outcome::kMatches:
      return TextResult(FormatMatches(pattern, s.text, note_break));
    case Search::Outcome::kFailed:
      break;
  }
  std::string why =
      earlier_failure ? fmt::format("{}\n{}", *earlier_failure, s.failure) : s.failure;
  return ErrorResult(fmt::format("Error: search failed for pattern: {}\n{}", pattern, why));
}

Result<ToolResult> ExecuteGrep(const Context& ctx, const ToolContext& tctx, const Json& input) {
  std::string pattern = InputString(input, "pattern").value_or("");
  if (pattern.empty()) return ErrorResult("Error: pattern is required");
  // What the root names is judged as found, and the searchers start there.
  auto root = JudgedProgramPath(tctx, "grep", SearchRoot(tctx, input));
  if (!root) return FileErrorResult("Error: ", root.error());
  std::string include = InputString(input, "include").value_or("");

  Search rg = RunRipgrep(ctx, *root, pattern, include);
  if (rg.outcome != Search::Outcome::kFailed) return Answer(rg, pattern, "\n\n");
  return Answer(RunGrep(ctx, *root, pattern, include), pattern, "\n", rg.failure);
}

}  // namespace

ToolResult grepFallback(const Context& ctx, const std::string& root, const std::string& pattern,
                        const Json& input) {
  std::string include = InputString(input, "include").value_or("");
  return Answer(RunGrep(ctx, root, pattern, include), pattern, "\n");
}

ToolDef GrepTool() {
  Json props = Json::object();
  props["pattern"] = SchemaProperty("string", "Regular expression pattern to search for");
  props["path"] =
      SchemaProperty("string", "Directory or file to search in (default: project root)");
  props["include"] = SchemaProperty("string", "File pattern to include (e.g., '*.go', '*.ts')");
  return ToolDef{
      .Name = "grep",
      .Description =
          "Search file contents using a regular expression pattern. Uses ripgrep for fast "
          "searching. Returns matching lines with file paths and line numbers.",
      .Parameters = ObjectSchema(std::move(props), {"pattern"}),
      .Execute = ExecuteGrep,
      .Target = ToolTarget::Path("path"),
  };
}

}  // namespace nimbo::tool
