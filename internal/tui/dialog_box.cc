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

// The rows a full screen keeps for its title, rule, mark rows and footer.
constexpr int64_t kScreenFrame = 5;

void setMarks(term::List& list, int inner) {
  const Styles& st = styles();
  list.SetMarks(platform::AnsiTruncate(st.dim.Render("  ↑ more"), inner),
                platform::AnsiTruncate(st.dim.Render("  ↓ more"), inner));
}

std::string renderBox(const DialogFit& fit, const DialogFrame& frame, const std::string& list) {
  const Styles& st = styles();
  auto fitted = [&](const std::string& line) {
    return fit.oneRowEach ? platform::AnsiTruncate(line, fit.inner, "…") : line;
  };
  std::string out = fitted(st.dialogTitle.Render(frame.title)) + "\n";
  if (frame.filter) out += fitted(*frame.filter) + "\n";
  out += st.dim.Render(platform::Repeat("─", static_cast<size_t>(fit.inner))) + "\n";
  out += list;
  for (size_t i = 0; i < fit.footerLines; ++i) out += "\n" + fitted(st.dim.Render(frame.footer[i]));
  style::Style box = st.dialog.Width(fit.width);
  if (!fit.padded) box = box.Padding(0, 2);
  return box.Render(out);
}

// True when `line` holds nothing but blanks and the highlight's marker.
bool onlyLeadIn(std::string_view line) {
  const std::string plain = platform::ReplaceAll(platform::StripAnsi(line), "▸", "");
  return platform::TrimSpace(plain).empty();
}

int screenWindow(int64_t height) {
  if (height <= 0) return 0;
  return static_cast<int>(std::max<int64_t>(height - kScreenFrame, 1));
}

}  // namespace

DialogFit fitBox(int64_t width, int64_t height, int maxWidth, const DialogFrame& frame,
                 size_t listLines) {
  DialogFit fit;
  fit.width = clampWidth(width, maxWidth);
  fit.inner = std::max(fit.width - 4, 1);
  fit.footerLines = frame.footer.size();
  if (height <= 0) return fit;  // not sized yet: everything

  const std::string title = styles().dialogTitle.Render(frame.title);
  auto rows = [&](std::string_view text) -> int64_t {
    return fit.oneRowEach ? 1 : style::Height(style::Wrap(text, fit.inner));
  };
  // The list's room: the screen less the chat header above the box, the
  // border, the padding, the frame lines and the list's two mark rows.
  auto room = [&] {
    int64_t fixed = 2 + (fit.padded ? 2 : 0) + rows(title) + 1 + 2;
    if (frame.filter) fixed += rows(*frame.filter);
    for (size_t i = 0; i < fit.footerLines; ++i) fixed += rows(frame.footer[i]);
    return height - 1 - fixed;
  };
  const int64_t need = static_cast<int64_t>(listLines);
  int64_t window = room();
  if (window < need && window < kRoomForPadding) {
    fit.padded = false;
    window = room();
  }
  if (window < need && window < 2 && fit.footerLines > 1) {
    fit.footerLines = 1;
    window = room();
  }
  if (window < need && window < 1) {
    fit.oneRowEach = true;
    window = room();
  }
  fit.window = static_cast<int>(std::clamp<int64_t>(window, 1, INT_MAX));
  return fit;
}

std::vector<term::ListLine> boxLines(const DialogFit& fit, const std::vector<term::ListLine>& lines) {
  std::vector<term::ListLine> out;
  out.reserve(lines.size());
  for (const term::ListLine& l : lines) {
    const std::string text = style::ExpandTabs(l.text);
    if (fit.oneRowEach) {
      out.push_back({platform::AnsiTruncate(text, fit.inner, "…"), l.row});
      continue;
    }
    std::vector<std::string> pieces = style::Lines(style::Wrap(text, fit.inner));
    // A row whose first word does not fit beside its lead-in would leave
    // its marker alone on a line: it is cut instead.
    if (l.row >= 0 && pieces.size() > 1 && onlyLeadIn(pieces[0])) {
      out.push_back({platform::AnsiTruncate(text, fit.inner, "…"), l.row});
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
  DialogFit wrapped;
  wrapped.inner = std::max(clampWidth(width, maxWidth) - 4, 1);
  std::vector<term::ListLine> drawn = boxLines(wrapped, lines);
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
  list.SetHeight(screenWindow(height));
  setMarks(list, INT_MAX);
  list.Follow(lines);
}

std::string drawScreen(const term::List& list, int64_t width, int64_t height,
                       std::string_view title, std::string_view footer,
                       const std::vector<term::ListLine>& lines) {
  const Styles& st = styles();
  term::List sized = list;
  sized.SetHeight(screenWindow(height));
  setMarks(sized, INT_MAX);
  return st.title.Render(std::string(title)) + "\n" +
         st.dim.Render(platform::Repeat("─", static_cast<size_t>(std::max<int64_t>(width, 1)))) +
         "\n" + sized.View(lines) + "\n" + st.dim.Render(std::string(footer));
}

std::string leadIn(bool highlighted, bool longForm, std::string_view name) {
  const Styles& st = styles();
  std::string out = highlighted ? (longForm ? "  ▸ " : "▸ ") : (longForm ? "    " : "  ");
  out += highlighted ? st.selected.Render(std::string(name)) : st.item.Render(std::string(name));
  return out;
}

}  // namespace nimbo::tui
