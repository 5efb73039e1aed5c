/*
 * Styles terminal text with ANSI SGR escapes and lays out blocks of it. A Style is an immutable
 * value whose setters return modified copies. Render expands tabs, wraps text to the style's width
 * through LineWrapper, and builds the row decorations (Sides) once. It then stacks padding, text
 * rows, border and margin rows. Throughout, text is walked in Units (whole escapes or grapheme
 * clusters), and the SGR state is tracked so a row cut mid-style closes with a reset and the next
 * row reopens it. Colour output follows one process-wide profile, detected lazily from the
 * environment unless SetProfile overrides it; the join and place helpers work on newline-separated
 * blocks measured with AnsiWidth.
 */
#include "internal/platform/style/style.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "internal/platform/ansi.h"
#include "internal/platform/cluster.h"
#include "internal/platform/strings.h"

namespace nimbo::style {
namespace {

// Appended after any styled piece, so that attributes never reach the text that follows it.
constexpr std::string_view kReset = "\x1b[0m";

// -1 means detection has not run yet; any other value is a Profile cast to int, shared by
// CurrentProfile and SetProfile.
std::atomic<int> profile{-1};

// One unit of styled text: an escape sequence or one character as the
// reader sees it (a grapheme cluster), so a wrap never splits a flag or a
// letter from its accent.
struct Unit {
  // Bytes the unit spans; never zero, because every branch of NextUnit returns at least 1, so
  // loops over units always advance.
  size_t len;
  // Terminal columns: 0 for escapes and ASCII control bytes.
  int width;
  bool escape;
};

// Precondition: i < s.size(). Escapes are tried first. A 0xC2 byte is also offered to
// EscapeLength, and when it returns 0 the byte falls through to cluster handling.
Unit NextUnit(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == 0x1b || c == 0xC2) {
    if (size_t n = platform::EscapeLength(s.substr(i)); n > 0) return {n, 0, true};
  }
  if (c < 0x80 && (i + 1 == s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
    return {1, (c >= 0x20 && c != 0x7F) ? 1 : 0, false};
  }
  size_t n = 0;
  const int w = platform::NextCluster(s.substr(i), &n);
  return {std::max<size_t>(n, 1), w, false};
}

bool IsSgr(std::string_view seq) {
  // Matches CSI sequences ending in 'm'; "\x1b[m" (3 bytes) counts.
  return seq.size() >= 3 && seq[0] == '\x1b' && seq[1] == '[' && seq.back() == 'm';
}

// Whether an SGR sequence starts by clearing every attribute.
bool IsReset(std::string_view seq) {
  // The parameters between "\x1b[" and "m"; callers check IsSgr first. "\x1b[0;1m" gives "0;1",
  // which counts as a reset.
  std::string_view params = seq.substr(2, seq.size() - 3);
  return params.empty() || params == "0" || params.starts_with("0;") || params == "00";
}

// Follows the SGR state through a sequence: `active` holds what has been
// switched on since the last reset.
void Track(std::string& active, std::string_view seq) {
  // Non-SGR escapes (cursor moves and so on) leave the state alone.
  if (!IsSgr(seq)) return;
  if (IsReset(seq)) {
    active.clear();
    std::string_view params = seq.substr(2, seq.size() - 3);
    if (params.size() > 2) active = seq;  // "0;1" resets, then sets bold
    return;
  }
  // Sequences are appended in order, so replaying `active` reproduces the same attributes on a
  // fresh row.
  active += seq;
}

// Zero or negative counts give "", so callers can pass raw differences of widths.
std::string Blanks(int n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : ""; }

// Wraps one line (no "\n") into `out`.
void WrapLine(std::string_view s, int width, std::string& active, std::vector<std::string>& out) {
  // The wrapper starts with the state left open by the previous input line, and `active` is handed
  // on to the next one.
  LineWrapper w(width, active);
  w.Feed(s);
  active = w.Active();
  for (std::string& row : std::move(w).Finish()) out.push_back(std::move(row));
}

// `line` with `prefix` restored after every reset inside it.
std::string Reapply(std::string_view line, std::string_view prefix) {
  // A reset inside the user's text would also clear the style's own attributes. For prefix
  // "\x1b[1m", "a\x1b[0mb" becomes "a\x1b[0m\x1b[1mb", so "b" stays bold.
  if (prefix.empty()) return std::string(line);
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    Unit u = NextUnit(line, i);
    std::string_view piece = line.substr(i, u.len);
    out += piece;
    if (u.escape && IsSgr(piece) && IsReset(piece)) out += prefix;
    i += u.len;
  }
  return out;
}

// The part of `s` after its first `cols` columns, opened with the SGR state
// active at that point. A wide character cut in two leaves a blank.
std::string SkipColumns(std::string_view s, int cols) {
  // The loop stops as soon as `cols` is reached, so escapes before the cut are replayed through
  // `active`. For "日x" with cols 1, 日 makes used 2, leaving one blank and giving " x".
  std::string active;
  int used = 0;
  size_t i = 0;
  std::string lead;
  while (i < s.size() && used < cols) {
    Unit u = NextUnit(s, i);
    std::string_view piece = s.substr(i, u.len);
    i += u.len;
    if (u.escape) {
      Track(active, piece);
      continue;
    }
    used += u.width;
  }
  if (used > cols) lead = Blanks(used - cols);
  // Escapes right at the cut belong to what follows.
  return active + lead + std::string(s.substr(i));
}

struct Rgb {
  int r, g, b;
};
// An RGB value for each of the 16 basic indexes, used by Ansi256ToRgb and NearestAnsi16.
constexpr std::array<Rgb, 16> kBasic = {{{0, 0, 0},
                                         {205, 0, 0},
                                         {0, 205, 0},
                                         {205, 205, 0},
                                         {0, 0, 238},
                                         {205, 0, 205},
                                         {0, 205, 205},
                                         {229, 229, 229},
                                         {127, 127, 127},
                                         {255, 0, 0},
                                         {0, 255, 0},
                                         {255, 255, 0},
                                         {92, 92, 255},
                                         {255, 0, 255},
                                         {0, 255, 255},
                                         {255, 255, 255}}};
// The per-channel levels of the 6×6×6 cube at indexes 16–231.
constexpr int kCube[6] = {0, 95, 135, 175, 215, 255};

// The weighted squared distance, used only for comparison, so no square root is needed. The
// largest value, 255²×9, fits an int.
int Dist(int r1, int g1, int b1, int r2, int g2, int b2) {
  int dr = r1 - r2, dg = g1 - g2, db = b1 - b2;
  return dr * dr * 3 + dg * dg * 4 + db * db * 2;
}

// Precondition: 0 <= n <= 255. For n=196: 196-16=180, and the channels are 180/36=5, (180/6)%6=0
// and 180%6=0, giving (255,0,0). Indexes 232–255 are the gray ramp 8, 18, …, 238.
Rgb Ansi256ToRgb(int n) {
  if (n < 16) return kBasic[static_cast<size_t>(n)];
  if (n >= 232) {
    int v = 8 + 10 * (n - 232);
    return {v, v, v};
  }
  n -= 16;
  return {kCube[n / 36], kCube[(n / 6) % 6], kCube[n % 6]};
}

// Only the parameter is returned, with no ESC or 'm'. Indexes 0–7 map to 30–37/40–47 and 8–15 to
// 90–97/100–107, so n=9 in the foreground gives "91".
std::string Basic(int n, bool background) {
  int base = n < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
  return std::to_string(base + n % 8);
}

}  // namespace

