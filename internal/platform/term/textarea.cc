#include "internal/platform/term/textarea.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "internal/platform/ansi.h"
#include "internal/platform/cluster.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"

namespace nimbo::term {

namespace {

// Text as the input keeps it, and its count of code points (what the limit
// counts). What is typed or pasted is kept as it came, tabs included (drawn
// as blanks to the next tab stop); CR LF and a lone CR are one line break,
// since a carriage return would move the terminal's cursor. Other controls
// go; an invalid byte becomes U+FFFD.
std::string Clean(std::string_view s, int64_t* count) {
  std::string out;
  out.reserve(s.size());
  int64_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\r') {
        if (i < s.size() && s[i] == '\n') continue;  // CRLF: the LF breaks
        out += '\n';
        ++n;
      } else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f)) {
        out += static_cast<char>(c);
        ++n;
      }
      continue;
    }
    size_t len = 0;
    const char32_t r = platform::DecodeRune(s.substr(i), &len);
    if (r >= 0xA0) {
      platform::AppendRune(out, r);
      ++n;
    }
    i += len;
  }
  *count = n;
  return out;
}

// Tab stops, counted from the start of each row the input draws.
constexpr int kTabWidth = 4;

// The columns the cluster of `line` at `at` takes when it starts at column
// `x` of its row, and its bytes.
int ClusterColumns(std::string_view line, size_t at, int x, size_t* len) {
  if (line[at] == '\t') {
    *len = 1;
    return kTabWidth - x % kTabWidth;
  }
  size_t n = 0;
  const int w = platform::NextCluster(line.substr(at), &n);
  *len = std::max<size_t>(n, 1);
  return w;
}

// Bytes [from, to) of `line` as drawn from the start of a row: each tab
// the blanks up to its stop.
std::string Drawn(std::string_view line, size_t from, size_t to) {
  const std::string_view part = line.substr(from, to - from);
  if (part.find('\t') == std::string_view::npos) return std::string(part);
  std::string out;
  int x = 0;
  for (size_t at = from; at < to;) {
    size_t n = 0;
    const int w = ClusterColumns(line, at, x, &n);
    if (line[at] == '\t') {
      out.append(static_cast<size_t>(w), ' ');
    } else {
      out.append(line, at, n);
    }
    x += w;
    at += n;
  }
  return out;
}

bool Blank(std::string_view line, size_t at) {
  return at < line.size() && (line[at] == ' ' || line[at] == '\t');
}

size_t NextStop(std::string_view line, size_t at) {
  return at + std::max<size_t>(1, platform::ClusterLength(line.substr(at)));
}

// Where each cluster of `line` before `end` starts.
std::vector<size_t> Stops(std::string_view line, size_t end) {
  std::vector<size_t> out;
  for (size_t at = 0; at < end; at = NextStop(line, at)) out.push_back(at);
  return out;
}

// The first cluster boundary of `line` at or after `at`: an edit may have
// joined what stood on both sides of the cursor into one cluster.
size_t StopAtOrAfter(std::string_view line, size_t at) {
  size_t p = 0;
  while (p < at && p < line.size()) p = NextStop(line, p);
  return std::min(p, line.size());
}

// Columns of the clusters of `line` in [from, to), `from` being the start
// of a drawn row (where tab stops count from).
int Columns(std::string_view line, size_t from, size_t to) {
  int x = 0;
  for (size_t at = from; at < to;) {
    size_t n = 0;
    x += ClusterColumns(line, at, x, &n);
    at += n;
  }
  return x;
}

// Cuts `s` back to a whole number of UTF-8 characters.
void TrimPartialUTF8(std::string& s) {
  size_t i = s.size();
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return;
  unsigned char lead = static_cast<unsigned char>(s[i - 1]);
  size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (need != back) s.resize(need > back ? i - 1 : i + need);
}

}  // namespace

TextArea::TextArea() = default;

void TextArea::SetWidth(int w) {
  width_ = std::max(1, w);
  ClampScroll();
}

void TextArea::SetHeight(int h) {
  height_ = std::max(1, h);
  ClampScroll();
}

void TextArea::Focus() { focused_ = true; }

