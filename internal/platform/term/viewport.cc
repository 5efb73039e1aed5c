/*
 * Shows a window of `height_` rows over a list of lines, cutting each row to `width_` columns. The
 * lines are an optional shared LineSource, which holds the first `source_count_` lines, followed
 * by the viewport's own `lines_`. `widths_` runs parallel to `lines_` and holds each line's
 * measured width, or -1 until View measures it. Every path that changes the content or the height
 * clamps `y_offset_` to [0, MaxYOffset]. Mark records the plain text of the visible rows, and
 * Return later scrolls to where those rows stand again.
 */
#include "internal/platform/term/viewport.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "internal/platform/ansi.h"

namespace nimbo::term {

Viewport::Viewport(int width, int height) : width_(width), height_(std::max(0, height)) {}

void Viewport::SetWidth(int w) { width_ = std::max(0, w); }

void Viewport::SetHeight(int h) {
  height_ = std::max(0, h);
  // MaxYOffset depends on the height, so a taller window can pull the offset back.
  SetYOffset(y_offset_);
}

// Splits on '\n' only: "a\nb" appends "a" and "b", "a\n" appends "a" and an empty line, and empty
// content still appends one empty line.
void Viewport::AppendLines(std::string_view content) {
  size_t start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines_.emplace_back(content.substr(start));
      break;
    }
    lines_.emplace_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  // New lines start unmeasured; View fills in their widths the first time it draws them.
  widths_.resize(lines_.size(), -1);
  // Keep the window where it was unless the content got shorter under it.
  SetYOffset(y_offset_);
}

void Viewport::SetContent(std::string_view content) {
  source_.reset();
  source_count_ = 0;
  lines_.clear();
  widths_.clear();
  AppendLines(content);
}

void Viewport::SetContent(std::shared_ptr<const LineSource> lines, std::string_view more) {
  source_count_ = lines ? lines->Count() : 0;
  // A source with no lines is dropped, so `source_` is non-null exactly when `source_count_` > 0.
  source_ = source_count_ > 0 ? std::move(lines) : nullptr;
  lines_.clear();
  widths_.clear();
  // Without this, a trailing newline would add an empty last line.
  if (more.ends_with('\n')) more.remove_suffix(1);
  // Appending an empty `more` would add a blank line after a non-empty source; with no source, it
  // still yields the one empty line.
  if (!more.empty() || source_count_ == 0) {
    AppendLines(more);
  } else {
    SetYOffset(y_offset_);
  }
}

std::vector<std::string> Viewport::Lines() const {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(TotalLines()));
  for (int i = 0; i < source_count_; ++i) out.emplace_back(source_->Line(i));
  out.insert(out.end(), lines_.begin(), lines_.end());
  return out;
}

// Keeps lines [0, line) and puts the lines of `content` after them.
void Viewport::ReplaceFrom(int line, std::string_view content) {
  line = std::clamp(line, 0, TotalLines());
  if (line < source_count_) {
    // Into the source's lines: they become the viewport's own.
    std::vector<std::string> kept;
    kept.reserve(static_cast<size_t>(line));
    for (int i = 0; i < line; ++i) kept.emplace_back(source_->Line(i));
    source_.reset();
    source_count_ = 0;
    lines_ = std::move(kept);
    widths_.assign(lines_.size(), -1);
  } else {
    // Otherwise only own lines are cut; with 10 source lines and `line` 12, `lines_` keeps its
    // first 2.
    lines_.resize(static_cast<size_t>(line - source_count_));
    widths_.resize(lines_.size());
  }
  AppendLines(content);
}

int Viewport::MaxYOffset() const { return std::max(0, TotalLines() - height_); }

void Viewport::SetYOffset(int y) { y_offset_ = std::clamp(y, 0, MaxYOffset()); }
void Viewport::ScrollUp(int n) { SetYOffset(y_offset_ - n); }
void Viewport::ScrollDown(int n) { SetYOffset(y_offset_ + n); }
// Always in range, so this needs no clamp.
void Viewport::GotoTop() { y_offset_ = 0; }
void Viewport::GotoBottom() { y_offset_ = MaxYOffset(); }
bool Viewport::AtTop() const { return y_offset_ <= 0; }
bool Viewport::AtBottom() const { return y_offset_ >= MaxYOffset(); }

double Viewport::ScrollPercent() const {
  // Example: 30 lines, height 10 and offset 10 give 10 / 20 = 0.5; content that fits reads as
  // fully scrolled.
  if (height_ >= TotalLines()) return 1.0;
  double p = static_cast<double>(y_offset_) / (TotalLines() - height_);
  return std::clamp(p, 0.0, 1.0);
}

