// Frame diffing for the terminal.
//
// Screen keeps what the terminal shows and turns a new frame into the bytes
// that bring it up to date, writing as little as it can:
// - rows that moved up or down together (a conversation that grew by a
//   line) are moved by the terminal, with a scroll region and line feeds
//   or reverse indexes, instead of being written again;
// - within a row only the runs of changed cells are written, and the SGR
//   state is carried from one cell to the next rather than set for each
//   (a blank looks the same in any foreground colour, so it counts as
//   unchanged);
// - the blank end of a row is erased, not written;
// - a row holding a character that terminals measure otherwise than a
//   count per code point (platform::MayMeasureDifferently: joined emoji,
//   flags) is erased and written whole after an absolute move, so a
//   disagreement misplaces at most that row's tail;
// - the terminal's own cursor is put where the frame's cursor is, or
//   hidden, so it blinks by itself and an idle screen writes nothing;
// - each frame is one write wrapped in a synchronized update (DEC private
//   mode 2026, ignored by terminals without it); an unchanged frame, cursor
//   included, writes nothing.
// Every row is clipped to the width and the frame to the height, so a long
// line never pushes the rows below it. Only the frame's SGR sequences reach
// the terminal: other escape sequences and control characters are dropped,
// since they would move the terminal's cursor where the screen cannot
// follow.
//
//   Screen s; s.Resize(80, 24);
//   std::string bytes = s.Render(model.View(), CursorPos{22, 7});  // "" when nothing changed
//
// Not thread-safe; the loop's UI thread owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::term {

// A cell of the frame: row and column from 0 at the top left.
struct CursorPos {
  int row = 0;
  int col = 0;
  bool operator==(const CursorPos&) const = default;
};

class Screen {
 public:
  // A new size clears the terminal on the next Render and redraws all rows.
  void Resize(int width, int height);
  // Forget what is on the terminal: the next Render redraws everything.
  void Invalidate();
  // The bytes that make the terminal show `frame`, with the cursor at
  // `cursor` (hidden when none, or when the frame was cut above it).
  std::string Render(std::string_view frame, std::optional<CursorPos> cursor = std::nullopt);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // The rows of the frame last rendered (clipped).
  std::vector<std::string> Rows() const;

  // The SGR state: colours 0 for the default, 1 + n for palette entry n,
  // kRgb | 0xRRGGBB for direct colour.
  struct Pen {
    static constexpr uint32_t kRgb = 1u << 24;
    uint32_t fg = 0, bg = 0;
    uint16_t attrs = 0;
    bool operator==(const Pen&) const = default;
  };

 private:
  void Scroll(const std::vector<std::string>& rows, const std::vector<size_t>& hashes,
              std::string& out);
  void DiffRow(int row, const std::string& was, const std::string& now, bool cleared,
               std::string& out);
  void WriteWhole(int row, const std::string& now, std::string& out);
  void MoveTo(int row, int col, std::string& out);
  void SetPen(const Pen& to, std::string& out);

  int width_ = 80;
  int height_ = 24;
  bool clear_ = true;
  // What the terminal shows: one string per row (height_ of them once
  // drawn) and their hashes; frame_rows_ of them came from the frame.
  std::vector<std::string> shown_;
  std::vector<size_t> hashes_;
  size_t frame_rows_ = 0;
  // The terminal's state as our writes left it. The cursor's column is
  // width_ after a write into the last column (a wrap is pending there).
  Pen pen_;
  int row_ = -1, col_ = -1;  // -1: not known
  bool cursor_shown_ = false;
};

// Splits `frame` into rows ("\n" separated; a trailing "\n" adds no row),
// clips each to `width` columns and keeps at most `height` rows.
std::vector<std::string> ClipFrame(std::string_view frame, int width, int height);

}  // namespace nimbo::term
