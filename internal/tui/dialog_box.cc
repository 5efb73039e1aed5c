#include "internal/tui/dialog_box.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "internal/platform/ansi.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"
#include "internal/tui/dialogs.h"
#include "internal/tui/styles.h"

namespace nimbo::tui {

namespace {

// Below this many list lines a box gives up its blank padding rows.
constexpr int64_t kRoomForPadding = 3;

// A box on a screen `width` columns wide, before its height is known.
DialogFit fitWidth(int64_t width, int maxWidth) {
  DialogFit fit;
  fit.width = clampWidth(width, maxWidth);
  // Two columns of padding while a column of text is left between them;
  // below that the padding gives way to the text.
  fit.pad = std::clamp((fit.width - 1) / 2, 0, 2);
  fit.inner = fit.width - 2 * fit.pad;
  fit.columns = fit.width + 2;
  if (width > 0) fit.columns = static_cast<int>(std::min<int64_t>(fit.columns, width));
  return fit;
}

// `line` cut to `width` columns, marked "…" where it was cut.
std::string cut(std::string_view line, int width) {
  if (width <= 0) return "";
  return platform::AnsiTruncate(line, width, "…");
}

// A row cut to `width` columns. The lead-in's blanks go first when the cut
// would keep nothing else: a narrow box must still show which row is
// highlighted, and the marker stands after those blanks. On one column the
// row's first character is worth more than the mark of the cut.
std::string cutRow(std::string_view text, int width) {
  std::string out = cut(text, width);
  const std::string plain(platform::TrimSpace(platform::StripAnsi(out)));
  if (plain.empty() || plain == "…") {
    const std::string_view rest = text.substr(std::min(text.find_first_not_of(' '), text.size()));
    out = width > 1 ? cut(rest, width) : platform::AnsiTruncate(rest, width);
  }
  return out;
}

void setMarks(term::List& list, int inner) {
  const Styles& st = styles();
  list.SetMarks(platform::AnsiTruncate(st.dim.Render("  ↑ more"), std::max(inner, 0)),
                platform::AnsiTruncate(st.dim.Render("  ↓ more"), std::max(inner, 0)));
}

// The list's view as rows, without its mark rows when the fit dropped them.
std::vector<std::string> listRows(const std::string& view, bool marks) {
  std::vector<std::string> rows = platform::Split(view, "\n");
  if (!marks && rows.size() >= 2) rows = {rows.begin() + 1, rows.end() - 1};
  return rows;
}

std::string renderBox(const DialogFit& fit, const DialogFrame& frame, const std::string& list) {
  const Styles& st = styles();
  auto fitted = [&](const std::string& line) {
    return fit.oneRowEach ? cut(line, fit.inner) : line;
  };
  std::vector<std::string> text;
  if (fit.title) text.push_back(cut(st.dialogTitle.Render(frame.title), fit.inner));
  if (frame.filter && fit.filter) text.push_back(fitted(*frame.filter));
  if (fit.rule) {
    text.push_back(st.dim.Render(platform::Repeat("─", static_cast<size_t>(fit.inner))));
  }
  if (fit.list) {
    for (std::string& row : listRows(list, fit.marks)) text.push_back(std::move(row));
  }
  for (size_t i = 0; i < fit.footerLines; ++i) {
    text.push_back(fitted(st.dim.Render(frame.footer[i])));
  }

  style::Style box = st.dialog.Padding(fit.padded ? 1 : 0, fit.pad);
  if (fit.inner > 0) {
    box = box.Width(fit.width);
  } else {
    // No column for text: the border alone, as wide as its corners.
    for (std::string& line : text) line.clear();
  }
  std::vector<std::string> rows;
  if (text.empty()) {
    // Nothing inside: the border's rows without the one row of an empty text.
    rows = style::Lines(box.Render(""));
    rows.erase(rows.begin() + (fit.padded ? 2 : 1));
  } else {
    rows = style::Lines(box.Render(platform::JoinStrings(text, "\n")));
  }
  // What the fit could not shrink any further (a screen of one column or
  // of fewer rows than the border's two) is cut.
  if (fit.rows >= 0 && static_cast<int64_t>(rows.size()) > fit.rows) {
    rows.resize(static_cast<size_t>(fit.rows));
  }
  for (std::string& row : rows) {
    if (platform::AnsiWidth(row) > fit.columns) row = platform::AnsiTruncate(row, fit.columns);
  }
  return platform::JoinStrings(rows, "\n");
}

// True when `line` holds nothing but blanks and the highlight's marker.
bool onlyLeadIn(std::string_view line) {
  const std::string plain = platform::ReplaceAll(platform::StripAnsi(line), "▸", "");
  return platform::TrimSpace(plain).empty();
}

// What a full screen keeps of its frame, and its list's window.
struct ScreenFit {
  bool title = true, rule = true, marks = true, footer = true;
  int window = 0;  // 0 shows all
};

ScreenFit fitScreen(int64_t height, size_t listLines) {
  ScreenFit fit;
  if (height <= 0) return fit;
  auto room = [&] {
    return height - (fit.title ? 1 : 0) - (fit.rule ? 1 : 0) - (fit.marks ? 2 : 0) -
           (fit.footer ? 1 : 0);
  };
  // Given up in the order the boxes give them up, for the same reasons.
  const int64_t want = std::min<int64_t>(static_cast<int64_t>(listLines), 1);
  for (bool* piece : {&fit.rule, &fit.marks, &fit.footer, &fit.title}) {
    if (room() >= want) break;
    *piece = false;
  }
  fit.window = static_cast<int>(std::clamp<int64_t>(room(), 1, INT_MAX));
  return fit;
}

}  // namespace

DialogFit fitBox(int64_t width, int64_t height, int maxWidth, const DialogFrame& frame,
                 size_t listLines) {
  DialogFit fit = fitWidth(width, maxWidth);
  fit.footerLines = frame.footer.size();
  if (height <= 0) return fit;  // not sized yet: everything

  // The screen less the chat header above the box.
  const int64_t screen = std::max<int64_t>(height - 1, 0);
  fit.rows = screen;
  auto rows = [&](std::string_view text) -> int64_t {
    return fit.oneRowEach ? 1 : style::Height(style::Wrap(text, std::max(fit.inner, 1)));
  };
  // The list's room: the box's rows less the border, the padding, the frame
  // lines and the list's two mark rows. The title is always one row.
  auto room = [&] {
    int64_t fixed =
        2 + (fit.padded ? 2 : 0) + (fit.title ? 1 : 0) + (fit.rule ? 1 : 0) + (fit.marks ? 2 : 0);
    if (frame.filter && fit.filter) fixed += rows(*frame.filter);
    for (size_t i = 0; i < fit.footerLines; ++i) fixed += rows(frame.footer[i]);
    return screen - fixed;
  };
  const int64_t need = static_cast<int64_t>(listLines);
  int64_t window = room();
  // True while fewer than `lines` of the list (or of what it has) fit.
  auto shortOf = [&](int64_t lines) { return window < std::min(need, lines); };
  if (shortOf(kRoomForPadding)) {
    fit.padded = false;
    window = room();
  }
  if (shortOf(2) && fit.footerLines > 1) {
    fit.footerLines = 1;
    window = room();
  }
  if (shortOf(1)) {
    fit.oneRowEach = true;
    window = room();
  }
  // Still no line of the list: the frame gives way piece by piece. The
  // highlighted row is what Enter acts on, so it goes last; before it the
  // title, which says what the keys act on; the filter line, the one echo
  // of what was typed; the footer, whose Enter and Esc hold in every
  // dialog; the mark rows, which only say that more lines exist; and first
  // the rule, which says nothing.
  auto giveUp = [&](auto drop) {
    if (!shortOf(1)) return;
    drop();
    window = room();
  };
  giveUp([&] { fit.rule = false; });
  giveUp([&] { fit.marks = false; });
  giveUp([&] { fit.footerLines = 0; });
  giveUp([&] { fit.filter = false; });
  giveUp([&] { fit.title = false; });
  if (window < 1 && need > 0) fit.list = false;  // the border alone, or a cut of it
  fit.window = static_cast<int>(std::clamp<int64_t>(window, 1, INT_MAX));
  return fit;
}

std::vector<term::ListLine> boxLines(const DialogFit& fit,
                                     const std::vector<term::ListLine>& lines) {
  std::vector<term::ListLine> out;
  out.reserve(lines.size());
  const int wrapAt = std::max(fit.inner, 1);
  for (const term::ListLine& l : lines) {
    const std::string text = style::ExpandTabs(l.text);
    if (fit.oneRowEach) {
      out.push_back({l.row >= 0 ? cutRow(text, fit.inner) : cut(text, fit.inner), l.row});
      continue;
    }
    std::vector<std::string> pieces = style::Lines(style::Wrap(text, wrapAt));
    // A row whose first word does not fit beside its lead-in would leave
    // its marker alone on a line: it is cut instead.
    if (l.row >= 0 && pieces.size() > 1 && onlyLeadIn(pieces[0])) {
      out.push_back({cutRow(text, fit.inner), l.row});
      continue;
    }
    for (std::string& piece : pieces) out.push_back({std::move(piece), l.row});
  }
  return out;
}

namespace {

// The box's fit and the list's lines as it draws them.
std::pair<DialogFit, std::vector<term::ListLine>> layout(int64_t width, int64_t height,
                                                         int maxWidth, const DialogFrame& frame,
                                                         const std::vector<term::ListLine>& lines) {
  std::vector<term::ListLine> drawn = boxLines(fitWidth(width, maxWidth), lines);
  const DialogFit fit = fitBox(width, height, maxWidth, frame, drawn.size());
  if (fit.oneRowEach) drawn = boxLines(fit, lines);
  return {fit, std::move(drawn)};
}

}  // namespace

void followBox(term::List& list, int64_t width, int64_t height, int maxWidth,
               const DialogFrame& frame, const std::vector<term::ListLine>& lines) {
  const auto [fit, drawn] = layout(width, height, maxWidth, frame, lines);
  list.SetHeight(fit.window);
  setMarks(list, fit.inner);
  list.Follow(drawn);
}

std::string drawBox(const term::List& list, int64_t width, int64_t height, int maxWidth,
                    const DialogFrame& frame, const std::vector<term::ListLine>& lines) {
  const auto [fit, drawn] = layout(width, height, maxWidth, frame, lines);
  term::List sized = list;  // drawing keeps nothing
  sized.SetHeight(fit.window);
  setMarks(sized, fit.inner);
  return renderBox(fit, frame, sized.View(drawn));
}

void followScreen(term::List& list, int64_t height, const std::vector<term::ListLine>& lines) {
  list.SetHeight(fitScreen(height, lines.size()).window);
  setMarks(list, INT_MAX);
  list.Follow(lines);
}

std::string drawScreen(const term::List& list, int64_t width, int64_t height,
                       std::string_view title, std::string_view footer,
                       const std::vector<term::ListLine>& lines) {
  const Styles& st = styles();
  const ScreenFit fit = fitScreen(height, lines.size());
  term::List sized = list;
  sized.SetHeight(fit.window);
  setMarks(sized, INT_MAX);
  std::vector<std::string> rows;
  if (fit.title) rows.push_back(st.title.Render(std::string(title)));
  if (fit.rule) {
    const size_t columns = static_cast<size_t>(std::max<int64_t>(width, 1));
    rows.push_back(st.dim.Render(platform::Repeat("─", columns)));
  }
  for (std::string& row : listRows(sized.View(lines), fit.marks)) rows.push_back(std::move(row));
  if (fit.footer) rows.push_back(st.dim.Render(std::string(footer)));
  return platform::JoinStrings(rows, "\n");
}

std::string leadIn(bool highlighted, bool longForm, std::string_view name) {
  const Styles& st = styles();
  std::string out = highlighted ? (longForm ? "  ▸ " : "▸ ") : (longForm ? "    " : "  ");
  out += highlighted ? st.selected.Render(std::string(name)) : st.item.Render(std::string(name));
  return out;
}

}  // namespace nimbo::tui
