#include "internal/tui/components/markdown.h"

#include <algorithm>
#include <utility>

#include "internal/platform/markdown/markdown.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::components {

struct MarkdownRenderer::Engine {
  std::unique_ptr<markdown::Renderer> renderer;
};

namespace {

std::string RendererStyle(std::string_view name) {
  if (name == "dark" || name == "monokai" || name == "catppuccin") return "dark";
  if (name == "light" || name == "github") return "light";
  if (name == "notty" || name == "dracula") return std::string(name);
  return "auto";
}

// The renderer for `style` at `width`, or the renderer's defaults (and an
// empty style name) when that one cannot be built.
std::pair<std::unique_ptr<markdown::Renderer>, std::string> Build(int width, std::string style) {
  auto r = markdown::Renderer::Create({.width = width, .style = style});
  if (r) return {std::move(*r), std::move(style)};
  return {markdown::Renderer::Default(), ""};
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// CR and CRLF end a line in Markdown; as "\n" they render the same and a
// text shown unrendered does not mark every line end. Tabs become blanks to
// the next stop of four, as Markdown reads them for indentation: the
// renderer's wrapping counts a tab as no column at all.
std::string Normalize(std::string_view markdown) {
  std::string text = platform::ReplaceAll(markdown, "\r\n", "\n");
  std::replace(text.begin(), text.end(), '\r', '\n');
  return style::ExpandTabs(text);
}

}  // namespace

MarkdownRenderer::~MarkdownRenderer() = default;

MarkdownRendererPtr NewMarkdownRenderer(int width, std::string_view style) {
  MarkdownRendererPtr md(new MarkdownRenderer());
  md->wanted_ = RendererStyle(style);
  auto [renderer, chosen] = Build(width, md->wanted_);
  md->renderer_ = std::make_unique<MarkdownRenderer::Engine>();
  md->renderer_->renderer = std::move(renderer);
  md->style_ = std::move(chosen);
  md->syntax_highlighter_ = NewSyntaxHighlighter(style);
  md->width_ = width;
  return md;
}

// The renderer sanitises what it takes from the parsed text (after the
// parser has decoded "&#27;" and its kind); sanitising the input instead
// would guard nothing.
Rendered MarkdownRenderer::Render(std::string_view markdown) const {
  std::string text = Normalize(markdown);
  auto out = renderer_->renderer->Render(text);
  if (!out) return {platform::Sanitize(text), out.error()};
  return {std::move(*out), std::nullopt};
}

std::string MarkdownRenderer::RenderWithHighlighting(std::string_view markdown) const {
  // Only the text between the boxes is Markdown: a box goes through no
  // parser, so its escapes stay whole whatever text follows it.
  std::string out;
  for (const SyntaxHighlighter::Piece& p : syntax_highlighter_->BoxedPieces(markdown)) {
    std::string shown = p.text;
    if (!p.box) {
      auto r = renderer_->renderer->Render(Normalize(p.text));
      if (!r) return platform::Sanitize(Normalize(markdown));
      shown = std::move(*r);
    }
    if (shown.empty()) continue;
    if (!out.empty()) out += '\n';
    out += shown;
  }
  return out;
}

void MarkdownRenderer::SetWidth(int width) {
  width_ = width;
  auto [renderer, chosen] = Build(width, wanted_);
  renderer_->renderer = std::move(renderer);
  style_ = std::move(chosen);
}

std::string MarkdownRenderer::RenderCodeBlock(std::string_view code,
                                              std::string_view language) const {
  return syntax_highlighter_->HighlightCodeBlock(code, language);
}

std::string MarkdownRenderer::RenderInline(std::string_view text) const {
  std::string s(text);
  for (std::string_view mark : {"**", "*", "`", "#"}) s = platform::ReplaceAll(s, mark, "");
  return std::string(platform::TrimSpace(s));
}

std::string MarkdownRenderer::RenderList(const std::vector<std::string>& items) const {
  static const style::Style marker = style::Style().Foreground("#A6E3A1");
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string m = "•";
    if (i < 10) {
      // U+2460 + i: circled digit one .. circled number ten, all in E2 91 xx.
      m = "\xE2\x91";
      m += static_cast<char>(0xA0 + i);
    }
    out += marker.Render(m) + " " + platform::Sanitize(items[i]) + "\n";
  }
  return out;
}

std::string MarkdownRenderer::RenderTable(const std::vector<std::string>& headers,
                                          const std::vector<std::vector<std::string>>& rows) const {
  static const style::Style header = style::Style().Bold().Foreground("#CBA6F7");
  std::string out;
  for (const auto& h : headers) out += header.Render(platform::Sanitize(h)) + "  ";
  out += "\n" + Repeat("─", width_) + "\n";
  for (const auto& row : rows) {
    for (const auto& cell : row) out += platform::Sanitize(cell) + "  ";
    out += "\n";
  }
  return out;
}

std::string MarkdownRenderer::RenderQuote(std::string_view text) const {
  static const style::Style quote = style::Style()
                                        .Italic()
                                        .Foreground("#A6ADC8")
                                        .PaddingLeft(2)
                                        .BorderStyle(style::Border{.left = "┃"})
                                        .BorderForeground("#6C7086");
  return quote.Render(platform::Sanitize(text));
}

std::string MarkdownRenderer::RenderHeading(std::string_view text, int level) const {
  static constexpr const char* kColours[] = {"#CBA6F7", "#89B4FA", "#A6E3A1",
                                             "#F9E2AF", "#F38BA8", "#CDD6F4"};
  level = std::clamp(level, 1, 6);
  return style::Style()
      .Bold()
      .Foreground(kColours[level - 1])
      .Render(Repeat("#", level) + " " + platform::Sanitize(text));
}

std::string MarkdownRenderer::RenderLink(std::string_view text, std::string_view url) const {
  static const style::Style label = style::Style().Underline().Foreground("#89B4FA");
  static const style::Style target = style::Style().Foreground("#6C7086");
  return label.Render(platform::Sanitize(text)) +
         target.Render(" (" + platform::Sanitize(url) + ")");
}

std::string MarkdownRenderer::RenderEmphasis(std::string_view text, bool bold) const {
  style::Style s = bold ? style::Style().Bold() : style::Style().Italic();
  return s.Render(platform::Sanitize(text));
}

std::string MarkdownRenderer::RenderHorizontalRule() const {
  if (width_ <= 0) return "";
  return style::Style().Foreground("#6C7086").Render(Repeat("─", width_));
}

}  // namespace nimbo::components
