// File changes drawn for the terminal: framed and highlighted, coloured line
// by line, side by side, only the changed lines, and a one-line summary.
// Colours are fixed; only Render's highlighting style follows the theme.
// The diff is untrusted text (file contents, names): its lines are
// sanitised before our colours are added.
//
//   auto dv = components::NewDiffViewer(100, theme->SyntaxTheme);
//   std::string shown = dv.RenderSimple(unified_diff);
//
// Called on the UI thread only. Nothing here fails.
#pragma once

#include <string>
#include <string_view>

#include "internal/tui/components/syntax.h"

namespace nimbo::components {

struct DiffStats {
  int FilesChanged = 0;
  int Insertions = 0;
  int Deletions = 0;
};

class DiffViewer {
 public:
  DiffViewer(int width, SyntaxHighlighterPtr highlighter)
      : width_(width), syntax_highlighter_(std::move(highlighter)) {}

  void SetWidth(int width) { width_ = width; }
  int Width() const { return width_; }

  // The diff highlighted as "diff" in a rounded frame whose inside (padding
  // included) is Width() - 4 columns.
  std::string Render(std::string_view diff) const;
  // Each line coloured by its kind; every line, the last included, ends "\n".
  std::string RenderSimple(std::string_view diff) const;
  // "BEFORE" and "AFTER" columns of (Width() - 6) / 2, line i beside line i.
  std::string RenderSideBySide(std::string_view old_text, std::string_view new_text) const;
  // Only the lines starting "+" or "-", joined by "\n".
  std::string RenderInline(std::string_view diff) const;
  // "Files changed: N  +I  -D".
  std::string RenderStats(const DiffStats& stats) const;

 private:
  int width_;
  SyntaxHighlighterPtr syntax_highlighter_;
};

DiffViewer NewDiffViewer(int width, std::string_view style);

}  // namespace nimbo::components