void TextArea::Blur() { focused_ = false; }

std::string TextArea::Value() const { return platform::JoinStrings(lines_, "\n"); }

int TextArea::Column() const {
  return static_cast<int>(Stops(lines_[static_cast<size_t>(row_)], col_).size());
}

void TextArea::Reset() {
  lines_.assign(1, std::string());
  row_ = scroll_ = 0;
  col_ = 0;
  length_ = 0;
}

void TextArea::SetValue(std::string_view text) {
  Reset();
  InsertString(text);
}

bool TextArea::InsertString(std::string_view text) { return Insert(text, false); }

std::optional<TextArea::Refusal> TextArea::TakeRefusal() {
  return std::exchange(refusal_, std::nullopt);
}

bool TextArea::Insert(std::string_view raw, bool paste) {
  int64_t count = 0;
  const std::string text = Clean(raw, &count);
  if (char_limit_ > 0) {
    const int64_t room = std::max<int64_t>(0, char_limit_ - length_);
    if (count > room) {
      refusal_ = Refusal{.paste = paste,
                         .length = static_cast<int>(std::min<int64_t>(count, INT32_MAX)),
                         .room = static_cast<int>(room),
                         .limit = char_limit_};
      return false;
    }
  }
  length_ += count;
  std::string& line = lines_[static_cast<size_t>(row_)];
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) {
    line.insert(col_, text);
    col_ = StopAtOrAfter(line, col_ + text.size());
  } else {
    // The line splits at the cursor: its rest goes after the last new line.
    std::string rest = line.substr(col_);
    line.erase(col_);
    line.append(text, 0, nl);
    std::vector<std::string> added = platform::Split(std::string_view(text).substr(nl + 1), "\n");
    const size_t at = added.back().size();
    added.back() += rest;
    lines_.insert(lines_.begin() + row_ + 1, std::make_move_iterator(added.begin()),
                  std::make_move_iterator(added.end()));
    row_ += static_cast<int>(added.size());
    col_ = StopAtOrAfter(lines_[static_cast<size_t>(row_)], at);
  }
  ClampScroll();
  return true;
}

void TextArea::Erase(size_t from, size_t to) {
  std::string& line = lines_[static_cast<size_t>(row_)];
  length_ -=
      static_cast<int64_t>(platform::RuneCount(std::string_view(line).substr(from, to - from)));
  line.erase(from, to - from);
  col_ = StopAtOrAfter(line, std::min(col_, from));
}

void TextArea::CursorStart() {
  col_ = 0;
  ClampScroll();
}
void TextArea::CursorEnd() {
  col_ = lines_[static_cast<size_t>(row_)].size();
  ClampScroll();
}

// The visual row the cursor stands on: a cursor at the end of a row that
// the line goes on after stands at the start of the next one.
size_t TextArea::CursorRow(const std::vector<VisualRow>& rows) const {
  for (size_t i = 0; i < rows.size(); ++i) {
    const VisualRow& r = rows[i];
    if (r.line != row_ || col_ < r.start) continue;
    const bool last = i + 1 == rows.size() || rows[i + 1].line != row_;
    if (col_ < r.end || last) return i;
  }
  return 0;
}

// Up and down move by visual rows to the cluster under the same column.
void TextArea::MoveToRow(const std::vector<VisualRow>& rows, size_t to, int column) {
  const VisualRow& r = rows[to];
  const std::string& line = lines_[static_cast<size_t>(r.line)];
  size_t at = r.start;
  int x = 0;
  while (at < r.end) {
    size_t n = 0;
    const int w = ClusterColumns(line, at, x, &n);
    if (x + w > column) break;
    x += w;
    at += n;
  }
  // Landing at the end of a row its line goes on after would put the
  // cursor on the next row: stay before its last cluster.
  const bool last = to + 1 == rows.size() || rows[to + 1].line != r.line;
  if (at == r.end && !last && at > r.start) {
    const std::vector<size_t> stops = Stops(line, r.end);
    at = std::max(r.start, stops.back());
  }
  row_ = r.line;
  col_ = at;
}

