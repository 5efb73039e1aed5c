// The frame the dialogs share, and how a dialog fits the screen.
//
// A dialog box holds its title, a filter line (model dialog and palette), a
// rule, its list between the list's two mark rows, and its footer lines,
// inside a rounded border with two columns of padding at each side and a
// blank row at the top and the bottom. When the list does not fit the
// screen, the box shows a window of it that holds the highlighted row (the
// chat header stays visible above the box). A line wider than the box is
// wrapped as the box would wrap it; the title is cut instead, so it never
// leaves a blank row behind. On a small screen the box first gives up its
// blank padding rows, then its secondary footer lines, then lets every
// line, frame and list alike, take one row (cut at the width), until some
// of the list shows; on a tiny one it then gives up its rule, mark rows,
// footer, filter line and title, in that order, so the highlighted row
// shows whenever one row fits inside the border. The box is never wider
// or taller than the screen (below the header): on a very narrow screen
// the side padding shrinks, at two columns the border holds no text, and
// what still does not fit is cut. The full screens (session list, help)
// have a title, a rule, the list and a footer line and give them up in the
// same order; the screen cuts their lines.
//
//   DialogFrame f{.title = "Select Agent", .footer = {"  Enter: select  Esc: cancel"}};
//   std::vector<term::ListLine> lines = ...;  // one per row or heading, unwrapped
//   followBox(list, width, height, kAgentMaxWidth, f, lines);    // in Update
//   std::string box = drawBox(list, width, height, kAgentMaxWidth, f, lines);
//
// Called on the UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/term/list.h"

namespace nimbo::tui {

struct DialogFrame {
  std::string title;                  // drawn in the dialog title style
  std::optional<std::string> filter;  // the filter line, styled
  std::vector<std::string> footer;    // drawn dim; lines after the first may be dropped
};

// How a box fits the screen.
struct DialogFit {
  int width = 0;           // the dialog width w; the box is w + 2 columns
  int columns = 0;         // the box's columns on the screen: w + 2, or the
                           // screen's width when that is less
  int pad = 2;             // blank columns at each side, fewer when w < 5
  int inner = 0;           // columns for text: w − 2 × pad; 0 on a screen
                           // of two columns or less, the border alone
  bool padded = true;      // the blank rows inside the border
  size_t footerLines = 0;  // footer lines kept
  bool oneRowEach = false;  // every line cut to one row, none wrapped
  bool rule = true;        // the rule under the title (and filter line)
  bool marks = true;       // the list's two mark rows
  bool filter = true;      // the filter line, when the dialog has one
  bool title = true;
  bool list = true;        // false when not one line of the list fits
  int window = 0;          // list lines shown; 0 shows all
  int64_t rows = -1;       // rows the box may take, the screen's below the
                           // header (-1: any); on a screen of fewer rows
                           // than the border's two the box is cut to them
};

// How a box with a list of `listLines` wrapped lines fits the screen.
DialogFit fitBox(int64_t width, int64_t height, int maxWidth, const DialogFrame& frame,
                 size_t listLines);

// `lines` as the box draws them: wrapped at `fit.inner` columns (a
// row's every piece keeps its tag), or cut to one row each. A row cut so
// narrow that only its lead-in's blanks would remain is cut without them,
// so the highlight's marker stays in view.
std::vector<term::ListLine> boxLines(const DialogFit& fit,
                                     const std::vector<term::ListLine>& lines);

// Sizes `list` for the box and moves its window to the highlight.
void followBox(term::List& list, int64_t width, int64_t height, int maxWidth,
               const DialogFrame& frame, const std::vector<term::ListLine>& lines);
// The box with the list's window of `lines`; the list is sized on a copy.
std::string drawBox(const term::List& list, int64_t width, int64_t height, int maxWidth,
                    const DialogFrame& frame, const std::vector<term::ListLine>& lines);

// The same for a full screen `width` columns wide, its lines unwrapped (the
// screen cuts them at its edge).
void followScreen(term::List& list, int64_t height, const std::vector<term::ListLine>& lines);
std::string drawScreen(const term::List& list, int64_t width, int64_t height,
                       std::string_view title, std::string_view footer,
                       const std::vector<term::ListLine>& lines);

// A row's lead-in and its name in the highlighted or the plain item style:
// "▸ " or two blanks (short form), "  ▸ " or four blanks (long form).
std::string leadIn(bool highlighted, bool longForm, std::string_view name);

}  // namespace nimbo::tui
