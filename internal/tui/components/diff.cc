/*
 * Draws diffs for the terminal through DiffViewer, which holds a width and a syntax highlighter.
 * Render wraps the highlighter's diff output in a rounded frame sized from the width. RenderSimple
 * and RenderInline sanitise the text, split it into lines and colour each line by its prefix.
 * RenderSideBySide pads two texts into equal columns, and RenderStats formats three counts. The
 * width is the only state that changes, and only Render and RenderSideBySide read it.
 */
#include "internal/tui/components/diff.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::components {

namespace {

std::vector<std::string> SplitLines(std::string_view text) {
  // Sanitises the whole text and then splits it on "\n", so a trailing newline yields a final
  // empty line; "a\n" gives "a" and "".
  return platform::Split(platform::Sanitize(text), "\n");
}

// The first rule that matches wins: file headers before added and removed
// lines, so "--- a/x" is a header while "---" alone is a removed line.
style::Style LineStyle(std::string_view line) {
  struct Rule {
    std::string_view prefix;
    const char* colour;
    bool bold;
  };
  static constexpr Rule kRules[] = {
      {"+++ ", "#89B4FA", false},   {"--- ", "#89B4FA", false}, {"@@", "#CBA6F7", false},
      {"+", "#A6E3A1", false},      {"-", "#F38BA8", false},    {"diff --git", "#89B4FA", true},
      {"index ", "#6C7086", false},
  };
  for (const Rule& r : kRules) {
    if (platform::StartsWith(line, r.prefix)) {
      return style::Style().Foreground(r.colour).Bold(r.bold);
    }
  }
  // A line that matches no rule, such as the context line " same", gets the default foreground.
  return style::Style().Foreground("#CDD6F4");
}

}  // namespace

DiffViewer NewDiffViewer(int width, std::string_view style) {
  return DiffViewer(width, NewSyntaxHighlighter(style));
}

std::string DiffViewer::Render(std::string_view diff) const {
  style::Style frame =
      style::Style().BorderStyle(style::RoundedBorder()).BorderForeground("#6C7086").Padding(1, 2);
  // A width at or below the padding leaves the frame as wide as its text.
  if (width_ - 4 > 4) frame = frame.Width(width_ - 4);
  // At width 40 the frame is set to 36, and each drawn line is 38 columns including the border.
  return frame.Render(syntax_highlighter_->HighlightDiff(diff));
}

std::string DiffViewer::RenderSimple(std::string_view diff) const {
  std::string out;
  for (const std::string& line : SplitLines(diff)) {
    // An empty line gets no style but still ends with "\n".
    if (!line.empty()) out += LineStyle(line).Render(line);
    out += "\n";
  }
  return out;
}

std::string DiffViewer::RenderSideBySide(std::string_view old_text,
                                         std::string_view new_text) const {
  // Six columns are subtracted from the width before halving; width 100 gives 47 per column and
  // width 61 gives 27. A negative result is clamped to 0.
  const int c = (width_ - 6) / 2;
  const style::Style column = style::Style().Width(std::max(c, 0));
  const style::Style title = column.AlignHorizontal(style::Align::kCenter).Bold();
  const std::string sep = " │ ";

  std::string out = style::JoinHorizontal({title.Foreground("#F38BA8").Render("BEFORE"), sep,
                                           title.Foreground("#A6E3A1").Render("AFTER")});
  out += "\n";
  // The rule under the titles is width_ columns of "─".
  for (int i = 0; i < width_; ++i) out += "─";
  out += "\n";

  std::vector<std::string> left = SplitLines(old_text);
  std::vector<std::string> right = SplitLines(new_text);
  // The shorter side is padded with empty cells until both sides have the same number of rows.
  size_t rows = std::max(left.size(), right.size());
  for (size_t i = 0; i < rows; ++i) {
    std::string l = i < left.size() ? left[i] : "";
    std::string r = i < right.size() ? right[i] : "";
    out += style::JoinHorizontal({column.Render(l), sep, column.Render(r)});
    out += "\n";
  }
  return out;
}

std::string DiffViewer::RenderInline(std::string_view diff) const {
  static const style::Style added = style::Style().Foreground("#A6E3A1").Background("#2E3440");
  static const style::Style removed = style::Style().Foreground("#F38BA8").Background("#2E3440");
  std::string out;
  bool first = true;
  for (const std::string& line : SplitLines(diff)) {
    const style::Style* s = nullptr;
    if (platform::StartsWith(line, "+")) s = &added;
    // File headers such as "--- a/f.txt" also pass this filter because they start with "-" or "+".
    if (platform::StartsWith(line, "-")) s = &removed;
    if (s == nullptr) continue;
    // Lines are joined with no trailing newline, and input with no changed lines yields "".
    if (!first) out += "\n";
    out += s->Render(line);
    first = false;
  }
  return out;
}

std::string DiffViewer::RenderStats(const DiffStats& stats) const {
  static const style::Style bold = style::Style().Bold();
  static const style::Style added = style::Style().Foreground("#A6E3A1");
  static const style::Style removed = style::Style().Foreground("#F38BA8");
  // The counts themselves stay unstyled between the styled labels.
  return bold.Render("Files changed: ") + std::to_string(stats.FilesChanged) + "  " +
         added.Render("+" + std::to_string(stats.Insertions)) + "  " +
         removed.Render("-" + std::to_string(stats.Deletions));
}

}  // namespace nimbo::components
