/*
 * Emulates a terminal in memory. Write feeds bytes one at a time to the state machine in Byte,
 * which assembles UTF-8 characters and hands C0 controls, ESC sequences and CSI sequences to
 * Control, Escape and Csi. Printed characters go through Print and Place into grid_, a row-major
 * vector of width_ by height_ cells. A wide character fills a width-2 cell followed by a width-0
 * right half, and BreakWide keeps those pairs whole whenever either half is overwritten. Cursor,
 * pending wrap, scroll region, pen and parser state are all fields, so a sequence split across
 * Write calls resumes where it stopped. Queries append answers to replies_, and Differences
 * compares two terminals by what is visible.
 */
#include "internal/platform/testing/vterm.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "internal/platform/ansi.h"
#include "internal/platform/strings.h"

namespace nimbo::testing {

namespace {

using Pen = VirtualTerminal::Pen;

// What of a cell shows: a blank shows its background, and its foreground
// only where reverse video, underline or strike-through draw with it.
Pen Visible(const VirtualTerminal::Cell& c) {
  // A non-blank cell compares by its full pen. Example: a blank with a red foreground and bold
  // compares like a default blank with the same background, but adding underline makes its red
  // count.
  if (c.text != " ") return c.pen;
  constexpr uint16_t kShows = Pen::kReverse | Pen::kUnderline | Pen::kStrike;
  Pen p;
  p.bg = c.pen.bg;
  p.attrs = c.pen.attrs & kShows;
  if (p.attrs != 0) p.fg = c.pen.fg;
  return p;
}

std::string Describe(const VirtualTerminal::Cell& c) {
  // Colours print in Pen's own encoding: palette entry 1 shows as fg2, and direct red shows as
  // fg1ff0000 because kRgb is bit 24.
  return fmt::format("'{}' w{} fg{:x} bg{:x} a{:x}", c.text, c.width, c.pen.fg, c.pen.bg,
                     c.pen.attrs);
}

int Param(const std::vector<int>& p, size_t i, int fallback) {
  // A missing parameter and a 0 both fall back, so "\x1b[0A" moves up one row, like "\x1b[A".
  return i < p.size() && p[i] > 0 ? p[i] : fallback;
}

}  // namespace

// Sizes below 1 are raised to 1, so the grid is never empty and the clamps in MoveTo stay valid.
// The scroll region starts as the whole screen.
VirtualTerminal::VirtualTerminal(int width, int height)
    : width_(std::max(1, width)),
      height_(std::max(1, height)),
      grid_(static_cast<size_t>(width_ * height_)),
      bottom_(height_ - 1) {}

VirtualTerminal VirtualTerminal::Showing(const std::vector<std::string>& rows, int width,
                                         int height) {
  VirtualTerminal vt(width, height);
  // Rows past height are ignored. Each row is preceded by an SGR reset and a move to its first
  // column, so one row's colours never carry into the next.
  for (size_t i = 0; i < rows.size() && static_cast<int>(i) < height; ++i) {
    vt.Write(fmt::format("\x1b[0m\x1b[{};1H", i + 1));
    vt.Write(rows[i]);
  }
  // The final reset leaves the returned terminal with a default pen for any further writes.
  vt.Write("\x1b[0m");
  return vt;
}

const VirtualTerminal::Cell& VirtualTerminal::At(int row, int col) const {
  // There is no bounds check, so row and col must lie inside the grid.
  return grid_[static_cast<size_t>(row * width_ + col)];
}

std::string VirtualTerminal::Row(int row) const {
  std::string out;
  // Each cell's text is appended whole: a wide character contributes its text once, and its
  // width-0 half adds "".
  for (int c = 0; c < width_; ++c) out += At(row, c).text;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string VirtualTerminal::Text() const {
  std::string out;
  for (int r = 0; r < height_; ++r) {
    if (r > 0) out += '\n';
    out += Row(r);
  }
  return out;
}

bool VirtualTerminal::Contains(std::string_view text) const {
  for (int r = 0; r < height_; ++r) {
    // Searches row by row, so text wrapped onto the next row is not found.
    if (Row(r).find(text) != std::string::npos) return true;
  }
  return false;
}

std::string VirtualTerminal::Differences(const VirtualTerminal& other, int limit) const {
  // Terminals of different sizes give a single summary line instead of cell differences.
  if (width_ != other.width_ || height_ != other.height_) {
    return fmt::format("size {}x{} against {}x{}", width_, height_, other.width_, other.height_);
  }
  std::string out;
  int n = 0;
  for (int r = 0; r < height_; ++r) {
    for (int c = 0; c < width_; ++c) {
      const Cell& a = At(r, c);
      const Cell& b = other.At(r, c);
      // Text, width and visible pen must all match. Two blanks that differ only in an unseen
      // foreground count as the same.
      if (a.text == b.text && a.width == b.width && Visible(a) == Visible(b)) continue;
      // n counts every differing cell, but only the first limit are described. With limit 8 and 10
      // differences, 8 lines are written plus "... 10 cells in all".
      if (n++ < limit) {
        out += fmt::format("row {} col {}: {} against {}\n", r, c, Describe(a), Describe(b));
      }
    }
  }
  if (n > limit) out += fmt::format("... {} cells in all\n", n);
  return out;
}

// The collected replies are returned and replies_ is left empty, so each answer is handed out
// once.
std::string VirtualTerminal::TakeReplies() { return std::exchange(replies_, {}); }

// A space of width 1 with default foreground and no attributes; only the background follows the
// pen.
VirtualTerminal::Cell VirtualTerminal::Blank() const {
  Cell c;
  c.pen.bg = pen_.bg;  // erasing fills with the current background
  return c;
}

void VirtualTerminal::Write(std::string_view bytes) {
  // Bytes go through the parser one at a time, so sequences and UTF-8 characters may be split
  // anywhere between calls.
  for (char ch : bytes) Byte(static_cast<unsigned char>(ch));
}

void VirtualTerminal::Byte(unsigned char c) {
  switch (state_) {
    case State::kGround:
      if (utf8_need_ > 0) {
        if ((c & 0xC0) == 0x80) {
          utf8_ += static_cast<char>(c);
          // Once the last continuation byte arrives, the whole character prints and utf8_ is
          // emptied. Example: E2 sets need to 2, and the next two 10xxxxxx bytes complete and
          // print a three-byte character.
          if (--utf8_need_ == 0) Print(std::exchange(utf8_, {}));
          return;
        }
        // A character cut short shows as one replacement mark.
        utf8_need_ = 0;
        utf8_.clear();
        Print("\xEF\xBF\xBD");
      }
      // The byte that cut a character short is not lost; it is handled here as a fresh byte.
      if (c == 0x1b) {
        state_ = State::kEscape;
      } else if (c < 0x20 || c == 0x7f) {
        Control(c);
      } else if (c < 0x80) {
        Print(std::string(1, static_cast<char>(c)));
      } else if (c >= 0xC2 && c <= 0xF4) {
        utf8_ = std::string(1, static_cast<char>(c));
        // F0..F4 need 3 more bytes, E0..EF need 2, and C2..DF need 1.
        utf8_need_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      } else {
        Print("\xEF\xBF\xBD");
      }
      return;
    case State::kEscape:
      // ESC [ starts a CSI whose bytes, up to the final one, collect in seq_.
      if (c == '[') {
        state_ = State::kCsi;
        seq_.clear();
      } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
        state_ = State::kString;
        seq_.clear();
      } else if (c >= 0x20 && c <= 0x2F) {
        state_ = State::kIntermediate;
      } else {
        state_ = State::kGround;
        // The state returns to ground before Escape runs, because ESC c replaces the whole object,
        // parser state included.
        Escape(c);
      }
      return;
    case State::kIntermediate:
      // The final byte, or any C0 control, ends the ignored sequence and is itself dropped.
      if (c < 0x20 || c > 0x2F) state_ = State::kGround;
      return;
    case State::kCsi:
      // A final byte in 0x40..0x7E ends the CSI. seq_ then holds the prefix, the parameters and
      // any intermediates.
      if (c >= 0x40 && c <= 0x7E) {
        state_ = State::kGround;
        Csi(c);
      } else if (c == 0x1b) {
        state_ = State::kEscape;
      } else if (c < 0x20) {
        // Controls inside a CSI act at once without ending the sequence.
        Control(c);
      } else {
        seq_ += static_cast<char>(c);
      }
      return;
    case State::kString:
      // BEL ends the string and falls through to the end-of-string handling below the switch.
      if (c == 0x07) {
        state_ = State::kGround;
      } else if (c == 0x1b) {
        state_ = State::kStringEscape;
        return;
      } else {
        seq_ += static_cast<char>(c);
        return;
      }
      break;
    case State::kStringEscape:
      // Any byte other than a backslash after ESC ends the string and is handled as the byte
      // following an ESC, so ESC [ starts a new CSI.
      if (c != '\\') {
        state_ = State::kEscape;
        Byte(c);
        return;
      }
      state_ = State::kGround;
      break;
  }
  // A string sequence ended.
  if (seq_ == "11;?") replies_ += "\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\";
  seq_.clear();
}

void VirtualTerminal::Control(unsigned char c) {
  switch (c) {
    case '\r':
      // Going to column 0 cancels a pending wrap, so CR after writing the last column does not
      // advance a row.
      col_ = 0;
      wrap_pending_ = false;
      break;
    case '\n':
    case '\v':
    case '\f':
      // VT and FF act like LF: they move down or scroll and keep the column.
      LineFeed();
      break;
    case '\b':
      // Backspace stops at column 0 and never moves to the previous row.
      if (col_ > 0) --col_;
      wrap_pending_ = false;
      break;
    case '\t':
      // Tab stops are fixed every 8 columns and capped at the last column. From col 5 the cursor
      // goes to 8; from col 78 on an 80-wide screen it goes to 79.
      col_ = std::min(width_ - 1, (col_ / 8 + 1) * 8);
      wrap_pending_ = false;
      break;
    default:
      break;  // BEL and the rest do nothing to the grid
  }
}

void VirtualTerminal::Escape(unsigned char c) {
  switch (c) {
    case '7':
      // ESC 7 saves cursor, pen and pending wrap, and ESC 8 restores them. Without an earlier
      // save, ESC 8 uses the initial zeros and default pen.
      saved_ = {row_, col_, pen_, wrap_pending_};
      break;
    case '8':
      row_ = saved_.row;
      col_ = saved_.col;
      pen_ = saved_.pen;
      wrap_pending_ = saved_.wrap_pending;
      break;
    case 'D':
      LineFeed();
      break;
    case 'E':
      col_ = 0;
      LineFeed();
      break;
    case 'M':
      ReverseIndex();
      break;
    case 'c':
      *this = VirtualTerminal(width_, height_);
      break;
    default:
      break;
  }
}

void VirtualTerminal::Csi(unsigned char f) {
  std::string_view body = seq_;
  char prefix = 0;
  // A leading private marker is split off. Only '?' is acted on; any other prefix makes the
  // sequence ignored.
  if (!body.empty() && (body[0] == '?' || body[0] == '>' || body[0] == '<' || body[0] == '=')) {
    prefix = body[0];
    body.remove_prefix(1);
  }
  // Intermediate bytes (DECSCUSR's blank, for one) make another command.
  if (body.find_first_of(" !\"#$%&'*+,-./") != std::string_view::npos) return;
  // Empty fields read as 0, so "\x1b[;5H" gives {0, 5}, and Param turns the 0 into the default 1.
  std::vector<int> p;
  if (!body.empty()) {
    for (const std::string& s : platform::Split(body, ";")) {
      // Sub-parameters ("4:3") count as their first part.
      p.push_back(s.empty() ? 0 : std::atoi(s.c_str()));
    }
  }
  if (prefix == '?') {
    // h sets and l resets every listed mode, applied in order. Any other final byte is ignored.
    const bool on = f == 'h';
    if (f != 'h' && f != 'l') return;
    for (int mode : p) {
      if (mode == 25) cursor_visible_ = on;
      if (mode == 7) autowrap_ = on;
      // Mode 1049 clears the grid to default cells and homes the cursor on both set and reset. No
      // other screen is kept, so resetting it does not bring back earlier contents.
      if (mode == 1049) {
        for (Cell& c : grid_) c = Cell();
        MoveTo(0, 0);
      }
    }
    return;
  }
  if (prefix != 0) return;
  // n is the count for the movement, scroll, insert and delete commands: 1 when it is absent or 0.
  const int n = Param(p, 0, 1);
  switch (f) {
    case 'H':
    case 'f':
      // Rows and columns are 1-based in the sequence and clamped by MoveTo. "\x1b[5;10H" puts the
      // cursor at row 4, col 9, and "\x1b[999;999H" at the bottom-right corner. Addressing ignores
      // the scroll region.
      MoveTo(Param(p, 0, 1) - 1, Param(p, 1, 1) - 1);
      break;
    case 'A':
      MoveTo(row_ - n, col_);
      break;
    case 'B':
      MoveTo(row_ + n, col_);
      break;
    case 'C':
      MoveTo(row_, col_ + n);
      break;
    case 'D':
      MoveTo(row_, col_ - n);
      break;
    case 'E':
      MoveTo(row_ + n, 0);
      break;
    case 'F':
      MoveTo(row_ - n, 0);
      break;
    case 'G':
      MoveTo(row_, n - 1);
      break;
    case 'd':
      MoveTo(n - 1, col_);
      break;
    case 'K': {
      // Erase modes use the raw parameter, where 0 is a real value. 0 erases from the cursor to
      // the end of the line, 1 from the line start through the cursor, and 2 the whole line; other
      // values do nothing.
      const int mode = p.empty() ? 0 : p[0];
      if (mode == 0) EraseCells(row_, col_, width_);
      if (mode == 1) EraseCells(row_, 0, col_ + 1);
      if (mode == 2) EraseCells(row_, 0, width_);
      wrap_pending_ = false;
      break;
    }
    case 'J': {
      // Mode 0 erases from the cursor to the end of the screen, and 1 from the start of the screen
      // through the cursor. Any other value, 3 included, erases the whole screen.
      const int mode = p.empty() ? 0 : p[0];
      if (mode == 0) {
        EraseCells(row_, col_, width_);
        for (int r = row_ + 1; r < height_; ++r) EraseCells(r, 0, width_);
      } else if (mode == 1) {
        for (int r = 0; r < row_; ++r) EraseCells(r, 0, width_);
        EraseCells(row_, 0, col_ + 1);
      } else {
        for (int r = 0; r < height_; ++r) EraseCells(r, 0, width_);
      }
      wrap_pending_ = false;
      break;
    }
    case 'm':
      Sgr(p);
      break;
    case 'r': {
      // Both bounds are 1-based. A region that is empty, inverted or past the screen is ignored,
      // but the cursor homes either way. On 24 rows, "\x1b[5;20r" sets rows 4..19.
      const int top = Param(p, 0, 1) - 1;
      const int bottom = Param(p, 1, height_) - 1;
      if (top < bottom && bottom < height_) {
        top_ = top;
        bottom_ = bottom;
      }
      MoveTo(0, 0);
      break;
    }
    case 'S':
      ScrollUp(top_, bottom_, n);
      break;
    case 'T':
      ScrollDown(top_, bottom_, n);
      break;
    case 'L':
      // Insert and delete line act only when the cursor is inside the scroll region, from its row
      // to the region's bottom, and both return to column 0.
      if (row_ >= top_ && row_ <= bottom_) ScrollDown(row_, bottom_, n);
      col_ = 0;
      break;
    case 'M':
      if (row_ >= top_ && row_ <= bottom_) ScrollUp(row_, bottom_, n);
      col_ = 0;
      break;
    case '@': {
      // A wide character split by the cursor is broken first. Cells then shift right, walking from
      // the end backward so none is overwritten before it is copied. Cells pushed past the edge
      // are lost, and the inserted blanks take the current background.
      BreakWide(row_, col_);
      for (int c = width_ - 1; c >= col_; --c) {
        cell(row_, c) = c - n >= col_ ? At(row_, c - n) : Blank();
      }
      // A wide character shifted into the last column would have lost its right half, so it is
      // blanked.
      if (At(row_, width_ - 1).width == 2) cell(row_, width_ - 1) = Blank();
      break;
    }
    case 'P': {
      // Wide characters cut at the cursor or at the end of the deleted span are blanked first. The
      // rest of the line then shifts left, and the freed cells at the end take the current
      // background.
      BreakWide(row_, col_);
      BreakWide(row_, std::min(width_ - 1, col_ + n));
      for (int c = col_; c < width_; ++c) {
        cell(row_, c) = c + n < width_ ? At(row_, c + n) : Blank();
      }
      break;
    }
    case 'X':
      // Erases n cells from the cursor without moving anything. At col 78 of 80, n = 5 erases only
      // cols 78 and 79.
      EraseCells(row_, col_, std::min(width_, col_ + n));
      break;
    case 'c':
      // Primary device attributes get one fixed answer, queued for TakeReplies.
      replies_ += "\x1b[?62;22c";
      break;
    case 'n':
      // Only n = 6 is answered, with a 1-based position: a cursor at row 0, col 4 replies ESC
      // [1;5R.
      if (n == 6) replies_ += fmt::format("\x1b[{};{}R", row_ + 1, col_ + 1);
      break;
    default:
      break;
  }
}

void VirtualTerminal::Sgr(const std::vector<int>& p) {
  // An empty list, as in "\x1b[m", resets like 0.
  if (p.empty()) {
    pen_ = Pen();
    return;
  }
  for (size_t i = 0; i < p.size(); ++i) {
    const int v = p[i];
    // Reads the 38 and 48 extensions. 5;n picks palette entry n, stored as 1 + n. 2;r;g;b stores
    // kRgb with the 24-bit value, and i skips the consumed parameters. Example: 38;2;255;0;0 sets
    // fg to kRgb | 0xFF0000.
    auto colour = [&](uint32_t& into) {
      if (i + 1 < p.size() && p[i + 1] == 5 && i + 2 < p.size()) {
        into = 1 + static_cast<uint32_t>(p[i + 2] & 0xFF);
        i += 2;
      } else if (i + 1 < p.size() && p[i + 1] == 2 && i + 4 < p.size()) {
        into = Pen::kRgb | static_cast<uint32_t>((p[i + 2] & 0xFF) << 16 | (p[i + 3] & 0xFF) << 8 |
                                                 (p[i + 4] & 0xFF));
        i += 4;
      }
    };
    switch (v) {
      case 0:
        pen_ = Pen();
        break;
      case 1:
        pen_.attrs |= Pen::kBold;
        break;
      case 2:
        pen_.attrs |= Pen::kFaint;
        break;
      case 3:
        pen_.attrs |= Pen::kItalic;
        break;
      case 4:
        pen_.attrs |= Pen::kUnderline;
        break;
      case 5:
        pen_.attrs |= Pen::kBlink;
        break;
      case 7:
        pen_.attrs |= Pen::kReverse;
        break;
      case 8:
        pen_.attrs |= Pen::kHidden;
        break;
      case 9:
        pen_.attrs |= Pen::kStrike;
        break;
      case 22:
        // 22 is normal intensity, so it clears both bold and faint.
        pen_.attrs &= static_cast<uint16_t>(~(Pen::kBold | Pen::kFaint));
        break;
      case 23:
        pen_.attrs &= static_cast<uint16_t>(~Pen::kItalic);
        break;
      case 24:
        pen_.attrs &= static_cast<uint16_t>(~Pen::kUnderline);
        break;
      case 25:
        pen_.attrs &= static_cast<uint16_t>(~Pen::kBlink);
        break;
      case 27:
        pen_.attrs &= static_cast<uint16_t>(~Pen::kReverse);
        break;
      case 28:
        pen_.attrs &= static_cast<uint16_t>(~Pen::kHidden);
        break;
      case 29:
        pen_.attrs &= static_cast<uint16_t>(~Pen::kStrike);
        break;
      case 38:
        colour(pen_.fg);
        break;
      case 39:
        pen_.fg = 0;
        break;
      case 48:
        colour(pen_.bg);
        break;
      case 49:
        pen_.bg = 0;
        break;
      default:
        // 30..37 and 40..47 are palette 0..7, stored as 1..8. 90..97 and 100..107 are palette
        // 8..15, so 91 sets fg to 10. Unknown codes are ignored.
        if (v >= 30 && v <= 37) pen_.fg = 1 + static_cast<uint32_t>(v - 30);
        if (v >= 40 && v <= 47) pen_.bg = 1 + static_cast<uint32_t>(v - 40);
        if (v >= 90 && v <= 97) pen_.fg = 1 + static_cast<uint32_t>(v - 90 + 8);
        if (v >= 100 && v <= 107) pen_.bg = 1 + static_cast<uint32_t>(v - 100 + 8);
        break;
    }
  }
}

void VirtualTerminal::Print(std::string_view bytes) {
  size_t n = 0;
  const char32_t r = platform::DecodeRune(bytes, &n);
  // U+FFFD with n == 1 is treated as an invalid sequence, which sets it apart from a genuine
  // three-byte U+FFFD.
  const bool invalid = r == 0xFFFD && n == 1;
  // Two-byte encodings of U+0080..U+009F are C1 controls and are dropped.
  if (!invalid && r >= 0x80 && r < 0xA0) return;  // C1 controls print nothing
  const int w = platform::RuneWidth(r, n);
  std::string text = invalid ? std::string("\xEF\xBF\xBD") : std::string(bytes);
  if (join_ && !invalid) {
    // The previous character sits at col_ itself when a wrap is pending, because the cursor stays
    // on the last written column; otherwise it is one to the left. A width-0 right half steps back
    // to its wide character.
    int c = wrap_pending_ ? col_ : col_ - 1;
    if (c >= 0 && At(row_, c).width == 0 && c > 0) --c;
    // Joining needs a non-blank previous cell. After a blank, the code point falls through to
    // normal width handling.
    if (c >= 0 && At(row_, c).text != " ") {
      Cell& prev = cell(row_, c);
      const bool afterJoiner = prev.text.ends_with("\u200D");
      const bool modifier = r >= 0x1F3FB && r <= 0x1F3FF;
      // After a zero-width joiner or a skin-tone modifier, the code point is appended to the
      // previous cell and takes no column. A sequence of several emoji thus stays in one cell.
      if (afterJoiner || modifier) {
        prev.text += text;
        return;
      }
      // U+FE0F after a narrow character widens it only if a column is free to its right. At the
      // last column the selector is appended without widening.
      if (r == 0xFE0F && prev.width == 1) {
        prev.text += text;
        // Widened where it stands, as the terminal draws it: the cursor
        // moves on by the column it now takes.
        if (c + 1 < width_) {
          BreakWide(row_, c + 1);
          prev.width = 2;
          cell(row_, c + 1) = Cell{"", prev.pen, 0};
          // With a wrap pending, the cursor already stands past the character and stays. Otherwise
          // it moves one column, or becomes a pending wrap if that was the last column.
          if (!wrap_pending_) {
            if (col_ + 1 >= width_) {
              col_ = width_ - 1;
              wrap_pending_ = autowrap_;
            } else {
              ++col_;
            }
          }
        }
        return;
      }
    }
  }
  if (w == 0) {
    // A combining mark joins the character before the cursor.
    int c = wrap_pending_ ? col_ : col_ - 1;
    // At column 0 with no pending wrap there is nothing to attach to, so the mark is dropped.
    if (c < 0) return;
    // A right half of a wide character steps back to its left half, which owns the text.
    if (At(row_, c).width == 0 && c > 0) --c;
    cell(row_, c).text += text;
    return;
  }
  // A pending wrap is resolved only when the next printable character arrives, so a program can
  // fill the last column of the bottom row without scrolling.
  if (wrap_pending_) {
    col_ = 0;
    LineFeed();
  }
  if (w == 2 && col_ == width_ - 1) {
    // Without auto-wrap, a wide character at the last column is dropped.
    if (!autowrap_) return;
    // A wide character that does not fit goes to the next line whole.
    EraseCells(row_, col_, width_);
    col_ = 0;
    LineFeed();
  }
  Place(std::move(text), w);
  // Reaching the last column leaves the cursor on it, with a wrap pending when auto-wrap is on. On
  // 80 columns, a wide character at col 78 leaves col_ at 79 with a wrap pending.
  if (col_ + w >= width_) {
    col_ = width_ - 1;
    wrap_pending_ = autowrap_;
  } else {
    col_ += w;
  }
}

void VirtualTerminal::Place(std::string text, int w) {
  // Both target cells break any wide pair they belong to before being overwritten, so no half of
  // an old wide character survives.
  BreakWide(row_, col_);
  if (w == 2) BreakWide(row_, col_ + 1);
  cell(row_, col_) = Cell{std::move(text), pen_, w};
  // The right half gets empty text and width 0, so Row adds nothing for it.
  if (w == 2) cell(row_, col_ + 1) = Cell{"", pen_, 0};
}

// Writing over either half of a wide character blanks its other half.
void VirtualTerminal::BreakWide(int row, int col) {
  // Columns outside the row are ignored, so callers may pass col + 1 at the edge.
  if (col < 0 || col >= width_) return;
  const Cell& c = At(row, col);
  if (c.width == 0 && col > 0) cell(row, col - 1) = Cell();
  // Only the partner cell is reset to a default blank; the cell at col is left for the caller to
  // overwrite.
  if (c.width == 2 && col + 1 < width_) cell(row, col + 1) = Cell();
}

void VirtualTerminal::EraseCells(int row, int from, int to) {
  // to is exclusive and both bounds are clamped to the row, so callers may pass width_. An empty
  // range does nothing.
  from = std::clamp(from, 0, width_);
  to = std::clamp(to, 0, width_);
  if (from >= to) return;
  // Wide characters straddling either end are broken first, so erasing half of one clears all of
  // it.
  BreakWide(row, from);
  BreakWide(row, to - 1);
  for (int c = from; c < to; ++c) cell(row, c) = Blank();
}

void VirtualTerminal::ScrollUp(int top, int bottom, int n) {
  // n is capped at the region's height, so a large count just blanks the region. Rows outside
  // top..bottom are untouched. With top 2, bottom 5 and n 1, rows 3..5 move to 2..4 and row 5 is
  // blanked with the current background.
  n = std::min(n, bottom - top + 1);
  for (int r = top; r <= bottom; ++r) {
    for (int c = 0; c < width_; ++c) {
      cell(r, c) = r + n <= bottom ? At(r + n, c) : Blank();
    }
  }
}

void VirtualTerminal::ScrollDown(int top, int bottom, int n) {
  n = std::min(n, bottom - top + 1);
  // Walks from the bottom up, so each source row is copied before it is overwritten.
  for (int r = bottom; r >= top; --r) {
    for (int c = 0; c < width_; ++c) {
      cell(r, c) = r - n >= top ? At(r - n, c) : Blank();
    }
  }
}

void VirtualTerminal::LineFeed() {
  wrap_pending_ = false;
  // Only the region's bottom row scrolls. Below the region, the cursor moves down to the screen's
  // last row and then stays without scrolling.
  if (row_ == bottom_) {
    ScrollUp(top_, bottom_, 1);
  } else if (row_ < height_ - 1) {
    ++row_;
  }
}

void VirtualTerminal::ReverseIndex() {
  wrap_pending_ = false;
  // The region's top row scrolls the region down. Above the region, the cursor moves up to row 0
  // and then stays.
  if (row_ == top_) {
    ScrollDown(top_, bottom_, 1);
  } else if (row_ > 0) {
    --row_;
  }
}

void VirtualTerminal::MoveTo(int row, int col) {
  // Clamps to the screen, not the scroll region, and cancels any pending wrap.
  row_ = std::clamp(row, 0, height_ - 1);
  col_ = std::clamp(col, 0, width_ - 1);
  wrap_pending_ = false;
}

}  // namespace nimbo::testing