// The width is at least 1, so the break loop in Feed always terminates. The first row starts with
// the carried state so its attributes reopen.
LineWrapper::LineWrapper(int width, std::string active)
    : width_(std::max(width, 1)), active_(std::move(active)), buf_(active_) {}

// The reset is added only when attributes are open at the break, so plain rows stay free of
// escapes.
void LineWrapper::Emit(std::string row, const std::string& state) {
  if (!state.empty()) row += kReset;
  rows_.push_back(std::move(row));
}

// Each escape goes into the row and the state at zero width. A space that no longer fits ends the
// row and is dropped. Any other unit that would overflow a non-empty row breaks at the last blank,
// or hard-breaks when there is none. At width 5, "ab cdef" gives "ab" and "cdef".
void LineWrapper::Feed(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Unit u = NextUnit(s, i);
    std::string_view piece = s.substr(i, u.len);
    i += u.len;
    if (u.escape) {
      buf_ += piece;
      Track(active_, piece);
      continue;
    }
    if (piece == " ") {
      if (used_ + 1 > width_) {
        Emit(std::move(buf_), active_);
        buf_ = active_;
        used_ = 0;
        blank_ = std::string::npos;
        continue;
      }
      // This records where to break and which state to reopen there, since escapes after the blank
      // change active_ but belong to the next row.
      blank_ = buf_.size();
      active_at_blank_ = active_;
      buf_ += piece;
      ++used_;
      continue;
    }
    // used_ > 0 lets a unit wider than the whole width sit alone on an empty row instead of
    // looping forever.
    while (used_ > 0 && used_ + u.width > width_) {
      if (blank_ != std::string::npos) {
        // The blank itself is dropped, and the text after it moves to the new row behind the state
        // active at the blank.
        std::string rest = buf_.substr(blank_ + 1);
        buf_.resize(blank_);
        Emit(std::move(buf_), active_at_blank_);
        buf_ = active_at_blank_ + rest;
        used_ = platform::AnsiWidth(rest);
        blank_ = std::string::npos;
      } else {
        Emit(std::move(buf_), active_);
        buf_ = active_;
        used_ = 0;
      }
    }
    buf_ += piece;
    used_ += u.width;
  }
}

