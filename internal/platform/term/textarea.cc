#include "internal/platform/term/textarea.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "internal/platform/process.h"

namespace nimbo::term {

namespace {

std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    // Tabs take a fixed room we cannot know here; carriage returns would
    // move the terminal's cursor. Neither belongs in the buffer as is.
    if (cp == '\t') {
      for (int i = 0; i < 4; ++i) out.push_back(U' ');
    } else if (cp == '\r') {
      // CRLF is one break; a lone CR is one too.
      if (!(left > 1 && p[1] == '\n')) out.push_back(U'\n');
    } else if (cp == '\n' || cp >= 0x20) {
      if (cp != 0x7f) out.push_back(static_cast<char32_t>(cp));
    }
    p += n;
    left -= n;
  }
  return out;
}

void Encode(char32_t c, std::string& out) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

int CharWidth(char32_t c) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : w;
}

bool IsSpace(char32_t c) { return c == U' '; }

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

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    for (char32_t c : lines_[i]) Encode(c, out);
  }
  return out;
}

int TextArea::Length() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::Reset() {
  lines_.assign(1, std::u32string());
  row_ = col_ = scroll_ = 0;
}

void TextArea::SetValue(std::string_view text) {
  Reset();
  InsertString(text);
}

bool TextArea::InsertString(std::string_view text) { return InsertCodepoints(Decode(text)); }

std::optional<TextArea::Refusal> TextArea::TakeRefusal() { return std::exchange(refusal_, std::nullopt); }

bool TextArea::InsertCodepoints(const std::vector<char32_t>& in, bool paste) {
  if (char_limit_ > 0) {
    const int room = std::max(0, char_limit_ - Length());
    if (in.size() > static_cast<size_t>(room)) {
      refusal_ = Refusal{.paste = paste,
                         .length = static_cast<int>(std::min<size_t>(in.size(), INT32_MAX)),
                         .room = room,
                         .limit = char_limit_};
      return false;
    }
  }
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = in[i];
    auto& line = lines_[static_cast<size_t>(row_)];
    if (c == U'\n') {
      std::u32string rest = line.substr(static_cast<size_t>(col_));
      line.erase(static_cast<size_t>(col_));
      lines_.insert(lines_.begin() + row_ + 1, std::move(rest));
      ++row_;
      col_ = 0;
    } else {
      line.insert(line.begin() + col_, c);
      ++col_;
    }
  }
  ClampScroll();
  return true;
}

void TextArea::CursorStart() { col_ = 0; ClampScroll(); }
void TextArea::CursorEnd() {
  col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
  ClampScroll();
}

// Up and down move by visual rows, keeping the column offset within the row.
void TextArea::CursorUp() {
  auto rows = Wrap();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    bool here = r.line == row_ && col_ >= r.start &&
                (col_ < r.end || (col_ == r.end && (i + 1 == rows.size() || rows[i + 1].line != row_ ||
                                                    rows[i + 1].start != col_)));
    if (!here) continue;
    if (i == 0) {
      col_ = 0;
    } else {
      const auto& up = rows[i - 1];
      row_ = up.line;
      int max = up.end;
      // Landing at the end of a wrapped row would put the cursor on the
      // next row; stay one short of it.
      if (i - 1 + 1 < rows.size() && rows[i].line == up.line && up.end > up.start) max = up.end - 1;
      col_ = std::min(up.start + (col_ - r.start), max);
    }
    break;
  }
  ClampScroll();
}

void TextArea::CursorDown() {
  auto rows = Wrap();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    bool last_of_line = i + 1 == rows.size() || rows[i + 1].line != r.line;
    bool here = r.line == row_ && col_ >= r.start && (col_ < r.end || (col_ == r.end && last_of_line));
    if (!here) continue;
    if (i + 1 == rows.size()) {
      col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    } else {
      const auto& dn = rows[i + 1];
      bool dn_last = i + 2 >= rows.size() || rows[i + 2].line != dn.line;
      int max = dn_last ? dn.end : std::max(dn.start, dn.end - 1);
      row_ = dn.line;
      col_ = std::min(dn.start + (col_ - r.start), max);
    }
    break;
  }
  ClampScroll();
}

std::vector<TextArea::VisualRow> TextArea::Wrap() const {
  std::vector<VisualRow> rows;
  for (int li = 0; li < static_cast<int>(lines_.size()); ++li) {
    const auto& line = lines_[static_cast<size_t>(li)];
    int start = 0;
    int w = 0;
    for (int i = 0; i < static_cast<int>(line.size()); ++i) {
      int cw = CharWidth(line[static_cast<size_t>(i)]);
      if (w + cw > width_ && i > start) {
        rows.push_back({li, start, i});
        start = i;
        w = 0;
      }
      w += cw;
    }
    rows.push_back({li, start, static_cast<int>(line.size())});
    // A full last row leaves no cell for a cursor at the line's end.
    if (li == row_ && col_ == static_cast<int>(line.size()) && w >= width_ && !line.empty()) {
      rows.push_back({li, static_cast<int>(line.size()), static_cast<int>(line.size())});
    }
  }
  return rows;
}

