#include "internal/tool/patch.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

using platform::StartsWith;

// The patch's lines. The empty piece after a final line break is no line of
// the patch; taken into a hunk it would add an empty line to the file.
std::vector<std::string> PatchLines(std::string_view text) {
  std::vector<std::string> lines = platform::Split(text, "\n");
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  return lines;
}

std::string_view CutCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The file name of a "--- " or "+++ " line (the text after the mark). diff -u
// follows the name with a tab and a timestamp, and git follows a name that
// holds a blank with a tab; neither is part of the name.
std::string HeaderName(std::string_view rest, std::string_view prefix) {
  rest = CutCR(rest);
  std::string name;
  std::optional<std::string> unquoted;
  // A quoted name that git could not have written is taken as plain text,
  // as a diff tool that does not quote would have meant it.
  std::string_view afterQuote;
  if (StartsWith(rest, "\"")) unquoted = platform::UnquoteGitName(rest, &afterQuote);
  if (unquoted) {
    name = std::move(*unquoted);
  } else {
    name = std::string(rest.substr(0, rest.find('\t')));
  }
  if (StartsWith(name, prefix)) name.erase(0, prefix.size());
  return name;
}

bool ReadNumber(std::string_view s, size_t& i, int64_t& out) {
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
  if (ec != std::errc() || ptr == s.data() + i || out < 0) return false;
  i = static_cast<size_t>(ptr - s.data());
  return true;
}

// "-start[,count]"; a range without a count covers one line.
bool ReadRange(std::string_view s, size_t& i, char mark, int64_t& start, int64_t& count) {
  while (i < s.size() && s[i] == ' ') ++i;
  if (i >= s.size() || s[i] != mark) return false;
  ++i;
  if (!ReadNumber(s, i, start)) return false;
  if (i < s.size() && s[i] == ',') {
    ++i;
    if (!ReadNumber(s, i, count)) return false;
  }
  return true;
}

// Reads "@@ -a,b +c,d @@" into `h`; true when both ranges could be read, so
// that the counts can bound the body. The numbers that could not be read
// stay 0, but the old count defaults to 1.
bool ReadHunkHeader(std::string_view line, PatchHunk& h) {
  h.header = std::string(CutCR(line));
  h.oldCount = 1;
  std::string_view s = h.header;
  size_t i = 2;
  if (!ReadRange(s, i, '-', h.oldStart, h.oldCount)) return false;
  h.newCount = 1;
  if (!ReadRange(s, i, '+', h.newStart, h.newCount)) {
    h.newCount = 0;
    return false;
  }
  return true;
}

bool IsBodyLine(std::string_view l) {
  return !l.empty() && (l[0] == ' ' || l[0] == '-' || l[0] == '+');
}

bool IsHeaderPair(const std::vector<std::string>& lines, size_t k) {
  return StartsWith(lines[k], "--- ") && k + 1 < lines.size() && StartsWith(lines[k + 1], "+++ ");
}

bool NamesOneFile(std::string_view minus, std::string_view plus) {
  const std::string a = HeaderName(minus.substr(4), "a/");
  const std::string b = HeaderName(plus.substr(4), "b/");
  return a == b || a == "/dev/null" || b == "/dev/null";
}