// Hands over finished rows and leaves the list empty, so a caller can drain rows while feeding
// continues; the row in progress stays in buf_.
std::vector<std::string> LineWrapper::TakeRows() { return std::exchange(rows_, {}); }

// The open row is added as it is, with no closing reset; Wrap adds one only between input lines.
// Feeding nothing still yields one row holding the start state.
std::vector<std::string> LineWrapper::Finish() && {
  rows_.push_back(std::move(buf_));
  return std::move(rows_);
}

// The checks run in order: a non-empty NO_COLOR wins; then TERM=dumb or a stdout that is not a
// terminal disables colour; then COLORTERM; then a TERM containing "256color"; and 16 colours
// otherwise.
Profile DetectProfile() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return Profile::kNone;
  std::string_view term = std::getenv("TERM") != nullptr ? std::getenv("TERM") : "";
  if (term == "dumb" || !::isatty(STDOUT_FILENO)) return Profile::kNone;
  std::string_view ct = std::getenv("COLORTERM") != nullptr ? std::getenv("COLORTERM") : "";
  if (ct == "truecolor" || ct == "24bit") return Profile::kTrueColor;
  if (term.find("256color") != std::string_view::npos) return Profile::kAnsi256;
  return Profile::kAnsi16;
}

// Two threads may both run detection, but compare_exchange stores only over -1. The reload returns
// whichever value won, including a concurrent SetProfile.
Profile CurrentProfile() {
  int p = profile.load(std::memory_order_relaxed);
  if (p < 0) {
    int detected = static_cast<int>(DetectProfile());
    // A concurrent SetProfile wins over detection.
    profile.compare_exchange_strong(p, detected);
    p = profile.load(std::memory_order_relaxed);
  }
  return static_cast<Profile>(p);
}

// Prefix and MakeSides read the profile at render time, so this also affects Style values built
// earlier.
void SetProfile(Profile p) { profile.store(static_cast<int>(p)); }

// Accepts "#rrggbb", "#rgb" (each digit times 17: "#f80" is 255,136,0) or a decimal index 0–255.
// Anything else returns early and leaves the colour as it was initialised.
Color::Color(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.starts_with('#') && (text.size() == 7 || text.size() == 4)) {
    int v[6];
    for (size_t i = 1; i < text.size(); ++i) {
      v[i - 1] = hex(text[i]);
      if (v[i - 1] < 0) return;
    }
    kind_ = Kind::kRgb;
    if (text.size() == 7) {
      r_ = v[0] * 16 + v[1], g_ = v[2] * 16 + v[3], b_ = v[4] * 16 + v[5];
    } else {
      r_ = v[0] * 17, g_ = v[1] * 17, b_ = v[2] * 17;
    }
    return;
  }
  int n = 0;
  // from_chars takes no leading '+' or blanks, and the end check rejects trailing text such as
  // "12px".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && n >= 0 &&
      n <= 255) {
    kind_ = Kind::kAnsi;
    ansi_ = n;
  }
}