void TextArea::ClampScroll() {
  auto rows = Wrap();
  int cur = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].line != row_ || col_ < rows[i].start) continue;
    bool last = i + 1 == rows.size() || rows[i + 1].line != row_;
    if (col_ < rows[i].end || last) {
      cur = static_cast<int>(i);
      break;
    }
  }
  if (cur < scroll_) scroll_ = cur;
  if (cur >= scroll_ + height_) scroll_ = cur - height_ + 1;
  scroll_ = std::clamp(scroll_, 0, std::max(0, static_cast<int>(rows.size()) - height_));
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
      platform::Command c{.argv = argv, .timeout = std::chrono::seconds(2),
                          .max_output = limit * 2};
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
    InsertCodepoints(Decode(p->text), true);
    return nullptr;
  }
  const auto* k = msg.As<KeyMsg>();
  if (!k) return nullptr;
  const std::string& n = k->name;
  auto& line = lines_[static_cast<size_t>(row_)];
  auto word_left = [&] {
    while (col_ > 0 && IsSpace(line[static_cast<size_t>(col_ - 1)])) --col_;
    while (col_ > 0 && !IsSpace(line[static_cast<size_t>(col_ - 1)])) --col_;
  };
  if (k->IsText()) {
    InsertString(n);
  } else if (n == "enter") {
    InsertCodepoints({U'\n'});
  } else if (n == "backspace" || n == "ctrl+h") {
    if (col_ > 0) {
      line.erase(static_cast<size_t>(--col_), 1);
    } else if (row_ > 0) {
      auto& prev = lines_[static_cast<size_t>(row_ - 1)];
      col_ = static_cast<int>(prev.size());
      prev += line;
      lines_.erase(lines_.begin() + row_);
      --row_;
    }
  } else if (n == "delete" || n == "ctrl+d") {
    if (col_ < static_cast<int>(line.size())) {
      line.erase(static_cast<size_t>(col_), 1);
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      line += lines_[static_cast<size_t>(row_ + 1)];
      lines_.erase(lines_.begin() + row_ + 1);
    }
  } else if (n == "alt+backspace" || n == "ctrl+w") {
    int end = col_;
    word_left();
    line.erase(static_cast<size_t>(col_), static_cast<size_t>(end - col_));
  } else if (n == "ctrl+k") {
    line.erase(static_cast<size_t>(col_));
  } else if (n == "ctrl+u") {
    line.erase(0, static_cast<size_t>(col_));
    col_ = 0;
  } else if (n == "left" || n == "ctrl+b") {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
    }
  } else if (n == "right" || n == "ctrl+f") {
    if (col_ < static_cast<int>(line.size())) {
      ++col_;
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  } else if (n == "alt+left" || n == "alt+b") {
    word_left();
  } else if (n == "alt+right" || n == "alt+f") {
    int len = static_cast<int>(line.size());
    while (col_ < len && IsSpace(line[static_cast<size_t>(col_)])) ++col_;
    while (col_ < len && !IsSpace(line[static_cast<size_t>(col_)])) ++col_;
  } else if (n == "up") {
    CursorUp();
  } else if (n == "down") {
    CursorDown();
  } else if (n == "home" || n == "ctrl+a") {
    col_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    col_ = static_cast<int>(line.size());
  } else if (n == "ctrl+v") {
    return PasteCmd();
  }
  ClampScroll();
  return nullptr;
}

std::string TextArea::View() const {
  std::string out;
  if (Length() == 0 && !placeholder_.empty()) {
    // Drawn on every frame while the input is empty: kept for its size.
    if (placeholderView_.width != width_ || placeholderView_.height != height_ ||
        placeholderView_.text != placeholder_) {
      auto ph = Decode(placeholder_);
      int w = 0;
      for (size_t i = 0; i < ph.size() && ph[i] != U'\n'; ++i) {
        int cw = CharWidth(ph[i]);
        if (w + cw > width_) break;
        Encode(ph[i], out);
        w += cw;
      }
      for (int r = 1; r < height_; ++r) out += '\n';
      placeholderView_ = {placeholder_, width_, height_, out};
    }
    return placeholderView_.view;
  }
  auto rows = Wrap();
  for (int r = 0; r < height_; ++r) {
    if (r > 0) out += '\n';
    size_t vi = static_cast<size_t>(scroll_ + r);
    if (vi >= rows.size()) continue;
    const auto& vr = rows[vi];
    const auto& line = lines_[static_cast<size_t>(vr.line)];
    for (int i = vr.start; i < vr.end; ++i) Encode(line[static_cast<size_t>(i)], out);
  }
  return out;
}

std::optional<CursorPos> TextArea::Cursor() const {
  if (!focused_) return std::nullopt;
  auto rows = Wrap();
  for (size_t vi = 0; vi < rows.size(); ++vi) {
    const auto& vr = rows[vi];
    bool last = vi + 1 == rows.size() || rows[vi + 1].line != vr.line;
    if (vr.line != row_ || col_ < vr.start || !(col_ < vr.end || (col_ == vr.end && last))) continue;
    const int r = static_cast<int>(vi) - scroll_;
    if (r < 0 || r >= height_) return std::nullopt;
    const auto& line = lines_[static_cast<size_t>(vr.line)];
    int col = 0;
    for (int i = vr.start; i < col_; ++i) col += CharWidth(line[static_cast<size_t>(i)]);
    return CursorPos{r, col};
  }
  return CursorPos{0, 0};
}

}  // namespace nimbo::term
