/*
 * Implements the apply_patch tool: parseCustomPatch splits the text into per-file sections, and
 * ExecuteApplyPatch hands each to ApplySection, which checks permission, resolves the path and
 * creates, deletes or rewrites the file. A rewrite applies every pair through
 * applyCustomPatchChanges in memory and writes once, so a missing before block leaves the file
 * untouched. Pairs are looked for exactly first, then in a copy with trailing blanks cut, whose
 * positions NormalizedText maps back to the original bytes.
 */
#include "internal/tool/apply_patch.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/platform/file.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/tool/fuzzymatch.h"

namespace nimbo::tool {
namespace {

using platform::StartsWith;

// Any "***" line other than the Begin and End markers counts as a header; its remainder is taken
// as the path.
bool IsFileHeader(std::string_view t) {
  return StartsWith(t, "***") && !StartsWith(t, "*** Begin") && !StartsWith(t, "*** End");
}
// Blocks may also open with the unified-diff markers "---" and "+++".
bool OpensBefore(std::string_view t) { return StartsWith(t, "*** before") || t == "---"; }
bool OpensAfter(std::string_view t) { return StartsWith(t, "*** after") || t == "+++"; }

// The line without one leading `mark` or blank, followed by "\n".
void AppendBlockLine(std::string& out, std::string_view line, char mark) {
  // Only one character goes, so "- one" keeps its inner blank as " one", and "  two" under '+'
  // becomes " two".
  if (!line.empty() && (line[0] == mark || line[0] == ' ')) line.remove_prefix(1);
  out.append(line);
  out.push_back('\n');
}

std::string_view CutTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string_view CutTrailingBlanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// A 250-byte block is reported as its first 200 bytes followed by "...".
std::string truncateStr(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, max)) + "...";
}

// The normalised text of a content and, per line, where the line starts in
// both texts and how much of it normalisation kept, so that a match in the
// normalised text can be traced back to the original bytes.
class NormalizedText {
 public:
  explicit NormalizedText(std::string_view original) {
    size_t begin = 0;
    // One Line per piece between line breaks, including the empty piece after a final break; the
    // normalised text joins the kept parts with "\n". For "a \nb" the lines are {0,0,1,2} and
    // {3,2,1,4} and the text is "a\nb".
    while (true) {
      size_t end = original.find('\n', begin);
      if (end == std::string_view::npos) end = original.size();
      std::string_view kept = CutTrailingBlanks(original.substr(begin, end - begin));
      lines_.push_back({begin, text_.size(), kept.size(), end});
      text_.append(kept);
      if (end == original.size()) break;
      text_.push_back('\n');
      begin = end + 1;
    }
  }

  const std::string& text() const { return text_; }

  // The original position of the character at normalised position `p`; a
  // line break maps to the original line break.
  size_t CharAt(size_t p) const {
    const Line& l = LineOf(p);
    const size_t within = p - l.norm_begin;
    // A position at the kept length is the normalised line break, so it maps to the original
    // break; in "a \nb", normalised 1 maps to original 2.
    return within < l.kept ? l.orig_begin + within : l.orig_end;
  }
  // Where an empty match at `p` sits in the original: right after the kept
  // part of its line at most.
  size_t GapAt(size_t p) const {
    const Line& l = LineOf(p);
    return l.orig_begin + std::min(p - l.norm_begin, l.kept);
  }

 private:
  struct Line {
    size_t orig_begin;
    size_t norm_begin;
    size_t kept;      // bytes left after cutting trailing blanks
    size_t orig_end;  // the original line break (or the end of the text)
  };
  const Line& LineOf(size_t p) const {
    // First line that starts after p, minus one; lines_ is never empty and its first line starts
    // at 0, so the step back stays in range for every p.
    auto it = std::upper_bound(lines_.begin(), lines_.end(), p,
                               [](size_t v, const Line& l) { return v < l.norm_begin; });
    return *(it - 1);
  }

  std::string text_;
  std::vector<Line> lines_;
};

