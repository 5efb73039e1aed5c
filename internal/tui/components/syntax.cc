/*
 * Turns source code into coloured terminal text, and splits Markdown into plain text and boxed
 * code blocks. NewSyntaxHighlighter fixes the colour style once. Highlight removes control bytes
 * and joins CRLF into "\n" before handing the code to the highlight library, and the code-block,
 * diff and JSON helpers all go through it. FindCodeBlocks scans the text line by line for fenced
 * blocks. BoxedPieces rebuilds each block's exact fenced text, finds it in the input and cuts the
 * input around the boxes. HighlightMarkdown joins those pieces and sanitises only the text between
 * the boxes.
 */
#include "internal/tui/components/syntax.h"

#include <algorithm>
#include <string>
#include <utility>

#include "internal/platform/highlight/highlight.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::components {

namespace {

constexpr std::string_view kFence = "```";

// Only the first three bytes count, and substr clamps on short lines. So "``" is not a fence, and
// "````" is one whose language is "`".
bool IsFence(std::string_view line) { return line.substr(0, kFence.size()) == kFence; }

}  // namespace

SyntaxHighlighterPtr NewSyntaxHighlighter(std::string_view style) {
  static constexpr std::string_view kKept[] = {"vim",     "nord",           "github",
                                               "dracula", "solarized-dark", "solarized-light"};
  // This is the default when no name in kKept matches exactly, so "Dracula" gives monokai.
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
  static const style::Style box =
      style::Style().BorderStyle(style::RoundedBorder()).BorderForeground("#6C7086").Padding(1, 2);
  // The box is sized to the highlighted text, whose control bytes were already made visible before
  // the border colour is added.
  return box.Render(Highlight(code, language));
}

std::string SyntaxHighlighter::HighlightDiff(std::string_view code) const {
  return Highlight(code, "diff");
}

std::string SyntaxHighlighter::HighlightJSON(std::string_view code) const {
  return Highlight(code, "json");
}

std::vector<SyntaxHighlighter::Piece> SyntaxHighlighter::BoxedPieces(
    std::string_view markdown) const {
  // Blocks are matched against the text as written (a "\r" in a fence line
  // keeps its block unboxed), from the last to the first, each taking the
  // earliest occurrence of its text that no box covers yet.
  struct Span {
    size_t at, len;
    std::string box;
  };
  std::vector<Span> spans;
  std::vector<CodeBlock> blocks = FindCodeBlocks(markdown);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    // The block is rebuilt as it would read with bare fences. A block opened by "``` go", or an
    // empty block (pattern "```\n\n```" against "```\n```"), never matches and stays as text.
    const std::string pattern =
        std::string(kFence) + it->Language + "\n" + it->Code + "\n" + std::string(kFence);
    for (size_t pos = markdown.find(pattern); pos != std::string_view::npos;
         pos = markdown.find(pattern, pos + 1)) {
      const bool covered = std::any_of(spans.begin(), spans.end(), [&](const Span& s) {
        // Two half-open ranges, [pos, pos+len) and [s.at, s.at+s.len), overlap exactly when this
        // holds.
        return pos < s.at + s.len && s.at < pos + pattern.size();
      });
      if (covered) continue;
      spans.push_back({pos, pattern.size(), HighlightCodeBlock(it->Code, it->Language)});
      // Only the first occurrence no box covers is boxed. A block with no such occurrence gets no
      // span.
      break;
    }
  }
  // The spans never overlap, so sorting them by start lets one pass cut the text.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.at < b.at; });
  std::vector<Piece> pieces;
  size_t done = 0;
  for (Span& s : spans) {
    if (s.at > done) pieces.push_back({std::string(markdown.substr(done, s.at - done))});
    pieces.push_back({std::move(s.box), true});
    done = s.at + s.len;
  }
  // This adds the text after the last box. With no boxes at all, the whole input, even "", becomes
  // one unboxed piece.
  if (done < markdown.size() || pieces.empty()) {
    pieces.push_back({std::string(markdown.substr(done))});
  }
  return pieces;
}

std::string SyntaxHighlighter::HighlightMarkdown(std::string_view markdown) const {
  std::string out;
  // Boxes already hold sanitised code plus our own colours, so sanitising them again would break
  // those colours.
  for (const Piece& p : BoxedPieces(markdown)) out += p.box ? p.text : platform::Sanitize(p.text);
  return out;
}

std::vector<CodeBlock> FindCodeBlocks(std::string_view text) {
  std::vector<CodeBlock> blocks;
  bool inside = false;
  CodeBlock open;
  std::string collected;
  // This separates "no line yet" from "an empty line", so "```\na\n\n```" gives the Code "a\n".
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
        // The text after the backticks on an opening fence becomes the language. On a closing
        // fence it is ignored, so "```b" closes a block.
        open.Language = std::string(platform::TrimSpace(line.substr(kFence.size())));
        open.Start = index;
        collected.clear();
        any_line = false;
        inside = true;
      } else {
        open.Code = std::move(collected);
        collected.clear();
        open.End = index;
        blocks.push_back(std::exchange(open, CodeBlock{}));
        inside = false;
      }
    } else if (inside) {
      if (any_line) collected += '\n';
      collected += line;
      any_line = true;
    }
    // The last piece of text, even an empty one after a final "\n", is handled before the loop
    // stops. A block still open at that point is never pushed.
    if (nl == std::string_view::npos) break;
    begin = nl + 1;
    ++index;
  }
  return blocks;
}

}  // namespace nimbo::components
