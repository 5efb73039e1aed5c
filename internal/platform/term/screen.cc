#include "internal/platform/term/screen.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>

#include "internal/platform/ansi.h"
#include "internal/platform/cluster.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"

namespace nimbo::term {

namespace {

using Pen = Screen::Pen;

enum Attr : uint16_t {
  kBold = 1,
  kFaint = 2,
  kItalic = 4,
  kUnderline = 8,
  kBlink = 16,
  kReverse = 32,
  kHidden = 64,
  kStrike = 128,
};
// SGR codes that switch each attribute on, in the bit order above.
constexpr int kAttrOn[] = {1, 2, 3, 4, 5, 7, 8, 9};

// Writing up to this many unchanged cells between two changes is cheaper
// than moving the cursor over them.
constexpr int kMergeGap = 3;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A cell of a row. Its text (a character with its combining marks) is a
// view into the row it was read from, or into the row's spill.
struct Cell {
  std::string_view text = " ";
  Pen pen;
  int width = 1;  // a wide cluster's columns; 0: a column it covers to its right
};

struct RowCells {
  std::vector<Cell> cells;
  // A character whose combining marks do not follow it directly (a colour
  // change between them) is put together here; a deque keeps the views.
  std::deque<std::string> spill;
};

// What of a cell shows: a blank shows its background, and its foreground
// only where reverse video, underline or strike-through draw with it.
Pen Visible(std::string_view text, const Pen& pen) {
  if (text != " ") return pen;
  constexpr uint16_t kShows = kReverse | kUnderline | kStrike;
  Pen p;
  p.bg = pen.bg;
  p.attrs = pen.attrs & kShows;
  if (p.attrs != 0) p.fg = pen.fg;
  return p;
}

bool Same(const Cell& a, const Cell& b) {
  return a.width == b.width && a.text == b.text && Visible(a.text, a.pen) == Visible(b.text, b.pen);
}

bool DefaultBlank(const Cell& c) { return c.text == " " && Visible(c.text, c.pen) == Pen(); }

// Applies the parameters of one SGR sequence (between "ESC [" and "m").
void ApplySgr(std::string_view params, Pen& pen) {
  int p[32];
  size_t n = 0;
  int v = 0;
  for (size_t i = 0; i <= params.size(); ++i) {
    if (i == params.size() || params[i] == ';' || params[i] == ':') {
      if (n < std::size(p)) p[n++] = v;
      v = 0;
    } else if (params[i] >= '0' && params[i] <= '9') {
      v = v * 10 + (params[i] - '0');
      if (v > 1 << 20) v = 1 << 20;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    auto colour = [&](uint32_t& into) {
      if (i + 2 < n && p[i + 1] == 5) {
        into = 1 + static_cast<uint32_t>(p[i + 2] & 0xFF);
        i += 2;
      } else if (i + 4 < n && p[i + 1] == 2) {
        into = Pen::kRgb | static_cast<uint32_t>((p[i + 2] & 0xFF) << 16 | (p[i + 3] & 0xFF) << 8 |
                                                 (p[i + 4] & 0xFF));
        i += 4;
      } else {
        i = n;  // a colour cut short: the rest of the sequence means nothing
      }
    };
    const int c = p[i];
    if (c == 0) {
      pen = Pen();
    } else if (c >= 1 && c <= 9 && c != 6) {
      pen.attrs |= static_cast<uint16_t>(1u << (c <= 5 ? c - 1 : c - 2));
    } else if (c == 22) {
      pen.attrs &= static_cast<uint16_t>(~(kBold | kFaint));
    } else if (c >= 23 && c <= 29 && c != 26) {
      pen.attrs &= static_cast<uint16_t>(~(1u << (c <= 25 ? c - 21 : c - 22)));
    } else if (c >= 30 && c <= 37) {
      pen.fg = 1 + static_cast<uint32_t>(c - 30);
    } else if (c == 38) {
      colour(pen.fg);
    } else if (c == 39) {
      pen.fg = 0;
    } else if (c >= 40 && c <= 47) {
      pen.bg = 1 + static_cast<uint32_t>(c - 40);
    } else if (c == 48) {
      colour(pen.bg);
    } else if (c == 49) {
      pen.bg = 0;
    } else if (c >= 90 && c <= 97) {
      pen.fg = 1 + static_cast<uint32_t>(c - 90 + 8);
    } else if (c >= 100 && c <= 107) {
      pen.bg = 1 + static_cast<uint32_t>(c - 100 + 8);
    }
  }
}

// A cluster without the joiners (U+200D) it ends with. A joiner that no
// character follows joins nothing yet (an emoji sequence typed or streamed
// a code point at a time), and a terminal may hold it over and join it to
// whatever it is given next, after any cursor move: tmux then puts that
// character into the cell written before, so the cell drawn first on the
// row is lost. What the joiner will join is written with it when it comes.
std::string_view WithoutTrailingJoiner(std::string_view cluster) {
  constexpr std::string_view kJoiner = "\xE2\x80\x8D";
  while (cluster.ends_with(kJoiner)) cluster.remove_suffix(kJoiner.size());
  return cluster;
}

// The cells of one clipped row, `width` of them (blanks past its end);
// they view `s`, which must outlive them.
RowCells Cells(std::string_view s, int width) {
  RowCells row;
  std::vector<Cell>& cells = row.cells;
  cells.resize(static_cast<size_t>(width));
  Pen pen;
  int col = 0;
  size_t i = 0;
  // The last character placed, for the combining marks that follow it.
  int last = -1;
  // Past the last column only combining marks may still come.
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b || c == 0xC2) {
      if (size_t n = platform::EscapeLength(s.substr(i)); n > 0) {
        if (c == 0x1b && n >= 3 && s[i + 1] == '[' && s[i + n - 1] == 'm') {
          ApplySgr(s.substr(i + 2, n - 3), pen);
        }
        i += n;
        continue;
      }
    }
    if (c < 0x80 && (i + 1 == s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      if (c >= 0x20 && c != 0x7f) {
        if (col >= width) break;
        Cell& cell = cells[static_cast<size_t>(col)];
        cell.text = s.substr(i, 1);
        cell.pen = pen;
        last = col++;
      }
      ++i;
      continue;
    }
    // One cell holds a whole cluster, as wide as the terminal draws it.
    size_t n = 0;
    const int w = platform::NextCluster(s.substr(i), &n);
    const std::string_view cluster = WithoutTrailingJoiner(s.substr(i, n));
    if (w == 0) {
      // Marks with no base of their own (after a colour change) join the
      // character before them; a lone control goes.
      size_t m = 0;
      if (!cluster.empty() && platform::DecodeRune(cluster, &m) >= 0xA0 && last >= 0) {
        std::string_view& text = cells[static_cast<size_t>(last)].text;
        if (text.data() + text.size() == s.data() + i) {
          text = std::string_view(text.data(), text.size() + cluster.size());
        } else {
          row.spill.push_back(std::string(text) + std::string(cluster));
          text = row.spill.back();
        }
      }
      i += n;
      continue;
    }
    if (col + w > width) break;
    Cell& cell = cells[static_cast<size_t>(col)];
    // An invalid byte is written as the replacement mark a terminal would
    // show, so what the terminal holds is what we think it holds.
    cell.text = n == 1 && c >= 0x80 ? kReplacement : cluster;
    cell.pen = pen;
    cell.width = w;
    for (int k = 1; k < w; ++k) {
      Cell& right = cells[static_cast<size_t>(col) + static_cast<size_t>(k)];
      right.text = {};
      right.pen = pen;
      right.width = 0;
    }
    last = col;
    col += w;
    i += n;
  }
  return row;
}

// Numbers go out often (every cursor move, every colour): no formatting
// library in between.
void AppendNumber(std::string& out, unsigned v) {
  char buf[12];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendColour(std::string& p, uint32_t c, bool background) {
  if (!p.empty()) p += ';';
  const unsigned base = background ? 40 : 30;
  if (c == 0) {
    AppendNumber(p, base + 9);
  } else if ((c & Pen::kRgb) != 0) {
    AppendNumber(p, base + 8);
    p += ";2";
    for (int shift : {16, 8, 0}) {
      p += ';';
      AppendNumber(p, (c >> shift) & 0xFF);
    }
  } else if (c <= 8) {
    AppendNumber(p, base + c - 1);
  } else if (c <= 16) {
    AppendNumber(p, base + 60 + c - 9);
  } else {
    AppendNumber(p, base + 8);
    p += ";5;";
    AppendNumber(p, c - 1);
  }
}

// CSI row ; col H, shortened where the defaults allow.
void AppendCup(std::string& out, int row, int col) {
  out += "\x1b[";
  if (row > 0 || col > 0) AppendNumber(out, static_cast<unsigned>(row + 1));
  if (col > 0) {
    out += ';';
    AppendNumber(out, static_cast<unsigned>(col + 1));
  }
  out += 'H';
}

}  // namespace

namespace {

std::string ClipRow(std::string_view line, int width) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A UTF-8 character takes at least as many bytes as columns, so a row
  // no longer in bytes than the width needs no measuring.
  if (static_cast<int>(line.size()) > width && platform::AnsiWidth(line) > width) {
    return platform::AnsiTruncate(line, std::max(0, width));
  }
  return std::string(line);
}

}  // namespace

std::vector<std::string> ClipFrame(std::string_view frame, int width, int height) {
  std::vector<std::string> rows;
  if (height <= 0) return rows;
  size_t start = 0;
  while (start < frame.size() && static_cast<int>(rows.size()) < height) {
    size_t nl = frame.find('\n', start);
    rows.push_back(ClipRow(
        frame.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start),
        width));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rows;
}

void Screen::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  Invalidate();
}

