#include "internal/platform/term/list.h"

#include <algorithm>
#include <utility>

#include "internal/platform/strings.h"

namespace nimbo::term {

void List::SetRows(std::vector<std::vector<std::string>> rows) {
  for (auto& texts : rows) {
    for (std::string& t : texts) t = platform::ToLower(t);
  }
  rows_ = std::move(rows);
  refilter();
}

void List::SetRowCount(size_t n) { SetRows(std::vector<std::vector<std::string>>(n)); }

void List::SetMarks(std::string above, std::string below) {
  above_ = std::move(above);
  below_ = std::move(below);
}

void List::refilter() {
  matches_.clear();
  const std::string f = platform::ToLower(filter_);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const auto& texts = rows_[i];
    if (f.empty() || std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
          return t.find(f) != std::string::npos;
        })) {
      matches_.push_back(i);
    }
  }
}

int64_t List::reachable() const {
  size_t n = matches_.size();
  if (limit_ > 0) n = std::min(n, limit_);
  return static_cast<int64_t>(n);
}

std::optional<size_t> List::SelectedRow() const {
  if (selected_ < 0 || selected_ >= reachable()) return std::nullopt;
  return matches_[static_cast<size_t>(selected_)];
}

Cmd List::Update(const Msg& msg) {
  const KeyMsg* key = msg.As<KeyMsg>();
  if (key == nullptr) return nullptr;
  const std::string& k = key->name;
  const bool up = k == "up" || (!filterable_ && k == "k");
  const bool down = k == "down" || (!filterable_ && k == "j");
  if (rows_.empty() && !filterable_) {
    // Nothing to highlight: the keys scroll the lines. Follow and View keep
    // the offset within them.
    if (up && offset_ > 0) --offset_;
    if (down) ++offset_;
    return nullptr;
  }
  if (up) {
    if (selected_ > 0) --selected_;
    return nullptr;
  }
  if (down) {
    if (selected_ < reachable() - 1) ++selected_;
    return nullptr;
  }
  if (!filterable_) return nullptr;
  if (k == "backspace") {
    if (!filter_.empty()) {
      filter_.pop_back();  // only ASCII is typed in
      refilter();
      selected_ = 0;
      offset_ = 0;
    }
    return nullptr;
  }
  // Key names of one byte are the printable characters; every other key
  // has a longer name ("left", "ctrl+a", "alt+x", "é").
  if (k.size() == 1 && k[0] >= 0x20 && k[0] < 0x7f) {
    filter_ += k;
    refilter();
    selected_ = 0;
    offset_ = 0;
  }
  return nullptr;
}

int64_t List::windowStart(const std::vector<ListLine>& lines) const {
  const int64_t total = static_cast<int64_t>(lines.size());
  const int64_t h = height_;
  if (h <= 0 || total <= h) return 0;
  int64_t start = std::clamp<int64_t>(offset_, 0, total - h);
  if (!SelectedRow()) return start;

  // The highlighted row's lines [first, last], the lines before it that
  // belong to no row (its heading), and for the last row what follows it.
  int64_t first = -1, last = -1;
  for (int64_t i = 0; i < total; ++i) {
    if (lines[static_cast<size_t>(i)].row != selected_) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return start;
  int64_t head = first;
  while (head > 0 && lines[static_cast<size_t>(head - 1)].row < 0) --head;
  int64_t tail = last;
  if (std::none_of(lines.begin() + last + 1, lines.end(),
                   [](const ListLine& l) { return l.row >= 0; })) {
    tail = total - 1;
  }
  // The most of that which fits; at least the row's first lines.
  int64_t lo = first, hi = first + h - 1;
  for (auto [l, r] : {std::pair{head, tail}, {first, tail}, {head, last}, {first, last}}) {
    if (r - l + 1 <= h) {
      lo = l;
      hi = r;
      break;
    }
  }
  if (lo < start) {
    start = lo;
  } else if (hi > start + h - 1) {
    start = hi - h + 1;
  }
  return std::clamp<int64_t>(start, 0, total - h);
}

void List::Follow(const std::vector<ListLine>& lines) { offset_ = windowStart(lines); }

std::string List::View(const std::vector<ListLine>& lines) const {
  const int64_t total = static_cast<int64_t>(lines.size());
  const int64_t start = windowStart(lines);
  const int64_t count = height_ > 0 ? std::min<int64_t>(height_, total) : total;
  std::string out = start > 0 ? above_ : "";
  out += '\n';
  for (int64_t i = start; i < start + count; ++i) {
    out += lines[static_cast<size_t>(i)].text;
    out += '\n';
  }
  if (start + count < total) out += below_;
  return out;
}

}  // namespace nimbo::term