// One report line for the section; true when it succeeded.
bool ApplySection(const ToolContext& tctx, const CustomPatchSection& s, std::string& line) {
  const std::string& name = s.path;
  // Picks the failure wording by section kind so the report says what was attempted.
  auto refuse = [&](std::string_view why) {
    if (s.isNew) {
      line = fmt::format("Error creating {}: {}", name, why);
    } else if (s.isDelete) {
      line = fmt::format("Error deleting {}: {}", name, why);
    } else {
      line = fmt::format("Error applying changes to {}: {}", name, why);
    }
    return false;
  };
  // An empty path would resolve to the working directory itself.
  if (name.empty()) return refuse("the section's header names no file");
  // The check gets the path as written in the patch, before resolution, and runs for every kind of
  // section.
  if (auto st = tctx.PermitPath("apply_patch", name); !st) {
    return refuse(st.error().What());
  }
  const std::string path =
      tctx.WorkDir.empty() ? platform::path::Clean(name) : ResolvePath(tctx.WorkDir, name);

  // Parent directories are made first so a new file may sit in a directory the patch also
  // introduces.
  if (s.isNew) {
    if (auto st = platform::MkdirAllJudged(platform::path::Dir(path), 0755,
                                           OpenedJudge(tctx, "apply_patch"));
        !st) {
      line = fmt::format("Error creating directory for {}: {}", name, st.error().What());
      return false;
    }
    if (auto st =
            platform::WriteFileJudged(path, s.newContent, 0644, OpenedJudge(tctx, "apply_patch"));
        !st) {
      line = fmt::format("Error creating {}: {}", name, st.error().What());
      return false;
    }
    line = fmt::format("Created: {}", name);
    return true;
  }
  if (s.isDelete) {
    if (auto st = platform::RemoveJudged(path, OpenedJudge(tctx, "apply_patch")); !st) {
      line = fmt::format("Error deleting {}: {}", name, st.error().What());
      return false;
    }
    line = fmt::format("Deleted: {}", name);
    return true;
  }
  auto content = platform::ReadRegularFileJudged(path, OpenedJudge(tctx, "apply_patch"));
  if (!content) {
    line = fmt::format("Error reading {}: {}", name, content.error().What());
    return false;
  }
  auto changed = applyCustomPatchChanges(*content, s.changes);
  if (!changed) {
    line = fmt::format("Error applying changes to {}: {}", name, changed.error().What());
    return false;
  }
  // An unchanged result is not rewritten, yet it is still reported as modified with the count of
  // pairs.
  if (*changed != *content) {
    if (auto st = platform::WriteFileJudged(path, *changed, 0644, OpenedJudge(tctx, "apply_patch"));
        !st) {
      line = fmt::format("Error writing {}: {}", name, st.error().What());
      return false;
    }
  }
  line = fmt::format("Modified: {} ({} changes)", name, s.changes.size());
  return true;
}

Result<ToolResult> ExecuteApplyPatch(const Context& /*ctx*/, const ToolContext& tctx,
                                     const Json& input) {
  // A missing or non-string patch reads as empty and gets the same message.
  const std::string patch = InputString(input, "patch").value_or("");
  if (patch.empty()) return ErrorResult("Error: patch content is required");
  const std::vector<CustomPatchSection> sections = parseCustomPatch(patch);
  if (sections.empty()) return ErrorResult("Error: no file changes found in patch");

  std::vector<std::string> lines;
  size_t succeeded = 0;
  for (const CustomPatchSection& s : sections) {
    std::string line;
    if (ApplySection(tctx, s, line)) ++succeeded;
    lines.push_back(std::move(line));
  }
  const size_t failed = sections.size() - succeeded;
  std::string out = platform::JoinStrings(lines, "\n");
  out += fmt::format("\nApplied {}/{} file changes", succeeded, sections.size());
  if (failed > 0) out += fmt::format(" ({} failed)", failed);
  ToolResult result = TextResult(std::move(out));
  // Partial failure is no error result; only a run where every section failed is.
  result.IsError = succeeded == 0 && failed > 0;
  return result;
}

}  // namespace

std::string normalizeTrailingWhitespace(std::string_view text) {
  std::vector<std::string> lines = platform::Split(text, "\n");
  // Only blanks and tabs are cut, so a "\r" before a break survives: "a \t\nb\r \n  " becomes
  // "a\nb\r\n".
  for (std::string& l : lines) l.resize(CutTrailingBlanks(l).size());
  return platform::JoinStrings(lines, "\n");
}