namespace {

// A row worth finding again: one with something on it besides blanks and
// a block's bar (those stand everywhere).
bool Telling(std::string_view row) {
  for (size_t i = 0; i < row.size();) {
    if (row[i] == ' ') {
      ++i;
    } else if (row.substr(i).starts_with("┃")) {
      i += std::string_view("┃").size();
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view Viewport::LineAt(int i) const {
  if (i < source_count_) return source_->Line(i);
  return lines_[static_cast<size_t>(i - source_count_)];
}

Viewport::Place Viewport::Mark() const {
  Place p{.offset = y_offset_};
  const int end = std::min(TotalLines(), y_offset_ + height_);
  for (int i = y_offset_; i < end; ++i) p.rows.push_back(platform::StripAnsi(LineAt(i)));
  return p;
}

// Returns how many of the marked rows match at the offset it settles on.
int Viewport::Return(const Place& place) {
  const int n = static_cast<int>(place.rows.size());
  const int total = TotalLines();
  // The plain text of each line, stripped once it is looked at.
  std::vector<std::string> plain(static_cast<size_t>(total));
  std::vector<char> stripped(static_cast<size_t>(total), 0);
  auto text = [&](int i) -> const std::string& {
    if (!stripped[static_cast<size_t>(i)]) {
      plain[static_cast<size_t>(i)] = platform::StripAnsi(LineAt(i));
      stripped[static_cast<size_t>(i)] = 1;
    }
    return plain[static_cast<size_t>(i)];
  };
  auto score = [&](int y) {
    int found = 0;
    for (int j = 0; j < n; ++j) {
      if (y + j >= 0 && y + j < total && text(y + j) == place.rows[static_cast<size_t>(j)]) ++found;
    }
    return found;
  };
  // Found by the first row that is found at all; the rows under it decide
  // between the places it stands.
  for (int anchor = 0; anchor < n; ++anchor) {
    const std::string& want = place.rows[static_cast<size_t>(anchor)];
    if (!Telling(want)) continue;
    std::optional<int> best;
    int bestScore = 0;
    for (int at = 0; at < total; ++at) {
      if (text(at) != want) continue;
      const int y = at - anchor;
      const int found = score(y);
      if (!best || found > bestScore ||
          (found == bestScore && std::abs(y - place.offset) < std::abs(*best - place.offset))) {
        best = y;
        bestScore = found;
      }
    }
    if (best) {
      SetYOffset(*best);
      // SetYOffset may clamp the chosen offset, so the score is recounted at the clamped one.
      return y_offset_ == *best ? bestScore : score(y_offset_);
    }
  }
  // When no anchor is found, it keeps the old offset, clamped to the new length.
  SetYOffset(place.offset);
  return score(y_offset_);
}

Cmd Viewport::Update(const Msg& msg) {
  const auto* k = msg.As<KeyMsg>();
  if (!k) return nullptr;
  const std::string& n = k->name;
  // At least 1, so a zero-height window still scrolls.
  int half = std::max(1, height_ / 2);
  int page = std::max(1, height_);
  if (n == "up" || n == "k") {
    ScrollUp(1);
  } else if (n == "down" || n == "j") {
    ScrollDown(1);
  } else if (n == "pgup" || n == "b") {
    ScrollUp(page);
  } else if (n == "pgdown" || n == "f" || n == " ") {
    ScrollDown(page);
  } else if (n == "ctrl+u" || n == "u") {
    ScrollUp(half);
  } else if (n == "ctrl+d" || n == "d") {
    ScrollDown(half);
  } else if (n == "home" || n == "g") {
    GotoTop();
  } else if (n == "end" || n == "G") {
    GotoBottom();
  }
  return nullptr;
}

std::string Viewport::View() const {
  std::string out;
  for (int i = 0; i < height_; ++i) {
    if (i > 0) out += '\n';
    const int at = y_offset_ + i;
    if (at >= TotalLines()) continue;
    if (at < source_count_) {
      // A UTF-8 character takes at least as many bytes as columns: a line
      // no longer in bytes than the width needs no measuring.
      const std::string_view line = source_->Line(at);
      if (static_cast<int>(line.size()) <= width_ || platform::AnsiWidth(line) <= width_) {
        out += line;
      } else {
        out += platform::AnsiTruncate(line, width_);
      }
      continue;
    }
    const size_t idx = static_cast<size_t>(at - source_count_);
    // Each own line is measured once and cached; AppendLines and ReplaceFrom reset the entries to
    // -1 for lines they add.
    if (widths_[idx] < 0) widths_[idx] = platform::AnsiWidth(lines_[idx]);
    if (widths_[idx] <= width_) {
      out += lines_[idx];
    } else {
      out += platform::AnsiTruncate(lines_[idx], width_);
    }
  }
  return out;
}

}  // namespace nimbo::term
