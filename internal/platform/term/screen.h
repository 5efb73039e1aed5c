// Frame diffing for the terminal.
//
// Screen keeps the rows last drawn and turns a new frame into the bytes that
// bring the terminal up to date: only changed rows are rewritten, each
// frame is one write wrapped in a synchronized update (DEC private mode
// 2026, ignored by terminals without it), and an unchanged frame writes
// nothing. Every row is clipped to the width and the frame to the height,
// so a long line never pushes the rows below it.
//
//   Screen s; s.Resize(80, 24);
//   std::string bytes = s.Render(model.View());   // "" when nothing changed
//
// Not thread-safe; the loop's UI thread owns it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbo::term {

class Screen {
 public:
  // A new size clears the terminal on the next Render and redraws all rows.
  void Resize(int width, int height);
  // Forget what is on the terminal: the next Render redraws everything.
  void Invalidate();
  std::string Render(std::string_view frame);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // The rows as last rendered (clipped).
  const std::vector<std::string>& Rows() const { return rows_; }

 private:
  int width_ = 80;
  int height_ = 24;
  bool clear_ = true;
  std::vector<std::string> rows_;
};

// Splits `frame` into rows ("\n" separated; a trailing "\n" adds no row),
// clips each to `width` columns and keeps at most `height` rows.
std::vector<std::string> ClipFrame(std::string_view frame, int width, int height);

}  // namespace nimbo::term