// Takes the body of `h` from lines[j...]; returns the index of the first
// line after it.
size_t ReadHunkBody(const std::vector<std::string>& lines, size_t j, PatchHunk& h, bool counted) {
  const size_t n = lines.size();
  int64_t old_left = h.oldCount;
  int64_t new_left = h.newCount;
  while (j < n) {
    const std::string& l = lines[j];
    if (StartsWith(l, "\\")) {
      // "\ No newline at end of file" speaks of the line before it.
      if (h.lines.empty()) break;
      h.lines.push_back(l);
      ++j;
      continue;
    }
    if (StartsWith(l, "@@ ")) break;
    if (counted) {
      if (old_left == 0 && new_left == 0) break;
      if (IsHeaderPair(lines, j)) {
        // Within the counts a "--- "/"+++ " pair is a removed and an added
        // line ("-- " starts a comment in SQL, Lua and Haskell). A pair that
        // leads into a hunk is the next file's header under miscounted lines
        // when the counts are not used up by it exactly, or when both name
        // the same file.
        const bool fits = old_left >= 1 && new_left >= 1;
        const bool ends_hunk = old_left == 1 && new_left == 1;
        const bool hunk_follows = j + 2 < n && StartsWith(lines[j + 2], "@@ ");
        if (!fits || (hunk_follows && (!ends_hunk || NamesOneFile(lines[j], lines[j + 1])))) {
          break;
        }
      }
      const char kind = l.empty() ? ' ' : l[0];
      if (kind == ' ' && old_left > 0 && new_left > 0) {
        --old_left;
        --new_left;
      } else if (kind == '-' && old_left > 0) {
        --old_left;
      } else if (kind == '+' && new_left > 0) {
        --new_left;
      } else {
        break;
      }
      h.lines.push_back(l);
      ++j;
      continue;
    }
    // No counts to go by: take what can only be a hunk line, and empty lines
    // (context whose blank was lost) only when more of the hunk follows.
    if (IsHeaderPair(lines, j)) break;
    if (IsBodyLine(l)) {
      h.lines.push_back(l);
      ++j;
      continue;
    }
    if (l.empty()) {
      size_t k = j;
      while (k < n && lines[k].empty()) ++k;
      if (k < n && IsBodyLine(lines[k]) && !IsHeaderPair(lines, k)) {
        h.lines.insert(h.lines.end(), k - j, std::string());
        j = k;
        continue;
      }
    }
    break;
  }
  if (!counted) {
    h.problem = fmt::format("hunk header {} cannot be read", h.header);
  } else if (old_left != new_left) {
    // Missing lines can only be trailing context (which counts on both
    // sides alike); anything else means the body was cut short, and the
    // lines it would have kept or added are not there.
    h.problem = fmt::format("hunk {} holds fewer lines than its header counts", h.header);
  }
  if (counted && old_left == 0 && new_left == 0 && j < n) {
    // A hunk line right after the counted body means the counts are wrong;
    // guessing which lines were meant could change the wrong ones. Headers
    // and a mail signature ("-- ") may follow a hunk.
    const std::string& next = lines[j];
    if (IsBodyLine(next) && !StartsWith(next, "--- ") && !StartsWith(next, "+++ ") &&
        CutCR(next) != "--" && CutCR(next) != "-- ") {
      h.problem = fmt::format("hunk {} holds more lines than its header counts", h.header);
    }
  }
  return j;
}

// A new file's content: its added lines, each ending with a line break but
// one marked "\ No newline at end of file".
void AppendAddedLines(const PatchHunk& h, std::string& buffer) {
  bool after_added = false;
  for (const std::string& l : h.lines) {
    if (StartsWith(l, "\\")) {
      if (after_added && !buffer.empty()) buffer.pop_back();
      after_added = false;
    } else if (StartsWith(l, "+")) {
      buffer.append(l, 1);
      buffer.push_back('\n');
      after_added = true;
    } else {
      after_added = false;
    }
  }
}

// Lines compare equal with or without a trailing carriage return, so a diff
// written with plain line breaks applies to a CRLF file and the other way
// round.
bool SameLine(std::string_view a, std::string_view b) { return CutCR(a) == CutCR(b); }

std::string Shown(std::string_view line) {
  line = CutCR(line);
  if (line.size() > 120) return fmt::format("\"{}...\"", line.substr(0, 120));
  return fmt::format("\"{}\"", line);
}

struct BodyLine {
  char kind;  // ' ', '-' or '+'
  std::string_view text;
  bool no_eol = false;
};

std::vector<BodyLine> BodyLines(const PatchHunk& h) {
  std::vector<BodyLine> out;
  for (const std::string& l : h.lines) {
    if (StartsWith(l, "\\")) {
      if (!out.empty()) out.back().no_eol = true;
    } else if (IsBodyLine(l)) {
      out.push_back({l[0], std::string_view(l).substr(1)});
    } else {
      out.push_back({' ', l});
    }
  }
  return out;
}

struct Report {
  std::vector<std::string> done;
  std::vector<std::string> failed;
};