void Screen::Invalidate() { clear_ = true; }

std::vector<std::string> Screen::Rows() const {
  return std::vector<std::string>(shown_.begin(),
                                  shown_.begin() + static_cast<std::ptrdiff_t>(frame_rows_));
}

void Screen::MoveTo(int row, int col, std::string& out) {
  if (row == row_ && col == col_) return;
  std::string best;
  AppendCup(best, row, col);
  auto consider = [&](std::string s) {
    if (s.size() < best.size()) best = std::move(s);
  };
  if (row == row_ && col_ >= 0 && col > col_ && col_ < width_) {
    std::string forward = "\x1b[";
    if (col - col_ > 1) AppendNumber(forward, static_cast<unsigned>(col - col_));
    consider(forward + 'C');
  }
  // Carriage return and line feed: no scroll region is set between frames,
  // so a line feed above the last row only moves down.
  if (col == 0 && row_ >= 0 && row == row_) consider("\r");
  if (col == 0 && row_ >= 0 && row == row_ + 1) consider("\r\n");
  out += best;
  row_ = row;
  col_ = col;
}

void Screen::SetPen(const Pen& to, std::string& out) {
  if (to == pen_) return;
  if (to == Pen()) {
    out += "\x1b[0m";
    pen_ = to;
    return;
  }
  std::string p;
  Pen from = pen_;
  // Attributes go off one code at a time only in pairs that do not mix
  // (22 ends both bold and faint); starting over is shorter in general.
  if ((from.attrs & ~to.attrs) != 0) {
    p = "0";
    from = Pen();
  }
  for (int bit = 0; bit < 8; ++bit) {
    if ((to.attrs & (1u << bit)) != 0 && (from.attrs & (1u << bit)) == 0) {
      if (!p.empty()) p += ';';
      AppendNumber(p, static_cast<unsigned>(kAttrOn[bit]));
    }
  }
  if (to.fg != from.fg) AppendColour(p, to.fg, false);
  if (to.bg != from.bg) AppendColour(p, to.bg, true);
  out += "\x1b[";
  out += p;
  out += 'm';
  pen_ = to;
}

