// A viewport: a window of `height` rows over a longer text.
//
//   Viewport v(80, 20);
//   v.SetContent(text);
//   v.GotoBottom();
//   std::string rows = v.View();   // exactly 20 rows, each at most 80 columns
//
// Its own scroll keys (Update): "up"/"k" and "down"/"j" one line, "pgup"/"b"
// and "pgdown"/"f"/" " one page, "ctrl+u"/"u" and "ctrl+d"/"d" half a page,
// "home"/"g" and "end"/"G" to the ends.
//
// A value; called on the UI thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/term/msg.h"

namespace nimbo::term {

// Lines kept elsewhere that a viewport shows without copying them (a long
// conversation's rows stay with its messages). Never changes once handed
// to a viewport: a new content is a new source.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual int Count() const = 0;
  virtual std::string_view Line(int i) const = 0;
};

class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetWidth(int w);
  void SetHeight(int h);
  void SetContent(std::string_view content);
  // The lines of `lines` followed by those of `more` (none when it is empty
  // and `lines` has some; a final "\n" adds no line): what SetContent of
  // their joined text gives, without copying the source's lines.
  void SetContent(std::shared_ptr<const LineSource> lines, std::string_view more);
  // Keeps the first `line` lines and puts `content` after them, as
  // SetContent(kept + content) would when the kept lines end in "\n":
  // what streams in at the end costs its own lines only.
  void ReplaceFrom(int line, std::string_view content);
  int TotalLines() const { return source_count_ + static_cast<int>(lines_.size()); }
  // Every line, copied (tests).
  std::vector<std::string> Lines() const;

  int YOffset() const { return y_offset_; }
  void SetYOffset(int y);  // kept within 0 .. TotalLines() - Height()
  void ScrollUp(int n);
  void ScrollDown(int n);
  void GotoTop();
  void GotoBottom();
  bool AtTop() const;
  bool AtBottom() const;
  // Per cent of the content above the bottom of the window, 0..1.
  double ScrollPercent() const;

  // What the window shows, to find it again after the content changed
  // under it: a reader who scrolled up keeps the lines they read where
  // they are while what lies below them changes, or what lies above them
  // grows by a row (a footer that comes back).
  struct Place {
    int offset = 0;
    std::vector<std::string> rows;  // the rows shown, without escape sequences
  };
  Place Mark() const;
  // Moves the window to where the most of the marked rows stand, one under
  // the other as they stood (the nearest to the old offset among equals);
  // it stays where it was when none of them is found. Returns how many of
  // the rows now shown are the marked ones in their places (all of them:
  // the screen shows what it showed).
  int Return(const Place& place);

  // Scroll keys; never returns a command today, but callers batch it.
  Cmd Update(const Msg& msg);
  // Exactly Height() rows joined by "\n", each clipped to Width().
  std::string View() const;

 private:
  int MaxYOffset() const;
  std::string_view LineAt(int i) const;
  void AppendLines(std::string_view content);
  int width_ = 0;
  int height_ = 0;
  int y_offset_ = 0;
  std::shared_ptr<const LineSource> source_;  // the first lines, when set
  int source_count_ = 0;
  std::vector<std::string> lines_;  // the lines after the source's
  // Each of lines_'s columns, measured when first shown (-1 until then): a
  // frame measures only the lines that came in since the last one.
  mutable std::vector<int> widths_;
};

}  // namespace nimbo::term
