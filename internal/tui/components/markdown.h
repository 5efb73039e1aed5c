// Markdown rendered for the terminal at a wrap width.
//
// The renderer's style is chosen from the theme's Markdown style name when it
// is built; SetWidth rebuilds it at the new width in that same style, so a
// resize never drops the theme's colours.
//
//   auto md = components::NewMarkdownRenderer(80, theme->MarkdownTheme);
//   md->SetWidth(window_width - 4);
//   std::string shown = md->Render(text).text;  // the input itself on failure
//
// Model output goes in as written: the renderer sanitises what it takes
// from the parsed text (markdown::Renderer), and the input given back on a
// failure is sanitised too, so nothing here reaches the terminal raw.
//
// Called on the UI thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tui/components/syntax.h"

namespace nimbo::components {

// What Render gives: the rendered text, or the input unchanged and the error.
struct Rendered {
  std::string text;
  std::optional<Error> error;
};

class MarkdownRenderer {
 public:
  ~MarkdownRenderer();
  MarkdownRenderer(const MarkdownRenderer&) = delete;
  MarkdownRenderer& operator=(const MarkdownRenderer&) = delete;

  Rendered Render(std::string_view markdown) const;
  // Render of the text with its fenced blocks boxed (HighlightMarkdown); the
  // text as passed in when rendering fails.
  std::string RenderWithHighlighting(std::string_view markdown) const;
  // Stores the width and rebuilds the renderer at it in the style it was
  // built for.
  void SetWidth(int width);

  int Width() const { return width_; }
  // The renderer's style: "dark", "light", "notty", "dracula", "auto", or
  // "" when it runs on the renderer's own defaults.
  const std::string& Style() const { return style_; }
  const SyntaxHighlighterPtr& Highlighter() const { return syntax_highlighter_; }

  // Small formatting helpers with fixed colours.
  std::string RenderCodeBlock(std::string_view code, std::string_view language) const;
  // Drops every "**", "*", "`" and "#", then trims white space.
  std::string RenderInline(std::string_view text) const;
  // "① item" ... "⑩ item", then "• item"; one line per item, each ending "\n".
  std::string RenderList(const std::vector<std::string>& items) const;
  // Bold headers, a rule of Width() "─", then the cells; no alignment.
  std::string RenderTable(const std::vector<std::string>& headers,
                          const std::vector<std::vector<std::string>>& rows) const;
  std::string RenderQuote(std::string_view text) const;
  // Level forced into 1..6.
  std::string RenderHeading(std::string_view text, int level) const;
  std::string RenderLink(std::string_view text, std::string_view url) const;
  std::string RenderEmphasis(std::string_view text, bool bold) const;
  // Width() copies of "─"; empty for a width of 0 or below.
  std::string RenderHorizontalRule() const;

 private:
  struct Engine;
  friend std::shared_ptr<MarkdownRenderer> NewMarkdownRenderer(int, std::string_view);
  MarkdownRenderer() = default;

  std::unique_ptr<Engine> renderer_;
  std::string wanted_;  // the style asked for, which SetWidth builds again
  std::string style_;
  SyntaxHighlighterPtr syntax_highlighter_;
  int width_ = 0;
};

using MarkdownRendererPtr = std::shared_ptr<MarkdownRenderer>;

// Style by exact name: "dark", "monokai", "catppuccin" -> "dark"; "light",
// "github" -> "light"; "notty"; "dracula"; anything else -> "auto". Falls back
// to the renderer's defaults if that style cannot be built, so it never fails.
// The record's own highlighter is built from the same name.
MarkdownRendererPtr NewMarkdownRenderer(int width, std::string_view style);

}  // namespace nimbo::components
