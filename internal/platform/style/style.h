// Terminal text styling on strings.
//
// A Style is a value describing how a block of text is drawn: colours,
// attributes, a fixed width with word wrap, padding, border and margin. Render
// turns text (which may already hold escape sequences) into the lines to
// print; the arithmetic works in terminal columns and skips escape sequences.
// Colours are given as "#RRGGBB" or an ANSI number ("0".."255") and are
// reduced to what the terminal shows (colour profile, detected once).
//
//   const Style title = Style().Foreground("#CBA6F7").Bold().Padding(0, 1);
//   std::string line = JoinHorizontal({title.Render("Nimbo"), badge});
//
// Styles are immutable values: every setter returns a changed copy. All
// functions are thread-safe (the colour profile is read atomically).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::style {

// What the terminal can show, from richest to none.
enum class Profile { kNone, kAnsi16, kAnsi256, kTrueColor };

// The profile from the environment: NO_COLOR (non-empty) or TERM=dumb or a
// stdout that is not a terminal give kNone; COLORTERM truecolor/24bit gives
// kTrueColor; a TERM with "256color" kAnsi256; else kAnsi16.
Profile DetectProfile();
// The profile in use: DetectProfile() on first call unless SetProfile ran.
Profile CurrentProfile();
// Overrides the profile (tests, the "notty" Markdown style, --no-color).
void SetProfile(Profile p);

// A colour as written by the caller; empty means "not set".
class Color {
 public:
  Color() = default;
  // "#RRGGBB", "#RGB" or a decimal ANSI number 0..255. Anything else is an
  // unset colour.
  Color(std::string_view text);  // NOLINT: implicit on purpose
  Color(const char* text) : Color(std::string_view(text)) {}  // NOLINT

  bool empty() const { return kind_ == Kind::kNone; }
  // The SGR parameters ("38;2;203;166;247", "95", "48;5;236") for this
  // colour under `p`; "" when unset or `p` is kNone.
  std::string Sgr(bool background, Profile p) const;

 private:
  enum class Kind { kNone, kAnsi, kRgb };
  Kind kind_ = Kind::kNone;
  int ansi_ = 0;
  int r_ = 0, g_ = 0, b_ = 0;
};

// Nearest entry of the 256-colour palette (16..255) to an RGB colour.
int NearestAnsi256(int r, int g, int b);
// Nearest of the 16 basic colours (0..15) to an RGB colour.
int NearestAnsi16(int r, int g, int b);

// The characters of a border. An empty edge or corner is drawn as blanks of
// the width the other parts of that side take (at least one column), so a
// bar border ({.left = "┃"}) keeps a blank row above and below.
struct Border {
  std::string top, bottom, left, right;
  std::string top_left, top_right, bottom_left, bottom_right;
};
Border RoundedBorder();  // ╭─╮ │ ╰─╯
Border NormalBorder();   // ┌─┐ │ └─┘
Border ThickBorder();    // ┏━┓ ┃ ┗━┛
Border DoubleBorder();   // ╔═╗ ║ ╚═╝
Border HiddenBorder();   // blanks all round

enum class Align { kLeft, kCenter, kRight };
enum class VAlign { kTop, kMiddle, kBottom };

class Style {
 public:
  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Strikethrough(bool on = true) const;
  Style Reverse(bool on = true) const;

  // Width of the block including padding, excluding border and margin
  // (0 = as wide as the text). Text is wrapped to width − horizontal padding
  // and short lines are filled with blanks.
  Style Width(int columns) const;
  // Minimum number of rows including padding (0 = as many as the text).
  Style Height(int rows) const;
  // Horizontal alignment of lines narrower than the block.
  Style AlignHorizontal(Align a) const;