// Returns parameters only, so the file's Sgr helper can join several. Basic indexes pass through
// in every coloured profile; indexes 16–255 go through RGB to the nearest basic colour under
// kAnsi16. "#ff0000" under kAnsi256 gives "38;5;196".
std::string Color::Sgr(bool background, Profile p) const {
  if (kind_ == Kind::kNone || p == Profile::kNone) return "";
  const char* lead = background ? "48" : "38";
  if (kind_ == Kind::kAnsi) {
    if (ansi_ < 16) return Basic(ansi_, background);
    if (p == Profile::kAnsi16) {
      Rgb c = Ansi256ToRgb(ansi_);
      return Basic(NearestAnsi16(c.r, c.g, c.b), background);
    }
    return std::string(lead) + ";5;" + std::to_string(ansi_);
  }
  switch (p) {
    case Profile::kTrueColor:
      return std::string(lead) + ";2;" + std::to_string(r_) + ";" + std::to_string(g_) + ";" +
             std::to_string(b_);
    case Profile::kAnsi256:
      return std::string(lead) + ";5;" + std::to_string(NearestAnsi256(r_, g_, b_));
    default:
      return Basic(NearestAnsi16(r_, g_, b_), background);
  }
}

// Each channel snaps to its nearest cube level, and the result is compared with the nearest step
// of the gray ramp. For (255,0,0): the cube gives 196 at distance 0, and the gray average 85 gives
// step 8 (value 88), which is farther away. A tie goes to the cube.
int NearestAnsi256(int r, int g, int b) {
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kCube[i] - v) < std::abs(kCube[best] - v)) best = i;
    }
    return best;
  };
  int ri = level(r), gi = level(g), bi = level(b);
  int cube = 16 + 36 * ri + 6 * gi + bi;
  int cube_d = Dist(r, g, b, kCube[ri], kCube[gi], kCube[bi]);
  int avg = (r + g + b) / 3;
  int gi2 = std::clamp((avg - 8 + 5) / 10, 0, 23);
  int gv = 8 + 10 * gi2;
  int gray_d = Dist(r, g, b, gv, gv, gv);
  return gray_d < cube_d ? 232 + gi2 : cube;
}

// The strict < keeps the lowest index on ties.
int NearestAnsi16(int r, int g, int b) {
  int best = 0;
  int best_d = -1;
  for (int i = 0; i < 16; ++i) {
    const Rgb& c = kBasic[static_cast<size_t>(i)];
    int d = Dist(r, g, b, c.r, c.g, c.b);
    if (best_d < 0 || d < best_d) best = i, best_d = d;
  }
  return best;
}

