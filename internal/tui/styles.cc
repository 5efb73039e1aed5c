/*
 * Builds the interface's shared style table once and provides display helpers alongside it.
 * styles() keeps the table in a function-local static, which C++ initializes once even under
 * concurrent first calls; callers only read it and style copies. cutBytes and shortModel cut on
 * cluster boundaries through the platform library.
 */
#include "internal/tui/styles.h"

#include "internal/platform/cluster.h"
#include "internal/platform/strings.h"

namespace nimbo::tui {

namespace {

// A frame whose only drawn edge is the left bar; the other sides are blanks.
style::Border barBorder() { return style::Border{.left = "┃"}; }

Styles makeStyles() {
  using style::Style;
  const style::Border rounded = style::RoundedBorder();
  Styles s;
  s.title = Style().Foreground("#CBA6F7").Background("#1E1E2E").Bold().Padding(0, 1);
  s.user = Style().Foreground("#89B4FA").Bold();
  s.assistant = Style().Foreground("#CDD6F4");
  s.tool = Style().Foreground("#F9E2AF").Italic();
  s.error = Style().Foreground("#F38BA8");
  s.success = Style().Foreground("#A6E3A1");
  s.dim = Style().Foreground("#6C7086");
  s.accent = Style().Foreground("#CBA6F7");
  s.selected = Style().Foreground("#1E1E2E").Background("#CBA6F7").Bold().Padding(0, 1);
  s.item = Style().Foreground("#CDD6F4").Padding(0, 1);
  s.dialogTitle = Style().Foreground("#CBA6F7").Bold().Padding(0, 1);
  s.dialog = Style().BorderStyle(rounded).BorderForeground("#CBA6F7").Padding(1, 2);
  s.agentBadge = Style().Foreground("#1E1E2E").Background("#CBA6F7").Bold().Padding(0, 1);
  s.modelBadge = Style().Foreground("#1E1E2E").Background("#89B4FA").Padding(0, 1);
  s.providerBadge = Style().Foreground("#1E1E2E").Background("#A6E3A1").Padding(0, 1);
  s.key = Style().Foreground("#CBA6F7").Bold();
  s.desc = Style().Foreground("#A6ADC8");
  // The three conversation blocks share the bar-only border and differ only in the bar's colour.
  s.userBlock = Style().BorderStyle(barBorder()).BorderForeground("#89B4FA").PaddingLeft(2);
  s.assistantBlock = Style().BorderStyle(barBorder()).BorderForeground("#CBA6F7").PaddingLeft(2);
  s.reasoningBlock = Style().BorderStyle(barBorder()).BorderForeground("#313244").PaddingLeft(2);
  return s;
}

}  // namespace

const Styles& styles() {
  static const Styles s = makeStyles();
  return s;
}

// Uses the title style's colour and bold, without its background or padding.
style::Style headlineStyle() { return style::Style().Foreground("#CBA6F7").Bold(); }

std::string_view cutBytes(std::string_view s, size_t n) { return platform::CutClusters(s, n); }

std::string shortModel(std::string_view id) {
  // Example: a 40-byte id becomes at most 27 bytes plus "...", so 30 bytes in all. A 30-byte id is
  // kept whole.
  if (id.size() <= 30) return std::string(id);
  return std::string(cutBytes(id, 27)) + "...";
}

}  // namespace nimbo::tui