// Moves a band of rows that the new frame shows shifted, when that saves
// more than the moving costs.
void Screen::Scroll(const std::vector<std::string>& rows, const std::vector<size_t>& nh,
                    std::string& out) {
  constexpr long kCost = 24;  // the region, the cursor moves, the reset
  const int h = height_;
  auto moved = [&](int now, int was) {
    return nh[now] == hashes_[was] && rows[now] == shown_[was];
  };
  struct Best {
    long gain = 0;
    int top = 0, bottom = 0, k = 0;  // k > 0: up
  } best;
  for (int k = 1; k < h; ++k) {
    for (int dir : {1, -1}) {
      // Rows i of the new frame that the terminal shows at i + dir * k.
      int i = dir > 0 ? 0 : k;
      const int end = dir > 0 ? h - k : h;
      while (i < end) {
        if (!moved(i, i + dir * k)) {
          ++i;
          continue;
        }
        const int a = i;
        long gain = 0;
        for (; i < end && moved(i, i + dir * k); ++i) {
          if (rows[i] != shown_[i]) gain += static_cast<long>(rows[i].size()) + 4;
        }
        const int b = i - 1;
        // The rows the move empties; what already stood right there is lost.
        const int from = dir > 0 ? b + 1 : a - k;
        for (int j = from; j < from + k; ++j) {
          if (rows[j] == shown_[j]) gain -= static_cast<long>(rows[j].size()) + 4;
        }
        gain -= kCost + k;
        if (gain > best.gain) best = {gain, dir > 0 ? a : a - k, dir > 0 ? b + k : b, dir * k};
      }
    }
  }
  if (best.k == 0) return;
  // The lines scrolled in take the current background.
  SetPen(Pen(), out);
  const bool whole = best.top == 0 && best.bottom == h - 1;
  if (!whole) {
    out += "\x1b[";
    AppendNumber(out, static_cast<unsigned>(best.top + 1));
    out += ';';
    AppendNumber(out, static_cast<unsigned>(best.bottom + 1));
    out += 'r';
  }
  if (best.k > 0) {
    AppendCup(out, best.bottom, 0);
    out.append(static_cast<size_t>(best.k), '\n');
    for (int i = best.top; i <= best.bottom; ++i) {
      if (i + best.k <= best.bottom) {
        shown_[i] = std::move(shown_[i + best.k]);
        hashes_[i] = hashes_[i + best.k];
      } else {
        shown_[i].clear();
        hashes_[i] = std::hash<std::string>{}(shown_[i]);
      }
    }
  } else {
    const int k = -best.k;
    AppendCup(out, best.top, 0);
    for (int j = 0; j < k; ++j) out += "\x1bM";
    for (int i = best.bottom; i >= best.top; --i) {
      if (i - k >= best.top) {
        shown_[i] = std::move(shown_[i - k]);
        hashes_[i] = hashes_[i - k];
      } else {
        shown_[i].clear();
        hashes_[i] = std::hash<std::string>{}(shown_[i]);
      }
    }
  }
  if (whole) {
    row_ = best.k > 0 ? best.bottom : best.top;
    col_ = 0;
  } else {
    out += "\x1b[r";  // which puts the cursor home
    row_ = col_ = 0;
  }
}