Border RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
Border NormalBorder() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }
Border ThickBorder() { return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛"}; }
Border DoubleBorder() { return {"═", "═", "║", "║", "╔", "╗", "╚", "╝"}; }
// Keeps the frame's columns and rows but draws only blanks.
Border HiddenBorder() { return {" ", " ", " ", " ", " ", " ", " ", " "}; }

// Setters copy the Style and change one field, so a Style is never modified in place; the int
// setters below clamp negatives to 0.
#define NIMBO_STYLE_SET(Name, field) \
  Style Style::Name(bool on) const { \
    Style s = *this;                 \
    s.field = on;                    \
    return s;                        \
  }
NIMBO_STYLE_SET(Bold, bold_)
NIMBO_STYLE_SET(Italic, italic_)
NIMBO_STYLE_SET(Underline, underline_)
NIMBO_STYLE_SET(Faint, faint_)
NIMBO_STYLE_SET(Strikethrough, strike_)
NIMBO_STYLE_SET(Reverse, reverse_)
#undef NIMBO_STYLE_SET

#define NIMBO_STYLE_INT(Name, field) \
  Style Style::Name(int n) const {   \
    Style s = *this;                 \
    s.field = std::max(n, 0);        \
    return s;                        \
  }
NIMBO_STYLE_INT(Width, width_)
NIMBO_STYLE_INT(Height, height_)
NIMBO_STYLE_INT(PaddingTop, pad_[0])
NIMBO_STYLE_INT(PaddingRight, pad_[1])
NIMBO_STYLE_INT(PaddingBottom, pad_[2])
NIMBO_STYLE_INT(PaddingLeft, pad_[3])
NIMBO_STYLE_INT(MarginTop, margin_[0])
NIMBO_STYLE_INT(MarginRight, margin_[1])
NIMBO_STYLE_INT(MarginBottom, margin_[2])
NIMBO_STYLE_INT(MarginLeft, margin_[3])
#undef NIMBO_STYLE_INT

Style Style::Foreground(Color c) const {
  Style s = *this;
  s.fg_ = c;
  return s;
}
Style Style::Background(Color c) const {
  Style s = *this;
  s.bg_ = c;
  return s;
}
Style Style::BorderForeground(Color c) const {
  Style s = *this;
  s.border_fg_ = c;
  return s;
}
Style Style::BorderBackground(Color c) const {
  Style s = *this;
  s.border_bg_ = c;
  return s;
}
Style Style::AlignHorizontal(Align a) const {
  Style s = *this;
  s.align_ = a;
  return s;
}
// As in CSS: one value sets every side, and two set vertical then horizontal.
Style Style::Padding(int all) const { return Padding(all, all, all, all); }
Style Style::Padding(int v, int h) const { return Padding(v, h, v, h); }
Style Style::Padding(int top, int right, int bottom, int left) const {
  return PaddingTop(top).PaddingRight(right).PaddingBottom(bottom).PaddingLeft(left);
}
Style Style::Margin(int all) const { return Margin(all, all, all, all); }
Style Style::Margin(int v, int h) const { return Margin(v, h, v, h); }
Style Style::Margin(int top, int right, int bottom, int left) const {
  return MarginTop(top).MarginRight(right).MarginBottom(bottom).MarginLeft(left);
}
Style Style::BorderStyle(Border b, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  // With no side chosen, has_border_ is false and the border parts are ignored by every measure.
  s.has_border_ = top || right || bottom || left;
  s.border_ = std::move(b);
  s.sides_[0] = top, s.sides_[1] = right, s.sides_[2] = bottom, s.sides_[3] = left;
  return s;
}

namespace {

// Empty parameters are skipped, so attributes that are off and unset colours vanish. When all are
// empty the result is "" rather than "\x1b[m", which would be a reset.
std::string Sgr(const std::vector<std::string>& params) {
  std::string out;
  for (auto& p : params) {
    if (p.empty()) continue;
    out += out.empty() ? "\x1b[" : ";";
    out += p;
  }
  if (!out.empty()) out += "m";
  return out;
}

// Columns an edge takes: its own width, or that of the side's other parts.
int EdgeWidth(const std::string& a, const std::string& b, const std::string& c) {
  // A side takes the widest of its edge and corners, and never less than 1 column, even with empty
  // parts.
  return std::max({platform::AnsiWidth(a), platform::AnsiWidth(b), platform::AnsiWidth(c), 1});
}

// `edge` repeated to exactly `width` columns; blanks when `edge` is empty.
std::string Fill(const std::string& edge, int width) {
  // Whole copies are placed while they fit, and the rest is blanks: an edge 2 columns wide filling
  // 5 gives two copies and one blank.
  int w = platform::AnsiWidth(edge);
  if (w <= 0) return Blanks(width);
  std::string out;
  int used = 0;
  while (used + w <= width) out += edge, used += w;
  return out + Blanks(width - used);
}

// `piece` (exactly `width` columns wide or less) padded to `width`.
std::string Cell(const std::string& piece, int width) {
  // A piece wider than `width` gets no blanks and is not cut.
  return piece + Blanks(width - platform::AnsiWidth(piece));
}

// A border part in the border's colours.
std::string Paint(const std::string& sgr, const std::string& s) {
  return sgr.empty() || s.empty() ? s : sgr + s + std::string(kReset);
}

}  // namespace

// Attributes come out in a fixed order in one sequence; a style with nothing set gives "", and
// TextRow then emits the line untouched.
std::string Style::Prefix() const {
  Profile p = CurrentProfile();
  if (p == Profile::kNone) return "";
  return Sgr({bold_ ? "1" : "", faint_ ? "2" : "", italic_ ? "3" : "", underline_ ? "4" : "",
              reverse_ ? "7" : "", strike_ ? "9" : "", fg_.Sgr(false, p), bg_.Sgr(true, p)});
}

int Style::HorizontalFrame() const {
  // Margins and border columns are added here, but not in TextWidth, which subtracts only padding
  // from width_.
  int w = pad_[1] + pad_[3] + margin_[1] + margin_[3];
  if (has_border_) {
    const Border& b = border_;
    if (sides_[3]) w += EdgeWidth(b.left, b.top_left, b.bottom_left);
    if (sides_[1]) w += EdgeWidth(b.right, b.top_right, b.bottom_right);
  }
  return w;
}

// width_ counts text plus horizontal padding, and 0 means no fixed width. Width 10 with padding 2
// and 2 gives 6; width 3 gives 1, never less.
int Style::TextWidth() const { return width_ > 0 ? std::max(width_ - pad_[1] - pad_[3], 1) : 0; }

int Style::VerticalFrame() const {
  // Each border side chosen adds exactly one row.
  return pad_[0] + pad_[2] + margin_[0] + margin_[2] + (has_border_ && sides_[0] ? 1 : 0) +
         (has_border_ && sides_[2] ? 1 : 0);
}

// What Render puts around each text row: the text's own SGR, the fill of
// blanks, and the border and margin at either end.
struct Style::Sides {
  // `left` holds the left margin and border, `right` the right border and margin, and `bp` the
  // border's own SGR.
  std::string prefix, fill, left, right, bp;
  int inner = 0;
  int lw = 0, rw = 0;  // border columns
};

// Built once per Render or RowPainter, so each row only concatenates.
Style::Sides Style::MakeSides(int inner) const {
  Profile p = CurrentProfile();
  Sides s;
  s.inner = inner;
  s.prefix = Prefix();
  // Blanks of padding and alignment take the background only: an
  // underline or strike must not run through them.
  s.fill = p == Profile::kNone ? "" : Sgr({reverse_ ? "7" : "", bg_.Sgr(true, p)});
  s.left = Blanks(margin_[3]);
  std::string right;
  if (has_border_) {
    const Border& b = border_;
    s.bp = p == Profile::kNone ? "" : Sgr({border_fg_.Sgr(false, p), border_bg_.Sgr(true, p)});
    s.lw = sides_[3] ? EdgeWidth(b.left, b.top_left, b.bottom_left) : 0;
    s.rw = sides_[1] ? EdgeWidth(b.right, b.top_right, b.bottom_right) : 0;
    s.left += Paint(s.bp, Cell(Fill(b.left, s.lw), s.lw));
    right = Paint(s.bp, Cell(Fill(b.right, s.rw), s.rw));
  }
  s.right = right + Blanks(margin_[1]);
  return s;
}

std::string Style::TextRow(const Sides& s, std::string_view l) const {
  auto blanks = [&](int n) {
    if (n <= 0) return std::string();
    return s.fill.empty() ? Blanks(n) : s.fill + Blanks(n) + std::string(kReset);
  };
  int gap = std::max(s.inner - platform::AnsiWidth(l), 0);
  int left = align_ == Align::kLeft ? 0 : align_ == Align::kRight ? gap : gap / 2;
  std::string body =
      s.prefix.empty() ? std::string(l) : s.prefix + Reapply(l, s.prefix) + std::string(kReset);
  return s.left + blanks(pad_[3] + left) + body + blanks(gap - left + pad_[1]) + s.right;
}

// The sides are computed for TextWidth, so with no width set inner is 0 and rows are not padded to
// a common width. The shared pointer to const lets copies share one Sides.
RowPainter::RowPainter(const Style& style)
    : style_(style),
      sides_(std::make_shared<const Style::Sides>(style.MakeSides(style.TextWidth()))) {}

std::string RowPainter::operator()(std::string_view line) const {
  return style_.TextRow(*sides_, line);
}

// Without a width, inner is the widest line. height_ counts the top padding and text rows plus the
// bottom padding, but not the border or margins: height 5 with padding 1 and 1 and one line adds 2
// blank rows before the bottom padding.
std::string Style::Render(std::string_view text) const {
  std::string expanded = ExpandTabs(text);
  int inner = 0;
  std::vector<std::string> lines;
  if (width_ > 0) {
    inner = TextWidth();
    lines = Lines(Wrap(expanded, inner));
  } else {
    lines = Lines(expanded);
    for (const auto& l : lines) inner = std::max(inner, platform::AnsiWidth(l));
  }
  const Sides s = MakeSides(inner);
  const int full = inner + pad_[1] + pad_[3];
  const std::string blankRow = s.left +
                               (full <= 0        ? std::string()
                                : s.fill.empty() ? Blanks(full)
                                                 : s.fill + Blanks(full) + std::string(kReset)) +
                               s.right;

  std::vector<std::string> rows;
  rows.reserve(static_cast<size_t>(std::max(pad_[0], 0)) + lines.size());
  for (int i = 0; i < pad_[0]; ++i) rows.push_back(blankRow);
  for (const auto& l : lines) rows.push_back(TextRow(s, l));
  int min_rows = height_ - pad_[2];
  while (static_cast<int>(rows.size()) < min_rows) rows.push_back(blankRow);
  for (int i = 0; i < pad_[2]; ++i) rows.push_back(blankRow);

  if (has_border_) {
    const Border& b = border_;
    auto edge_row = [&](const std::string& cl, const std::string& edge, const std::string& cr) {
      return Blanks(margin_[3]) +
             Paint(s.bp,
                   Cell(Fill(cl, s.lw), s.lw) + Fill(edge, full) + Cell(Fill(cr, s.rw), s.rw)) +
             Blanks(margin_[1]);
    };
    if (sides_[0]) rows.insert(rows.begin(), edge_row(b.top_left, b.top, b.top_right));
    if (sides_[2]) rows.push_back(edge_row(b.bottom_left, b.bottom, b.bottom_right));
  }

  // The margin rows take the width of the first row, border included, and carry no background.
  int total = rows.empty() ? 0 : platform::AnsiWidth(rows.front());
  for (int i = 0; i < margin_[0]; ++i) rows.insert(rows.begin(), Blanks(total));
  for (int i = 0; i < margin_[2]; ++i) rows.push_back(Blanks(total));

  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

// The widest line of the block; an empty block gives 0.
int Width(std::string_view block) {
  int w = 0;
  size_t start = 0;
  while (true) {
    size_t nl = block.find('\n', start);
    w = std::max(w, platform::AnsiWidth(block.substr(start, nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return w;
}

int Height(std::string_view block) {
  // Always one more than the number of newlines, so "" is 1 row and a trailing newline adds an
  // empty row, matching Lines.
  return 1 + static_cast<int>(std::count(block.begin(), block.end(), '\n'));
}

// Always returns at least one element: "a\n" gives {"a", ""}.
std::vector<std::string> Lines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.emplace_back(s.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Columns are counted in display width, with escapes at 0, so stops stay aligned after wide
// characters. With tab width 4, "日\tx" gets 2 blanks. Each newline resets the column, and a tab
// width of zero or less is treated as 1.
std::string ExpandTabs(std::string_view s, int tab_width) {
  if (s.find('\t') == std::string_view::npos) return std::string(s);
  if (tab_width <= 0) tab_width = 1;
  std::string out;
  out.reserve(s.size() + 16);
  int col = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\t') {
      int n = tab_width - col % tab_width;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      ++i;
      continue;
    }
    if (s[i] == '\n') {
      out += '\n';
      col = 0;
      ++i;
      continue;
    }
    Unit u = NextUnit(s, i);
    out.append(s.substr(i, u.len));
    col += u.width;
    i += u.len;
  }
  return out;
}

// The SGR state carries from one input line to the next, so a colour opened on one line is
// reopened at the start of the next line's rows.
std::string Wrap(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::vector<std::string> out;
  std::string active;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl - start);
    WrapLine(line, width, active, out);
    if (nl == std::string_view::npos) break;
    // Colour that stays on across a line break in the input is carried by
    // the terminal anyway; close it so every line stands alone.
    if (!active.empty()) out.back() += kReset;
    start = nl + 1;
  }
  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '\n';
    result += out[i];
  }
  return result;
}

// Blocks are top-aligned, and each is padded to its own widest line. A block with fewer lines gets
// blank cells below. Only the last block's real lines are left unpadded.
std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(Lines(b));
    widths.push_back(Width(b));
    height = std::max(height, split.back().size());
  }
  std::string out;
  for (size_t row = 0; row < height; ++row) {
    if (row > 0) out += '\n';
    for (size_t k = 0; k < split.size(); ++k) {
      const std::string& line = row < split[k].size() ? split[k][row] : std::string();
      // The last block needs no filling on the right.
      out += k + 1 == split.size() && row < split[k].size() ? line : Cell(line, widths[k]);
    }
  }
  return out;
}

