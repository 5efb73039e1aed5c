// Display arithmetic on text that carries terminal escape sequences.
//
// Styled text mixes printable characters with escape sequences (colours,
// attributes, hyperlinks) that take no room on the screen. These helpers
// measure and cut such text by terminal columns, never splitting a sequence
// or a character, so that the screen renderer, the styling layer and the
// widgets agree on how wide a line is.
//
//   int w = AnsiWidth("\x1b[1mbold\x1b[0m");     // 4
//   std::string s = AnsiTruncate(line, 80);       // at most 80 columns
#pragma once

#include <string>
#include <string_view>

namespace nimbo::platform {

// Length in bytes of the escape sequence that starts at `s[0]` (an ESC or a
// C1 CSI/OSC introducer), or 0 when `s` does not start with one. An
// unterminated sequence runs to the end of `s`.
size_t EscapeLength(std::string_view s);

// Columns that `s` takes on the terminal: the one measure of text that
// every widget uses. Escape sequences count 0, every grapheme cluster what
// ClusterWidth (cluster.h) gives it: wide characters 2, combining marks
// nothing beyond their base, emoji sequences as the terminal in use draws
// them. A tab is a control here: how far it reaches depends on the column
// it starts at, so text that may hold tabs is expanded (style::ExpandTabs)
// before it is measured.
int AnsiWidth(std::string_view s);

// Columns of one decoded code point on its own (`size` its length in
// bytes, as DecodeRune gives it), as a terminal that knows nothing of
// clusters counts it. Text is measured by clusters (AnsiWidth); this is
// for a reference terminal in tests.
int RuneWidth(char32_t r, size_t size);

// Whether `s` holds characters whose width terminals disagree on: the
// zero-width joiner of emoji sequences (U+200D), the presentation
// selectors (U+FE0E, U+FE0F), the keycap mark (U+20E3), skin-tone
// modifiers (U+1F3FB..U+1F3FF), regional indicators (flags) and tag
// characters (subdivision flags). Where the widths in force and the
// terminal still disagree (one that did not answer the probe, or that
// draws some sequence its own way), every column after such a character
// stands elsewhere on the terminal than the count says.
bool MayMeasureDifferently(std::string_view s);

// `s` without its escape sequences.
std::string StripAnsi(std::string_view s);

// The longest prefix of `s` that fits in `width` columns (cut between
// clusters, never inside one), followed by
// `tail` when anything was cut (the tail's width is reserved within
// `width`). Escape sequences that stand before the cut are kept; when any
// was kept and something was cut, an SGR reset ends the result so colours
// do not bleed into what follows.
std::string AnsiTruncate(std::string_view s, int width, std::string_view tail = "");

}  // namespace nimbo::platform