// A row that holds a character the terminal may count otherwise than we do
// (an emoji joined by U+200D, a flag) cannot be diffed cell by cell: past
// that character the terminal's columns are not ours, and a run written at
// "its" column lands elsewhere, leaving old cells behind. Such a row, as it
// was or as it is now, is written whole from its first column after an
// absolute move, with auto-wrap off so that a row the terminal finds wider
// is cut at the edge instead of spilling onto the next one. The row is
// erased before it is written, not after: a terminal that counts the row
// wider stops at the last column, and an erase from there would take the
// cell just written. A disagreement then misplaces at most that row's
// tail. Where the terminal's cursor stands afterwards is not known, so the
// next write moves absolutely.
void Screen::WriteWhole(int row, const std::string& now, std::string& out) {
  const RowCells nowCells = Cells(now, width_);
  const std::vector<Cell>& n = nowCells.cells;
  int tail = width_;
  while (tail > 0 && DefaultBlank(n[static_cast<size_t>(tail - 1)])) --tail;
  row_ = col_ = -1;
  MoveTo(row, 0, out);
  out += "\x1b[?7l";
  SetPen(Pen(), out);  // erasing fills with the current background
  out += "\x1b[2K";
  for (int i = 0; i < tail; ++i) {
    const Cell& c = n[static_cast<size_t>(i)];
    if (c.width == 0) continue;
    if (c.text != " " || Visible(c.text, pen_) != Visible(c.text, c.pen)) SetPen(c.pen, out);
    out += c.text;
  }
  out += "\x1b[?7h";
  row_ = col_ = -1;
}