void ApplySection(const ToolContext& tctx, const PatchSection& s, Report& report) {
  const std::string& name = s.path;
  auto fail = [&](std::string_view why) {
    if (s.isDelete) {
      report.failed.push_back(fmt::format("Failed to delete {}: {}", name, why));
    } else if (s.isNew) {
      report.failed.push_back(fmt::format("Failed to create {}: {}", name, why));
    } else {
      report.failed.push_back(fmt::format("Failed to apply patch to {}: {}", name, why));
    }
  };
  // An empty name would resolve to the working directory itself.
  if (name.empty()) return fail("the section's header names no file");
  if (auto st = tctx.PermitPath("patch", name); !st) return fail(st.error().What());
  const std::string path = ResolvePath(tctx.WorkDir, name);

  if (s.isDelete) {
    // With hunks, a deletion is a claim about the whole content; delete only
    // when it holds, so a hunk of unrelated text cannot lose a file.
    if (!s.hunks.empty()) {
      auto content = platform::ReadRegularFileJudged(path, OpenedJudge(tctx, "patch"));
      if (!content) return fail(content.error().What());
      auto rest = applyHunks(*content, s.hunks);
      if (!rest) return fail(rest.error().What());
      if (!rest->empty()) return fail("the removed lines are not the file's whole content");
    }
    if (auto st = platform::RemoveJudged(path, OpenedJudge(tctx, "patch")); !st) {
      report.failed.push_back(fmt::format("Failed to delete {}: {}", name, st.error().What()));
    } else {
      report.done.push_back(fmt::format("Deleted {}", name));
    }
    return;
  }
  if (s.isNew) {
    for (const PatchHunk& h : s.hunks) {
      if (!h.problem.empty()) return fail(h.problem);
    }
    // A failure here shows in the write's own error.
    (void)platform::MkdirAllJudged(platform::path::Dir(path), 0755, OpenedJudge(tctx, "patch"));
    if (auto st = platform::WriteFileJudged(path, s.newContent, 0644, OpenedJudge(tctx, "patch"));
        !st) {
      report.failed.push_back(fmt::format("Failed to create {}: {}", name, st.error().What()));
    } else {
      report.done.push_back(fmt::format("Created {}", name));
    }
    return;
  }
  auto content = platform::ReadRegularFileJudged(path, OpenedJudge(tctx, "patch"));
  if (!content) {
    report.failed.push_back(fmt::format("Failed to read {}: {}", name, content.error().What()));
    return;
  }
  auto patched = applyHunks(*content, s.hunks);
  if (!patched) return fail(patched.error().What());
  if (*patched != *content) {
    if (auto st = platform::WriteFileJudged(path, *patched, 0644, OpenedJudge(tctx, "patch"));
        !st) {
      report.failed.push_back(fmt::format("Failed to write {}: {}", name, st.error().What()));
      return;
    }
  }
  report.done.push_back(fmt::format("Patched {}", name));
}

Result<ToolResult> ExecutePatch(const Context& /*ctx*/, const ToolContext& tctx,
                                const Json& input) {
  const std::string patch = InputString(input, "patch").value_or("");
  if (patch.empty()) return ErrorResult("Error: patch is required");

  Report report;
  for (const PatchSection& s : parsePatchSections(patch)) {
    // /dev/null on both sides names no file (and must never be deleted).
    if (s.isNew && s.isDelete) continue;
    ApplySection(tctx, s, report);
  }
  std::string out = platform::JoinStrings(report.done, "\n");
  if (!report.failed.empty()) {
    out += "\nErrors:\n";
    out += platform::JoinStrings(report.failed, "\n");
  }
  if (out.empty()) return ErrorResult("No changes applied");
  ToolResult result = TextResult(std::move(out));
  result.IsError = report.done.empty() && !report.failed.empty();
  return result;
}

}  // namespace

std::vector<PatchSection> parsePatchSections(std::string_view patch) {
  const std::vector<std::string> lines = PatchLines(patch);
  std::vector<PatchSection> out;
  std::optional<PatchSection> cur;
  bool has_new_name = false;
  bool after_content = false;
  std::string old_name;
  std::string buffer;

  auto close = [&] {
    if (!cur) return;
    if (cur->isNew) cur->newContent = std::move(buffer);
    out.push_back(std::move(*cur));
    cur.reset();
    buffer.clear();
  };

  for (size_t i = 0; i < lines.size();) {
    const std::string& l = lines[i];
    const bool was_content = std::exchange(after_content, false);
    if (StartsWith(l, "--- ")) {
      close();
      cur.emplace();
      has_new_name = false;
      old_name = HeaderName(std::string_view(l).substr(4), "a/");
      cur->isNew = old_name == "/dev/null";
      ++i;
      continue;
    }
    if (StartsWith(l, "+++ ") && cur && !has_new_name) {
      has_new_name = true;
      std::string new_name = HeaderName(std::string_view(l).substr(4), "b/");
      if (new_name == "/dev/null") {
        cur->isDelete = true;
        cur->path = old_name;
      } else {
        cur->path = std::move(new_name);
      }
      ++i;
      continue;
    }
    if (StartsWith(l, "@@ ")) {
      PatchHunk h;
      const bool counted = ReadHunkHeader(l, h);
      i = ReadHunkBody(lines, i + 1, h, counted);
      if (cur) {
        if (cur->isNew) AppendAddedLines(h, buffer);
        cur->hunks.push_back(std::move(h));
      }
      continue;
    }
    // A new file may be given as bare added lines, without a hunk header.
    if (cur && cur->isNew && has_new_name) {
      if (StartsWith(l, "+")) {
        buffer.append(l, 1);
        buffer.push_back('\n');
        after_content = true;
      } else if (StartsWith(l, "\\") && was_content) {
        buffer.pop_back();
      }
    }
    ++i;
  }
  close();
  return out;
}