std::vector<CustomPatchSection> parseCustomPatch(std::string_view patch) {
  std::vector<std::string> lines = platform::Split(patch, "\n");
  // The empty piece after a final line break is no line of the patch; as a
  // new file's last content line it would add a line the patch does not hold.
  if (!patch.empty() && patch.back() == '\n') lines.pop_back();
  const size_t n = lines.size();
  auto trimmed = [&](size_t k) { return platform::TrimSpace(lines[k]); };

  size_t i = 0;
  // Text before "*** Begin Patch" is skipped; without that marker the first "***" line is kept as
  // the first header, and a patch with no "***" line yields no sections.
  for (; i < n; ++i) {
    std::string_view t = trimmed(i);
    if (t == "*** Begin Patch") {
      ++i;
      break;
    }
    if (StartsWith(t, "***")) break;
  }
  if (i == n) return {};

  std::vector<CustomPatchSection> out;
  while (i < n) {
    std::string_view t = trimmed(i);
    if (t == "*** End Patch") break;
    if (!IsFileHeader(t)) {
      ++i;
      continue;
    }
    CustomPatchSection s;
    // Everything after the three asterisks is the path, keywords included.
    s.path = std::string(platform::TrimSpace(t.substr(3)));
    ++i;
    if (i < n) {
      t = trimmed(i);
      if (t == "*** NEW FILE ***" || t == "+++ new file") {
        s.isNew = true;
        // New-file content runs to the next "***" line; one leading '+' is dropped where present,
        // and other lines are kept whole.
        for (++i; i < n && !StartsWith(trimmed(i), "***"); ++i) {
          std::string_view l = lines[i];
          if (StartsWith(l, "+")) l.remove_prefix(1);
          s.newContent.append(l);
          s.newContent.push_back('\n');
        }
      } else if (t == "*** DELETE FILE ***" || t == "--- deleted") {
        s.isDelete = true;
        ++i;
      } else {
        while (i < n) {
          t = trimmed(i);
          // Only a "***" line that opens no block ends the section's changes; lines outside blocks
          // are skipped.
          if (StartsWith(t, "***") && !StartsWith(t, "*** before") && !StartsWith(t, "*** after")) {
            break;
          }
          if (!OpensBefore(t)) {
            ++i;
            continue;
          }
          CustomPatchChange change;
          bool paired = false;
          for (++i; i < n; ++i) {
            std::string_view b = trimmed(i);
            if (OpensAfter(b)) {
              paired = true;
              break;
            }
            // Inside a before block another "*** before" is content, while any other "***" line
            // ends the block unpaired.
            if (StartsWith(b, "***") && !StartsWith(b, "*** before")) break;
            AppendBlockLine(change.before, lines[i], '-');
          }
          if (!paired) continue;  // a before block without its after block is dropped
          for (++i; i < n; ++i) {
            std::string_view a = trimmed(i);
            // An after block also ends at "---", so the next pair may open with the diff marker.
            if (StartsWith(a, "***") || a == "---") break;
            AppendBlockLine(change.after, lines[i], '+');
          }
          s.changes.push_back(std::move(change));
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> applyCustomPatchChanges(std::string_view content,
                                            const std::vector<CustomPatchChange>& changes) {
  std::string current(content);
  // Decided once from the original content, so every replacement follows the file's line ending.
  const bool crlf = usesCRLF(content);
  for (const CustomPatchChange& c : changes) {
    const std::string_view before = CutTrailingNewlines(c.before);
    const std::string_view after = CutTrailingNewlines(c.after);
    // An empty before block is found at 0 here, so its after text is inserted at the start.
    if (size_t pos = current.find(before); pos != std::string::npos) {
      current.replace(
          pos, before.size(),
          withLineEnding(std::string_view(current).substr(pos, before.size()), after, crlf));
      continue;
    }
    const NormalizedText norm(current);
    const std::string wanted = normalizeTrailingWhitespace(before);
    const size_t at = norm.text().find(wanted);
    if (at == std::string::npos) {
      return Failf("could not find before block in file:\n{}", truncateStr(before, 200));
    }
    size_t begin, end;
    // Reached when the block holds only blanks and tabs: it normalises to empty and has no last
    // character to map.
    if (wanted.empty()) {
      begin = end = norm.GapAt(at);
    } else {
      begin = norm.CharAt(at);
      // The end follows the last matched character, so cut blanks on the final matched line
      // survive: for "f() {  \n\tg();\t \n}\n" and "f() {\n\tg();", normalised 0..10 maps to
      // original 0..12, leaving "\t \n}\n" in place.
      end = norm.CharAt(at + wanted.size() - 1) + 1;
    }
    current.replace(
        begin, end - begin,
        withLineEnding(std::string_view(current).substr(begin, end - begin), after, crlf));
  }
  return current;
}

ToolDef ApplyPatchTool() {
  Json props = Json::object();
  props["patch"] = SchemaProperty("string", "The patch content in '*** Begin Patch' format");
  return ToolDef{
      .Name = "apply_patch",
      .Description =
          "Apply a patch in the custom patch format. This supports the '*** Begin Patch' "
          "format used for multi-file modifications. The patch describes changes to make to "
          "files using before/after blocks.",
      .Parameters = ObjectSchema(std::move(props), {"patch"}),
      .Execute = ExecuteApplyPatch,
  };
}

}  // namespace nimbo::tool