void TextArea::CursorUp() {
  const auto rows = Wrap();
  const size_t i = CursorRow(rows);
  if (i == 0) {
    col_ = 0;
  } else {
    const VisualRow& r = rows[i];
    MoveToRow(rows, i - 1, Columns(lines_[static_cast<size_t>(r.line)], r.start, col_));
  }
  ClampScroll();
}

void TextArea::CursorDown() {
  const auto rows = Wrap();
  const size_t i = CursorRow(rows);
  if (i + 1 >= rows.size()) {
    col_ = lines_[static_cast<size_t>(row_)].size();
  } else {
    const VisualRow& r = rows[i];
    MoveToRow(rows, i + 1, Columns(lines_[static_cast<size_t>(r.line)], r.start, col_));
  }
  ClampScroll();
}

std::vector<TextArea::VisualRow> TextArea::Wrap() const {
  std::vector<VisualRow> rows;
  for (int li = 0; li < static_cast<int>(lines_.size()); ++li) {
    const std::string& line = lines_[static_cast<size_t>(li)];
    size_t start = 0;
    int w = 0;
    for (size_t at = 0; at < line.size();) {
      size_t n = 0;
      int cw = ClusterColumns(line, at, w, &n);
      if (w + cw > width_ && at > start) {
        rows.push_back({li, start, at});
        start = at;
        w = 0;
        cw = ClusterColumns(line, at, w, &n);  // a tab starts the row
      }
      w += cw;
      at += n;
    }
    rows.push_back({li, start, line.size()});
    // A full last row leaves no cell for a cursor at the line's end.
    if (li == row_ && col_ == line.size() && w >= width_ && !line.empty()) {
      rows.push_back({li, line.size(), line.size()});
    }
  }
  return rows;
}

void TextArea::ClampScroll() {
  const auto rows = Wrap();
  const int cur = static_cast<int>(CursorRow(rows));
  const int count = static_cast<int>(rows.size());
  if (cur < scroll_) scroll_ = cur;
  if (cur >= scroll_ + height_) scroll_ = cur - height_ + 1;
  scroll_ = std::clamp(scroll_, 0, std::max(0, count - height_));
}

Cmd TextArea::PasteCmd() const {
  size_t limit = paste_limit_;
  return [limit]() -> Msg {
    std::vector<std::vector<std::string>> tools;
    if (std::getenv("WAYLAND_DISPLAY")) tools.push_back({"wl-paste", "--no-newline"});
    tools.push_back({"xclip", "-selection", "clipboard", "-o"});
    tools.push_back({"xsel", "--clipboard", "--output"});
    for (auto& argv : tools) {
      if (!platform::LookPath(argv[0])) continue;
      platform::Command c{
          .argv = argv, .timeout = std::chrono::seconds(2), .max_output = limit * 2};
      auto r = platform::RunProcess(Context::Background(), c);
      if (!r || r->exit_error) continue;
      std::string text = std::move(r->out);
      const bool cut = text.size() > limit;
      if (cut) {
        text.resize(limit);
        TrimPartialUTF8(text);
      }
      return PasteMsg{std::move(text), cut};
    }
    return Msg();
  };
}

