// A terminal in memory, for tests and benchmarks.
//
// It applies the bytes a program writes to a grid of cells, as xterm does,
// so that what a renderer wrote can be compared with what it meant to show.
// It is written apart from the terminal layer on purpose: a reference that
// shared the renderer's parsing would share its mistakes.
//
//   VirtualTerminal vt(80, 24);
//   vt.Write(screen.Render(frame));
//   VirtualTerminal want = VirtualTerminal::Showing(rows, 80, 24);
//   EXPECT_EQ(vt.Differences(want), "");
//
// Understood: printing (UTF-8 split anywhere, wide characters, combining
// marks, auto-wrap that scrolls), CR LF BS TAB, ESC 7 8 D E M c, CSI
// H f A B C D E F G d K J m r S T L M @ P X and DEC modes 25 (cursor), 7
// (auto-wrap) and 1049 (a fresh screen). Other sequences, OSC strings
// included, are consumed and ignored; the primary device-attributes query,
// the cursor position report and the background colour query (OSC 11) are
// answered through TakeReplies.
//
// Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::testing {

class VirtualTerminal {
 public:
  // The SGR state. Colours: 0 default, 1 + n palette entry n (0..255),
  // kRgb | 0xRRGGBB direct colour.
  struct Pen {
    static constexpr uint32_t kRgb = 1u << 24;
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
    uint32_t fg = 0, bg = 0;
    uint16_t attrs = 0;
    bool operator==(const Pen&) const = default;
  };
  struct Cell {
    std::string text = " ";  // a character with its combining marks
    Pen pen;
    int width = 1;  // 2: a wide character; 0: its right half
  };

  VirtualTerminal(int width, int height);

  // What a renderer that clears the terminal and writes every row whole
  // from its first column, with the colours reset before each, shows.
  static VirtualTerminal Showing(const std::vector<std::string>& rows, int width, int height);

  void Write(std::string_view bytes);

  // Measures characters as many terminals do where they disagree with a
  // count per code point: a character after a zero-width joiner and a
  // skin-tone modifier join the character before them (taking no room),
  // and the emoji presentation selector (U+FE0F) widens a narrow
  // character to two columns. Off: every code point takes its own width.
  void SetJoinSequences(bool on) { join_ = on; }

  int Width() const { return width_; }
  int Height() const { return height_; }
  const Cell& At(int row, int col) const;
  // The row's characters, trailing blanks dropped.
  std::string Row(int row) const;
  // Every row, joined by "\n".
  std::string Text() const;
  bool Contains(std::string_view text) const;
  int CursorRow() const { return row_; }
  int CursorCol() const { return col_; }
  bool CursorVisible() const { return cursor_visible_; }

  // The cells whose look differs between the two terminals (characters and
  // the attributes that show; a blank's foreground shows only through
  // reverse video, underline or strike-through), one line each, at most
  // `limit` of them; "" when they look the same.
  std::string Differences(const VirtualTerminal& other, int limit = 8) const;

  // Answers to queries since the last call, in the order asked.
  std::string TakeReplies();

 private:
  enum class State { kGround, kEscape, kIntermediate, kCsi, kString, kStringEscape };

  Cell& cell(int row, int col) { return grid_[static_cast<size_t>(row * width_ + col)]; }
  Cell Blank() const;
  void Byte(unsigned char c);
  void Control(unsigned char c);
  void Escape(unsigned char c);
  void Csi(unsigned char final_byte);
  void Sgr(const std::vector<int>& params);
  void Print(std::string_view bytes);
  void Place(std::string text, int w);
  void BreakWide(int row, int col);
  void EraseCells(int row, int from, int to);
  void ScrollUp(int top, int bottom, int n);
  void ScrollDown(int top, int bottom, int n);
  void LineFeed();
  void ReverseIndex();
  void MoveTo(int row, int col);

  int width_, height_;
  std::vector<Cell> grid_;
  int row_ = 0, col_ = 0;
  bool wrap_pending_ = false;
  bool autowrap_ = true;
  bool cursor_visible_ = true;
  bool join_ = false;
  int top_ = 0, bottom_;  // the scroll region, inclusive
  Pen pen_;
  struct Saved {
    int row = 0, col = 0;
    Pen pen;
    bool wrap_pending = false;
  } saved_;

  State state_ = State::kGround;
  std::string seq_;       // the CSI or string being read
  std::string utf8_;      // a character being read
  size_t utf8_need_ = 0;  // its remaining bytes
  std::string replies_;
};

}  // namespace nimbo::testing
