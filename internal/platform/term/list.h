// A list: rows, a highlight that moves through them, an optional filter,
// and the window of lines that fits its height.
//
// The owner draws the list (headings, rows of several lines, a highlighted
// row styled its own way) as lines tagged with the row each one draws, and
// hands them to Follow after every change and to View for drawing. The
// window always holds the highlighted row's first line, and its heading and
// its other lines when they fit; it moves only as far as the highlight
// needs, so the rows around it stay put while it moves within the window.
// View frames the window with two mark rows: "↑ more" / "↓ more" when lines
// are hidden on that side, blank otherwise.
//
//   List l;
//   l.SetRows({{"Select Model", "Model"}, {"Quit", "General"}});
//   l.SetFilterable(true);
//   l.SetHeight(10);
//   l.Update(key);                 // movement, filter text
//   l.Follow(lines);               // lines drawn for the new state
//   std::string rows = l.View(lines);
//
// Keys: "up" and "down" move the highlight and stop at the ends; without a
// filter "k" and "j" move too, with one every key name of one byte
// (printable ASCII, "j" and "k" included) is typed into the filter and
// "backspace" takes its last character back. A list without rows scrolls
// its lines instead.
//
// A value; called on the UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/term/msg.h"

namespace nimbo::term {

// One drawn line of a list.
struct ListLine {
  std::string text;  // as drawn, styles included; at most the list's width
  int64_t row = -1;  // position among the matching rows of the row it draws;
                     // -1 for a line between rows (a heading, a blank)
};

class List {
 public:
  // The rows, each as the texts the filter searches in it. The filter's
  // matches are computed again; the highlight keeps its position.
  void SetRows(std::vector<std::vector<std::string>> rows);
  // `n` rows with nothing to search (a list without a filter).
  void SetRowCount(size_t n);
  // Typed keys go to the filter (j and k included); off by default.
  void SetFilterable(bool on) { filterable_ = on; }
  // The highlight reaches only the first `n` matching rows (0: all), for a
  // list that draws only so many.
  void SetLimit(size_t n) { limit_ = n; }
  // Lines of the window; 0 or less shows every line.
  void SetHeight(int lines) { height_ = lines; }
  int Height() const { return height_; }
  // The texts of the two mark rows (styles included).
  void SetMarks(std::string above, std::string below);

  // Puts the highlight at `i`, a position among the matching rows. Any
  // value is kept: one past the rows highlights none, and "up" then walks
  // back into them.
  void Select(int64_t i) { selected_ = i; }
  int64_t Selected() const { return selected_; }
  // The index (into the rows given to SetRows) of the highlighted row, or
  // nothing when the highlight rests on no row it can reach.
  std::optional<size_t> SelectedRow() const;
  // Indexes of the rows that pass the filter, in order.
  const std::vector<size_t>& Matches() const { return matches_; }
  const std::string& Filter() const { return filter_; }
  // First line of the window at the last Follow.
  int64_t Offset() const { return offset_; }

  // Keys as above; anything else changes nothing. Never returns a command.
  Cmd Update(const Msg& msg);
  // Moves the window the least that shows the highlighted row of `lines`,
  // the list as drawn now.
  void Follow(const std::vector<ListLine>& lines);
  // The mark row above, the window of `lines`, the mark row below: exactly
  // min(Height(), lines) + 2 rows joined by "\n". The window holds the
  // highlighted row even when Follow was not told of the latest lines.
  std::string View(const std::vector<ListLine>& lines) const;

 private:
  int64_t reachable() const;
  void refilter();
  int64_t windowStart(const std::vector<ListLine>& lines) const;

  std::vector<std::vector<std::string>> rows_;  // lower-cased search texts
  std::vector<size_t> matches_;
  std::string filter_;
  bool filterable_ = false;
  size_t limit_ = 0;
  int height_ = 0;
  int64_t selected_ = 0;
  int64_t offset_ = 0;
  std::string above_ = "↑ more";
  std::string below_ = "↓ more";
};

}  // namespace nimbo::term
