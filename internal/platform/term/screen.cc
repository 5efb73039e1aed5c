#include "internal/platform/term/screen.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/ansi.h"

namespace nimbo::term {

std::vector<std::string> ClipFrame(std::string_view frame, int width, int height) {
  std::vector<std::string> rows;
  if (height <= 0) return rows;
  size_t start = 0;
  while (start < frame.size() && static_cast<int>(rows.size()) < height) {
    size_t nl = frame.find('\n', start);
    std::string_view line =
        frame.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A UTF-8 character takes at least as many bytes as columns, so a row
    // no longer in bytes than the width needs no measuring.
    if (static_cast<int>(line.size()) > width && platform::AnsiWidth(line) > width) {
      rows.push_back(platform::AnsiTruncate(line, std::max(0, width)));
    } else {
      rows.emplace_back(line);
    }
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

void Screen::Invalidate() {
  clear_ = true;
  rows_.clear();
}

std::string Screen::Render(std::string_view frame) {
  std::vector<std::string> rows = ClipFrame(frame, width_, height_);
  std::string body;
  if (clear_) {
    // The terminal's content is unknown (start, resize): clear it first.
    body += "\x1b[0m\x1b[2J";
    rows_.clear();
  }
  size_t n = std::max(rows.size(), rows_.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string* now = i < rows.size() ? &rows[i] : nullptr;
    const std::string* was = i < rows_.size() ? &rows_[i] : nullptr;
    if (now && was && *now == *was) continue;
    if (!now && !was) continue;
    // Erase before writing: an erase after a row that fills the width would
    // take the last column with it (the cursor waits on it to wrap). Every
    // row ends in an SGR reset so the erase of the next one has no colour.
    body += fmt::format("\x1b[{};1H\x1b[2K", i + 1);
    if (now && !now->empty()) {
      body += *now;
      body += "\x1b[0m";
    }
  }
  clear_ = false;
  rows_ = std::move(rows);
  if (body.empty()) return body;
  return "\x1b[?2026h" + body + "\x1b[?2026l";
}

}  // namespace nimbo::term
