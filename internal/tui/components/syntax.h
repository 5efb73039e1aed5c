// Source code highlighted for the terminal, and fenced code blocks found in a
// Markdown text.
//
// A SyntaxHighlighter is fixed once built: its colour style is chosen from a
// short list of names and every operation returns usable text, never an
// error (unknown languages are guessed or shown as plain text; a failing
// highlighter gives the code back unchanged). Code is untrusted text (model
// output, files): it is sanitised before any colour of ours is added.
//
//   auto hl = components::NewSyntaxHighlighter(theme->SyntaxTheme);
//   for (const CodeBlock& b : components::FindCodeBlocks(text))
//     out += hl->Highlight(b.Code, b.Language);
//
// Called on the UI thread only; a highlighter may be shared by pointer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::components {

class SyntaxHighlighter {
 public:
  // One of "vim", "nord", "github", "dracula", "solarized-dark",
  // "solarized-light", "monokai".
  const std::string& Style() const { return style_; }

  // The code with terminal colour sequences. The language is looked up by
  // name, alias or file extension, else guessed from the code, else plain
  // text; an empty name always goes to the guess.
  std::string Highlight(std::string_view code, std::string_view language) const;
  // Highlight inside a rounded box (border "#6C7086", one blank row above and
  // below, two blank columns left and right), as wide as its widest line.
  std::string HighlightCodeBlock(std::string_view code, std::string_view language) const;
  std::string HighlightDiff(std::string_view code) const;
  std::string HighlightJSON(std::string_view code) const;
  // The text with each fenced block that reads exactly "```lang\ncode\n```"
  // replaced by its box; other blocks stay as written. The text around the
  // boxes is sanitised.
  std::string HighlightMarkdown(std::string_view markdown) const;

  // HighlightMarkdown's pieces in order: the text between boxed blocks as
  // written, and each box. A box carries our escapes and must never be
  // parsed again, so it is a piece of its own rather than a mark in the text.
  struct Piece {
    std::string text;
    bool box = false;
  };
  std::vector<Piece> BoxedPieces(std::string_view markdown) const;

 private:
  friend std::shared_ptr<const SyntaxHighlighter> NewSyntaxHighlighter(std::string_view);
  explicit SyntaxHighlighter(std::string style) : style_(std::move(style)) {}

  std::string style_;
};

using SyntaxHighlighterPtr = std::shared_ptr<const SyntaxHighlighter>;

// "vim", "nord", "github", "dracula", "solarized-dark" and "solarized-light"
// keep their name (compared exactly, case included); any other name gives
// "monokai".
SyntaxHighlighterPtr NewSyntaxHighlighter(std::string_view style);

// One fenced block: its fence lines are Start and End (0-based line indexes);
// Code is the lines between them joined by "\n" (no final newline).
struct CodeBlock {
  std::string Language;  // rest of the opening fence, white space trimmed
  std::string Code;
  int Start = 0;
  int End = 0;

  bool operator==(const CodeBlock&) const = default;
};

// Blocks in text order. Lines are split at "\n" only (a "\r" stays in its
// line). A fence is a line whose first three bytes are backticks; indented
// fences and tildes are ordinary lines; blocks do not nest; a block still
// open at the end is dropped.
std::vector<CodeBlock> FindCodeBlocks(std::string_view text);

}  // namespace nimbo::components