void Screen::DiffRow(int row, const std::string& was, const std::string& now, bool cleared,
                     std::string& out) {
  if (platform::MayMeasureDifferently(now) || platform::MayMeasureDifferently(was)) {
    WriteWhole(row, now, out);
    return;
  }
  // A row of a frame drawn on a cleared terminal (the first frame, after a
  // resize) is written as it stands when it holds nothing but text and
  // colours: nothing to compare, nothing to parse. (A line scrolled in is
  // diffed: its blank end costs nothing that way.)
  if (cleared && was.empty() && platform::IsSanitizedStyled(now)) {
    MoveTo(row, 0, out);
    SetPen(Pen(), out);
    out += now;
    out += "\x1b[0m";
    pen_ = Pen();
    col_ = -1;  // somewhere along the row, or waiting to wrap at its end
    return;
  }
  const int w = width_;
  const RowCells wasCells = Cells(was, w);
  const RowCells nowCells = Cells(now, w);
  const std::vector<Cell>& o = wasCells.cells;
  const std::vector<Cell>& n = nowCells.cells;
  auto same = [&](int i) { return Same(o[static_cast<size_t>(i)], n[static_cast<size_t>(i)]); };
  auto half = [&](int i) {
    return o[static_cast<size_t>(i)].width == 0 || n[static_cast<size_t>(i)].width == 0;
  };
  int tail = w;
  while (tail > 0 && DefaultBlank(n[static_cast<size_t>(tail - 1)])) --tail;

  struct Run {
    int from, to;
  };
  std::vector<Run> runs;
  for (int i = 0; i < tail;) {
    if (same(i)) {
      ++i;
      continue;
    }
    const int s = i;
    int e = i + 1;
    while (e < tail && !same(e)) ++e;
    // Never write half of a wide character, in what stands or what comes.
    // (A right half cannot start a change: it changes with its left half.)
    while (e < w && half(e)) ++e;
    if (!runs.empty() && s - runs.back().to <= kMergeGap) {
      runs.back().to = std::max(runs.back().to, e);
    } else {
      runs.push_back({s, e});
    }
    i = e;
  }
  for (const Run& r : runs) {
    MoveTo(row, r.from, out);
    for (int i = r.from; i < r.to; ++i) {
      const Cell& c = n[static_cast<size_t>(i)];
      if (c.width == 0) continue;
      // A blank needs the pen only for what of it shows.
      if (c.text != " " || Visible(c.text, pen_) != Visible(c.text, c.pen)) SetPen(c.pen, out);
      out += c.text;
      col_ += c.width;
    }
  }
  const int erase = std::max(tail, runs.empty() ? 0 : runs.back().to);
  for (int i = erase; i < w; ++i) {
    if (same(i)) continue;
    MoveTo(row, erase, out);
    // Erasing fills with the current background.
    if (Visible(" ", pen_) != Pen()) SetPen(Pen(), out);
    out += "\x1b[K";
    break;
  }
}

std::string Screen::Render(std::string_view frame, std::optional<CursorPos> cursor) {
  std::string out;
  const bool cleared = clear_;
  if (clear_) {
    // The terminal's content is unknown (start, resize): clear it first.
    out += "\x1b[0m\x1b[2J";
    pen_ = Pen();
    shown_.assign(static_cast<size_t>(std::max(0, height_)), std::string());
    hashes_.assign(shown_.size(), std::hash<std::string>{}(std::string()));
    row_ = col_ = -1;
    clear_ = false;
  }
  // The frame's rows, clipped; a row that stands on the terminal as it is
  // needs no measuring, hashing or copying.
  const size_t h = shown_.size();
  std::vector<std::string> rows(h);
  std::vector<size_t> nh(h);
  std::vector<char> same(h, 0);
  size_t n = 0, changed = 0;
  for (size_t start = 0; start < frame.size() && n < h; ++n) {
    size_t nl = frame.find('\n', start);
    std::string_view line = frame.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? frame.size() : nl + 1;
    if (line == shown_[n]) {
      same[n] = 1;
      nh[n] = hashes_[n];
      continue;
    }
    rows[n] = ClipRow(line, width_);
    nh[n] = std::hash<std::string>{}(rows[n]);
    if (rows[n] != shown_[n]) ++changed;
  }
  frame_rows_ = n;
  for (size_t r = n; r < h; ++r) {
    nh[r] = std::hash<std::string>{}(rows[r]);
    if (!shown_[r].empty()) ++changed;
  }
  // Moving rows pays only when several changed.
  if (!cleared && changed >= 2) {
    for (size_t r = 0; r < h; ++r) {
      if (same[r]) rows[r] = shown_[r];
      same[r] = 0;
    }
    Scroll(rows, nh, out);
  }
  for (size_t r = 0; r < h; ++r) {
    if (same[r] || (nh[r] == hashes_[r] && rows[r] == shown_[r])) continue;
    DiffRow(static_cast<int>(r), shown_[r], rows[r], cleared, out);
    shown_[r] = std::move(rows[r]);
    hashes_[r] = nh[r];
  }
  const bool show = cursor && cursor->row >= 0 && cursor->row < static_cast<int>(frame_rows_) &&
                    cursor->col >= 0 && width_ > 0;
  if (show) {
    MoveTo(cursor->row, std::min(cursor->col, width_ - 1), out);
    if (!cursor_shown_) out += "\x1b[?25h";
  } else if (cursor_shown_) {
    out.insert(0, "\x1b[?25l");
  }
  cursor_shown_ = show;
  if (out.empty()) return out;
  return "\x1b[?2026h" + out + "\x1b[?2026l";
}

}  // namespace nimbo::term