Result<std::string> applyHunks(std::string_view content, const std::vector<PatchHunk>& hunks) {
  // Lines without their breaks, and whether the last one has a break.
  std::vector<std::string> lines;
  bool final_newline = true;
  if (!content.empty()) {
    lines = platform::Split(content, "\n");
    if (lines.back().empty()) {
      lines.pop_back();
    } else {
      final_newline = false;
    }
  }
  // Added lines take the file's line ending, judged by its first line.
  const bool crlf = (lines.size() > 1 || (lines.size() == 1 && final_newline)) &&
                    platform::EndsWith(lines[0], "\r");

  int64_t offset = 0;
  for (const PatchHunk& h : hunks) {
    if (!h.problem.empty()) return Fail(h.problem);
    const std::vector<BodyLine> body = BodyLines(h);
    size_t old_size = 0;
    bool old_no_eol = false;
    bool new_no_eol = false;
    for (const BodyLine& b : body) {
      if (b.kind != '+') {
        ++old_size;
        old_no_eol = old_no_eol || b.no_eol;
      }
      if (b.kind != '-') new_no_eol = new_no_eol || b.no_eol;
    }

    // An empty old range names the line after which the new lines go.
    int64_t start = h.oldStart + offset - 1;
    if (old_size == 0 && h.oldCount == 0) start = h.oldStart + offset;
    if (start < 0) start = 0;
    if (static_cast<uint64_t>(start) > lines.size()) {
      return Failf("hunk {} starts at line {}, past the end of the file ({} lines)", h.header,
                   start + 1, lines.size());
    }
    const size_t at = static_cast<size_t>(start);

    std::vector<std::string> replacement;
    size_t k = at;
    for (const BodyLine& b : body) {
      if (b.kind != '+') {
        if (k >= lines.size()) {
          return Failf(
              "hunk {} does not match the file: it expects {} at line {}, but the "
              "file has {} lines",
              h.header, Shown(b.text), k + 1, lines.size());
        }
        if (!SameLine(lines[k], b.text)) {
          return Failf("hunk {} does not match the file at line {}: expected {}, found {}",
                       h.header, k + 1, Shown(b.text), Shown(lines[k]));
        }
        if (b.kind == ' ') replacement.push_back(lines[k]);
        ++k;
      } else {
        std::string line(CutCR(b.text));
        if (crlf && !b.no_eol) line.push_back('\r');
        replacement.push_back(std::move(line));
      }
    }
    if (at + old_size == lines.size()) {
      if (new_no_eol) {
        final_newline = false;
      } else if (old_no_eol) {
        final_newline = true;
      }
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at),
                lines.begin() + static_cast<std::ptrdiff_t>(at + old_size));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(),
                 replacement.end());
    offset += static_cast<int64_t>(replacement.size()) - static_cast<int64_t>(old_size);
  }

  std::string out = platform::JoinStrings(lines, "\n");
  if (final_newline && !lines.empty()) out.push_back('\n');
  return out;
}

ToolDef PatchTool() {
  Json props = Json::object();
  props["patch"] = SchemaProperty(
      "string",
      "The unified diff patch to apply. Should follow standard patch format with --- and +++ "
      "headers and @@ hunks.");
  return ToolDef{
      .Name = "patch",
      .Description =
          "Apply a unified diff patch to one or more files. The patch should be in standard "
          "unified diff format. Supports creating, modifying, and deleting files.",
      .Parameters = ObjectSchema(std::move(props), {"patch"}),
      .Execute = ExecutePatch,
  };
}

}  // namespace nimbo::tool
