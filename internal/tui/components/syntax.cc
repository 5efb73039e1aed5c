#include "internal/tui/components/syntax.h"

#include <string>
#include <utility>

#include "internal/platform/highlight/highlight.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::components {

namespace {

constexpr std::string_view kFence = "```";

bool IsFence(std::string_view line) { return line.substr(0, kFence.size()) == kFence; }

// Stand-in for a box while the rest of the text is sanitised: private-use
// characters, which Sanitize keeps and a box never contains.
std::string BoxMark(size_t i) { return "\uE000" + std::to_string(i) + "\uE001"; }

}  // namespace

SyntaxHighlighterPtr NewSyntaxHighlighter(std::string_view style) {
  static constexpr std::string_view kKept[] = {"vim",     "nord",           "github",
                                               "dracula", "solarized-dark", "solarized-light"};
  std::string chosen = "monokai";
  for (std::string_view k : kKept) {
    if (style == k) chosen = std::string(k);
  }
  return SyntaxHighlighterPtr(new SyntaxHighlighter(std::move(chosen)));
}

std::string SyntaxHighlighter::Highlight(std::string_view code, std::string_view language) const {
  // Code comes from the model or from files: control bytes are made visible
  // before any colour of ours is added. A CRLF line end is only a line end
  // here; shown as a control picture it would mark every line of such a file.
  std::string safe = platform::Sanitize(platform::ReplaceAll(code, "\r\n", "\n"));
  return highlight::Highlight(safe, language, style_);
}

std::string SyntaxHighlighter::HighlightCodeBlock(std::string_view code,
                                                  std::string_view language) const {
  static const style::Style box = style::Style()
                                      .BorderStyle(style::RoundedBorder())
                                      .BorderForeground("#6C7086")
                                      .Padding(1, 2);
  return box.Render(Highlight(code, language));
}

std::string SyntaxHighlighter::HighlightDiff(std::string_view code) const {
  return Highlight(code, "diff");
}

std::string SyntaxHighlighter::HighlightJSON(std::string_view code) const {
  return Highlight(code, "json");
}

std::string SyntaxHighlighter::HighlightMarkdown(std::string_view markdown) const {
  std::vector<CodeBlock> blocks = FindCodeBlocks(markdown);
  if (blocks.empty()) return platform::Sanitize(markdown);

  // Blocks are matched against the text as written (a "\r" in a fence line
  // keeps its block unboxed), so the boxes go in as marks first and the text
  // around them is sanitised afterwards.
  std::string text(markdown);
  std::vector<std::string> boxes;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    std::string pattern = std::string(kFence) + it->Language + "\n" + it->Code + "\n" +
                          std::string(kFence);
    size_t pos = text.find(pattern);
    if (pos == std::string::npos) continue;
    text.replace(pos, pattern.size(), BoxMark(boxes.size()));
    boxes.push_back(HighlightCodeBlock(it->Code, it->Language));
  }
  text = platform::Sanitize(text);
  for (size_t i = 0; i < boxes.size(); ++i) {
    std::string mark = BoxMark(i);
    size_t pos = text.find(mark);
    if (pos != std::string::npos) text.replace(pos, mark.size(), boxes[i]);
  }
  return text;
}

std::vector<CodeBlock> FindCodeBlocks(std::string_view text) {
  std::vector<CodeBlock> blocks;
  bool inside = false;
  CodeBlock open;
  std::string collected;
  bool any_line = false;
  int index = 0;
  size_t begin = 0;
  while (true) {
    size_t nl = text.find('\n', begin);
    std::string_view line =
        text.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin);
    if (IsFence(line)) {
      if (!inside) {
        open = CodeBlock{};
        open.Language = std::string(platform::TrimSpace(line.substr(kFence.size())));
        open.Start = index;
        collected.clear();
        any_line = false;
        inside = true;
      } else {
        open.Code = std::move(collected);
        collected.clear();
        open.End = index;
        blocks.push_back(std::move(open));
        inside = false;
      }
    } else if (inside) {
      if (any_line) collected += '\n';
      collected += line;
      any_line = true;
    }
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
    ++index;
  }
  return blocks;
}

}  // namespace nimbo::components