Cmd TextArea::Update(const Msg& msg) {
  if (!focused_) return nullptr;
  if (const auto* p = msg.As<PasteMsg>()) {
    if (p->cut) {
      refusal_ = Refusal{.paste = true, .cut = true, .limit = char_limit_};
      return nullptr;
    }
    Insert(p->text, true);
    return nullptr;
  }
  const auto* k = msg.As<KeyMsg>();
  if (!k) return nullptr;
  const std::string& n = k->name;
  std::string& line = lines_[static_cast<size_t>(row_)];
  // The start of the word before the cursor, white space before it taken
  // along.
  auto wordStart = [&] {
    const std::vector<size_t> stops = Stops(line, col_);
    size_t i = stops.size();
    while (i > 0 && Blank(line, stops[i - 1])) --i;
    while (i > 0 && !Blank(line, stops[i - 1])) --i;
    return i < stops.size() ? stops[i] : col_;
  };
  auto before = [&] {
    return col_ == 0 ? 0 : platform::LastClusterStart(std::string_view(line).substr(0, col_));
  };
  if (k->IsText()) {
    Insert(n, false);
  } else if (n == "enter") {
    Insert("\n", false);
  } else if (n == "backspace" || n == "ctrl+h") {
    if (col_ > 0) {
      Erase(before(), col_);
    } else if (row_ > 0) {
      std::string& prev = lines_[static_cast<size_t>(row_ - 1)];
      const size_t at = prev.size();
      prev += line;
      lines_.erase(lines_.begin() + row_);
      --row_;
      --length_;
      col_ = StopAtOrAfter(lines_[static_cast<size_t>(row_)], at);
    }
  } else if (n == "delete" || n == "ctrl+d") {
    if (col_ < line.size()) {
      Erase(col_, NextStop(line, col_));
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      line += lines_[static_cast<size_t>(row_) + 1];
      lines_.erase(lines_.begin() + row_ + 1);
      --length_;
      col_ = StopAtOrAfter(lines_[static_cast<size_t>(row_)], col_);
    }
  } else if (n == "alt+backspace" || n == "ctrl+w") {
    Erase(wordStart(), col_);
  } else if (n == "ctrl+k") {
    Erase(col_, line.size());
  } else if (n == "ctrl+u") {
    Erase(0, col_);
    col_ = 0;
  } else if (n == "left" || n == "ctrl+b") {
    if (col_ > 0) {
      col_ = before();
    } else if (row_ > 0) {
      --row_;
      col_ = lines_[static_cast<size_t>(row_)].size();
    }
  } else if (n == "right" || n == "ctrl+f") {
    if (col_ < line.size()) {
      col_ = NextStop(line, col_);
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  } else if (n == "alt+left" || n == "alt+b") {
    col_ = wordStart();
  } else if (n == "alt+right" || n == "alt+f") {
    while (col_ < line.size() && Blank(line, col_)) col_ = NextStop(line, col_);
    while (col_ < line.size() && !Blank(line, col_)) col_ = NextStop(line, col_);
  } else if (n == "up") {
    CursorUp();
  } else if (n == "down") {
    CursorDown();
  } else if (n == "home" || n == "ctrl+a") {
    col_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    col_ = line.size();
  } else if (n == "ctrl+v") {
    return PasteCmd();
  }
  ClampScroll();
  return nullptr;
}

std::string TextArea::View() const {
  std::string out;
  if (length_ == 0 && !placeholder_.empty()) {
    // Drawn on every frame while the input is empty: kept for its size.
    if (placeholderView_.width != width_ || placeholderView_.height != height_ ||
        placeholderView_.text != placeholder_ ||
        placeholderView_.widths != platform::TerminalWidthsGeneration()) {
      int64_t unused = 0;
      std::string ph = Clean(placeholder_, &unused);
      ph = Drawn(ph, 0, ph.size());
      out = platform::AnsiTruncate(std::string_view(ph).substr(0, ph.find('\n')), width_);
      for (int r = 1; r < height_; ++r) out += '\n';
      placeholderView_ = {placeholder_, width_, height_, platform::TerminalWidthsGeneration(), out};
    }
    return placeholderView_.view;
  }
  const auto rows = Wrap();
  for (int r = 0; r < height_; ++r) {
    if (r > 0) out += '\n';
    const size_t vi = static_cast<size_t>(scroll_) + static_cast<size_t>(r);
    if (vi >= rows.size()) continue;
    const VisualRow& vr = rows[vi];
    std::string row = Drawn(lines_[static_cast<size_t>(vr.line)], vr.start, vr.end);
    // A tab at a row's end draws no further than the row's width.
    if (platform::AnsiWidth(row) > width_) row = platform::AnsiTruncate(row, width_);
    out += row;
  }
  return out;
}

std::optional<CursorPos> TextArea::Cursor() const {
  if (!focused_) return std::nullopt;
  const auto rows = Wrap();
  const size_t vi = CursorRow(rows);
  const int r = static_cast<int>(vi) - scroll_;
  if (r < 0 || r >= height_) return std::nullopt;
  const VisualRow& vr = rows[vi];
  return CursorPos{r, Columns(lines_[static_cast<size_t>(vr.line)], vr.start, col_)};
}

}  // namespace nimbo::term