// Every line is padded to the widest block by alignment, with the odd column going right when
// centred.
std::string JoinVertical(const std::vector<std::string>& blocks, Align a) {
  int width = 0;
  for (const auto& b : blocks) width = std::max(width, Width(b));
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    for (const auto& line : Lines(b)) {
      if (!first) out += '\n';
      first = false;
      int gap = width - platform::AnsiWidth(line);
      int left = a == Align::kLeft ? 0 : a == Align::kRight ? gap : gap / 2;
      out += Blanks(left) + line + Blanks(gap - left);
    }
  }
  return out;
}

// The area is at least as large as the block, so nothing is cropped. Each line is first padded to
// the block's width, so alignment moves the block as a unit.
std::string Place(int width, int height, Align h, VAlign v, std::string_view block) {
  auto lines = Lines(block);
  int bw = Width(block);
  int bh = static_cast<int>(lines.size());
  int area_w = std::max(width, bw);
  int hgap = area_w - bw;
  int left = h == Align::kLeft ? 0 : h == Align::kRight ? hgap : hgap / 2;
  int vgap = std::max(height - bh, 0);
  int top = v == VAlign::kTop ? 0 : v == VAlign::kBottom ? vgap : vgap / 2;
  std::vector<std::string> rows;
  rows.reserve(static_cast<size_t>(top) + lines.size());
  for (int i = 0; i < top; ++i) rows.push_back(Blanks(area_w));
  for (const auto& l : lines) rows.push_back(Blanks(left) + Cell(l, bw) + Blanks(hgap - left));
  for (int i = 0; i < vgap - top; ++i) rows.push_back(Blanks(area_w));
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

// x is clamped to 0, but y may be negative, in which case rows above the background are skipped;
// `long` keeps y+i from overflowing. The right part starts with the SGR state active at the end of
// the overlay.
std::string PlaceOver(std::string_view background, std::string_view block, int x, int y) {
  auto rows = Lines(background);
  auto over = Lines(block);
  int bw = Width(block);
  x = std::max(x, 0);
  for (size_t i = 0; i < over.size(); ++i) {
    long at = static_cast<long>(y) + static_cast<long>(i);
    if (at < 0 || at >= static_cast<long>(rows.size())) continue;
    std::string& row = rows[static_cast<size_t>(at)];
    std::string left = platform::AnsiTruncate(row, x);
    left += Blanks(x - platform::AnsiWidth(left));
    std::string right = SkipColumns(row, x + bw);
    bool styled =
        row.find('\x1b') != std::string::npos || over[i].find('\x1b') != std::string::npos;
    row = std::move(left);
    row += Cell(over[i], bw);
    // This closes the overlay's attributes so they do not run into the background text on the
    // right.
    if (styled) row += kReset;
    row += right;
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

// Measures with AnsiWidth, so escape sequences count as zero columns.
int DisplayWidth(std::string_view s) { return platform::AnsiWidth(s); }

// Delegates to AnsiTruncate, which cuts by display columns and appends `tail`.
std::string Truncate(std::string_view s, int width, std::string_view tail) {
  return platform::AnsiTruncate(s, width, tail);
}

}  // namespace nimbo::style