  Style Padding(int all) const;
  Style Padding(int vertical, int horizontal) const;
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingTop(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingBottom(int n) const;
  Style PaddingLeft(int n) const;

  Style Margin(int all) const;
  Style Margin(int vertical, int horizontal) const;
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginTop(int n) const;
  Style MarginRight(int n) const;
  Style MarginBottom(int n) const;
  Style MarginLeft(int n) const;

  // A border on the sides given (all four by default).
  Style BorderStyle(Border b, bool top = true, bool right = true, bool bottom = true,
                    bool left = true) const;
  Style BorderForeground(Color c) const;
  Style BorderBackground(Color c) const;

  // Draws `text`: tabs expanded, wrapped when a width is set, each line
  // styled (an SGR reset inside the text restores this style after it),
  // aligned and filled, padded, bordered and given margins. Lines are
  // joined by "\n"; no trailing newline.
  std::string Render(std::string_view text) const;

  // Columns the border and padding (and margins) add around the text.
  int HorizontalFrame() const;
  // Columns Render wraps the text to: the width less the horizontal
  // padding (at least 1), or 0 when no width is set.
  int TextWidth() const;
  int VerticalFrame() const;

  // The SGR sequence that switches this style's text attributes on ("" when
  // it sets none under the current profile). Render ends every line it
  // styled with "\x1b[0m".
  std::string Prefix() const;

 private:
  friend class RowPainter;
  struct Sides;
  Sides MakeSides(int inner) const;
  std::string TextRow(const Sides& s, std::string_view line) const;

  Color fg_, bg_, border_fg_, border_bg_;
  bool bold_ = false, italic_ = false, underline_ = false, faint_ = false;
  bool strike_ = false, reverse_ = false;
  int width_ = 0, height_ = 0;
  Align align_ = Align::kLeft;
  int pad_[4] = {0, 0, 0, 0};     // top, right, bottom, left
  int margin_[4] = {0, 0, 0, 0};  // top, right, bottom, left
  bool has_border_ = false;
  Border border_;
  bool sides_[4] = {false, false, false, false};  // top, right, bottom, left
};

// The rows Style::Render draws for the lines of its wrapped text, one at a
// time: Render(text) is its top rows, then the painted row of each line of
// Wrap(ExpandTabs(text), TextWidth()), then its bottom rows (the style has a
// width). What the rows share (colours, border, padding) is worked out
// once, so text that streams in costs its own rows. Holds a copy of the
// style, under the colour profile current when made.
//
//   RowPainter paint(block);
//   std::string row = paint(line);   // `line` fits TextWidth, no "\n"
class RowPainter {
 public:
  explicit RowPainter(const Style& style);
  std::string operator()(std::string_view line) const;
  const Style& style() const { return style_; }

 private:
  Style style_;
  std::shared_ptr<const Style::Sides> sides_;
};

// Display columns of the widest line of `block` (escape sequences skipped).
int Width(std::string_view block);
// Number of lines of `block` ("" has one, empty line).
int Height(std::string_view block);

// `s` with every tab replaced by blanks up to the next multiple of
// `tab_width` columns (escape sequences take no columns).
std::string ExpandTabs(std::string_view s, int tab_width = 4);

// Word wrap to `width` columns: lines break at the last blank that fits (the
// blank is dropped), a word longer than the width is broken, existing line
// breaks are kept. SGR state active at a break is closed with a reset before
// the break and opened again after it, so each line is styled on its own.
std::string Wrap(std::string_view text, int width);

// Word wrap of one line (no "\n") that arrives in pieces, row for row what
// Wrap gives for the whole line: each piece carries on where the last one
// ended. A row is finished once the text that ends it has arrived; the row
// being filled stays open until Finish. A piece must not end inside a
// character or an escape sequence. A copy carries on independently, so
// what the rows would be if the line ended now costs the open row only.
//
//   LineWrapper w(40);
//   w.Feed("The build "); w.Feed("fails because ...");
//   std::vector<std::string> done = w.TakeRows();      // each row once
//   std::vector<std::string> rest = LineWrapper(w).Finish();
class LineWrapper {
 public:
  // `active`: SGR sequences in force where the line starts.
  explicit LineWrapper(int width, std::string active = "");
  void Feed(std::string_view piece);
  // The rows finished since the last call.
  std::vector<std::string> TakeRows();
  // The rows finished since the last TakeRows, then the open row.
  std::vector<std::string> Finish() &&;
  // SGR sequences in force at the end of what was fed.
  const std::string& Active() const { return active_; }

 private:
  void Emit(std::string row, const std::string& state);
  int width_;
  std::string active_;
  std::string buf_;  // the open row
  int used_ = 0;     // its columns
  size_t blank_ = std::string::npos;  // byte index of its last blank
  std::string active_at_blank_;
  std::vector<std::string> rows_;
};

// The lines of `s` split at "\n".
std::vector<std::string> Lines(std::string_view s);

// Blocks side by side, top-aligned; shorter blocks are filled with blank
// lines and every line of a block is filled to the block's width.
std::string JoinHorizontal(const std::vector<std::string>& blocks);
// Blocks one under another; lines aligned within the widest block.
std::string JoinVertical(const std::vector<std::string>& blocks, Align a = Align::kLeft);

// `block` placed in a `width` × `height` area of blanks at the given
// alignment (a block larger than the area is not cut).
std::string Place(int width, int height, Align h, VAlign v, std::string_view block);

// `block` drawn over `background` with its top-left corner at column `x`,
// row `y`: the covered columns of each background line are replaced (the
// parts left and right of the block keep their text and colours); lines
// beyond the background's last line are not added.
std::string PlaceOver(std::string_view background, std::string_view block, int x, int y);

// Display width and truncation that skip escape sequences (the platform's
// ansi.h helpers, repeated here so styling callers need one header).
int DisplayWidth(std::string_view s);
std::string Truncate(std::string_view s, int width, std::string_view tail = "");

}  // namespace nimbo::style
