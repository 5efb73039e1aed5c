#include "internal/platform/markdown/markdown.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "internal/platform/ansi.h"
#include "internal/platform/fd.h"
#include "internal/platform/highlight/highlight.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/platform/style/style.h"

namespace nimbo::markdown {
namespace {

// -1 unknown, 0 light, 1 dark.
std::atomic<int> background{-1};

struct Palette {
  bool plain;  // "notty": not one escape sequence
  style::Color heading[6];
  style::Color code, link, dim, quote, bullet;
  const char* code_style;  // highlighter style of fenced blocks
};

Palette PaletteFor(const std::string& name) {
  if (name == "light") {
    return {false,     {"#8839EF", "#1E66F5", "#40A02B", "#DF8E1D", "#D20F39", "#4C4F69"},
            "#D20F39", "#1E66F5",
            "#8C8FA1", "#6C6F85",
            "#40A02B", "github"};
  }
  if (name == "dracula") {
    return {false,     {"#BD93F9", "#FF79C6", "#8BE9FD", "#50FA7B", "#F1FA8C", "#F8F8F2"},
            "#50FA7B", "#8BE9FD",
            "#6272A4", "#F8F8F2",
            "#FF79C6", "dracula"};
  }
  if (name == "notty") return {true, {}, {}, {}, {}, {}, {}, ""};
  return {false,     {"#CBA6F7", "#89B4FA", "#A6E3A1", "#F9E2AF", "#F38BA8", "#CDD6F4"},
          "#F9E2AF", "#89B4FA",
          "#6C7086", "#A6ADC8",
          "#A6E3A1", "monokai"};
}

std::string Blanks(int n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : ""; }

std::string TypeName(cmark_node* n) {
  const char* t = cmark_node_get_type_string(n);
  return t != nullptr ? t : "";
}

std::string Literal(cmark_node* n) {
  const char* l = cmark_node_get_literal(n);
  return l != nullptr ? l : "";
}

// A text of the tree as it may be shown. The parser has decoded character
// references by now ("&#27;" is a real ESC, "&#x9b;" a real CSI), so this,
// not the input, is where controls are made visible.
std::string Shown(std::string_view text) { return platform::Sanitize(text); }

// Work done by the calling thread's rendering (bytes scanned before
// parsing, tree nodes visited, bytes of lines written).
thread_local uint64_t tls_work = 0;

// The plain text of an inline subtree (for comparing a link's text to its
// address, and for what lies beyond the nesting cap). Walked with the
// library's iterator: a subtree can be nested thousands deep.
std::string PlainText(cmark_node* n) {
  std::string out;
  uint64_t visited = 0;
  // Depth first through the subtree by its links, without recursion and
  // without the library's iterator (which allocates).
  for (cmark_node* c = cmark_node_first_child(n); c != nullptr;) {
    ++visited;
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        out += Literal(c);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        break;
    }
    if (cmark_node* child = cmark_node_first_child(c); child != nullptr) {
      c = child;
      continue;
    }
    while (c != n && cmark_node_next(c) == nullptr) c = cmark_node_parent(c);
    c = c == n ? nullptr : cmark_node_next(c);
  }
  tls_work += visited;
  return out;
}

class Writer {
 public:
  Writer(const Palette& p, int width)
      : p_(p),
        width_(width),
        escapes_(!p.plain && style::CurrentProfile() != style::Profile::kNone) {}

  std::vector<std::string> Document(cmark_node* doc) {
    std::vector<std::string> lines = Blocks(doc, Avail(width_), false);
    tls_work += work_;
    return lines;
  }

 private:
  // Without a wrap width, blocks get room enough never to wrap.
  static constexpr int kNoWrap = 1 << 28;
  static int Avail(int w) { return w > 0 ? w : kNoWrap; }

  // SGR parameter lists joined, empty ones left out.
  static std::string Codes(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + ";" + b;
  }

  // SGR codes in force while inline content is written, innermost last.
  std::string Open() const {
    if (!escapes_ || sgr_.empty()) return "";
    std::string s = "\x1b[";
    for (size_t i = 0; i < sgr_.size(); ++i) {
      if (i > 0) s += ';';
      s += sgr_[i];
    }
    return s + "m";
  }
  void Push(std::string& out, std::string code) {
    if (!escapes_ || code.empty()) return;
    sgr_.push_back(std::move(code));
    out += Open();
  }
  void Pop(std::string& out) {
    if (!escapes_ || sgr_.empty()) return;
    sgr_.pop_back();
    out += "\x1b[0m";
    out += Open();
  }
  std::string Fg(const style::Color& c) const { return c.Sgr(false, style::CurrentProfile()); }
  std::string Styled(const std::string& text, const std::string& code) {
    if (!escapes_ || code.empty()) return text;
    std::string out;
    Push(out, code);
    out += text;
    Pop(out);
    return out;
  }

  // Nesting is drawn this deep; what lies deeper is drawn without further
  // levels, so the walk's depth (its stack) and the escapes every level
  // repeats stay bounded whatever the text: a reply of ">" x 20,000 or of
  // "**" x 16,000 nests that deep in the parsed tree.
  static constexpr int kMaxInlineNesting = 16;
  static constexpr int kMaxBlockNesting = 64;

  struct Level {
    explicit Level(int& depth) : depth_(depth) { ++depth_; }
    ~Level() { --depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    int& depth_;
  };

  void Inlines(cmark_node* n, std::string& out) {
    if (inline_depth_ >= kMaxInlineNesting) {
      out += Shown(PlainText(n));
      return;
    }
    Level level(inline_depth_);
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
      ++work_;
      Inline(c, out);
    }
  }

  void Inline(cmark_node* n, std::string& out) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
        out += Shown(Literal(n));
        return;
      case CMARK_NODE_SOFTBREAK:
        out += ' ';
        return;
      case CMARK_NODE_LINEBREAK:
        out += '\n';
        return;
      case CMARK_NODE_CODE:
        out += Styled(Shown(Literal(n)), Fg(p_.code));
        return;
      case CMARK_NODE_HTML_INLINE:
        return;  // raw HTML is not shown
      case CMARK_NODE_EMPH:
        Push(out, "3");
        Inlines(n, out);
        Pop(out);
        return;
      case CMARK_NODE_STRONG:
        Push(out, "1");
        Inlines(n, out);
        Pop(out);
        return;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        std::string url = cmark_node_get_url(n) != nullptr ? cmark_node_get_url(n) : "";
        std::string text = PlainText(n);
        // An autolink shows its address once.
        bool bare = text == url || "mailto:" + text == url || text.empty();
        if (!bare) {
          Push(out, Codes("4", Fg(p_.link)));
          Inlines(n, out);
          Pop(out);
          out += ' ';
        }
        if (url.empty()) return;
        url = Shown(url);
        out += Styled(bare ? url : "(" + url + ")", bare ? Codes("4", Fg(p_.link)) : Fg(p_.dim));
        return;
      }
      default:
        break;
    }
    if (TypeName(n) == "strikethrough") {
      if (p_.plain) {
        out += "~~";
        Inlines(n, out);
        out += "~~";
        return;
      }
      Push(out, "9");
      Inlines(n, out);
      Pop(out);
      return;
    }
    Inlines(n, out);
  }

  std::string InlineText(cmark_node* n) {
    sgr_.clear();
    std::string out;
    Inlines(n, out);
    work_ += out.size();
    return out;
  }

  static std::vector<std::string> Wrapped(const std::string& text, int width) {
    return style::Lines(style::Wrap(text, std::max(width, 1)));
  }

  // The blocks under `n`, separated by a blank line unless `tight`. Past
  // the nesting cap, or once less than half the wrap width is left for the
  // text, they are drawn as plain text at this indentation: every level
  // repeats its bar or indentation on each line below it, and text wrapped
  // to a few columns would multiply the lines.
  std::vector<std::string> Blocks(cmark_node* n, int width, bool tight) {
    if (block_depth_ > 0 && (block_depth_ >= kMaxBlockNesting || width < Avail(width_) / 2)) {
      return Flat(n, width);
    }
    Level level(block_depth_);
    std::vector<std::string> out;
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
      ++work_;
      std::vector<std::string> b = Block(c, width);
      if (b.empty()) continue;
      if (!out.empty() && !tight) out.emplace_back();
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

  // The text of every block under `n`, one wrapped paragraph each, without
  // markers, bars or styles.
  std::vector<std::string> Flat(cmark_node* n, int width) {
    std::vector<std::string> out;
    std::string text;
    auto flush = [&] {
      if (text.empty()) return;
      for (auto& l : Wrapped(text, width)) out.push_back(std::move(l));
      text.clear();
    };
    cmark_iter* it = cmark_iter_new(n);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* c = cmark_iter_get_node(it);
      if (c == n) continue;
      ++work_;
      switch (cmark_node_get_type(c)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
          text += Shown(Literal(c));
          break;
        case CMARK_NODE_SOFTBREAK:
          text += ' ';
          break;
        case CMARK_NODE_LINEBREAK:
          text += '\n';
          break;
        case CMARK_NODE_CODE_BLOCK: {
          flush();
          std::string code = style::ExpandTabs(Shown(Literal(c)));
          if (code.ends_with('\n')) code.pop_back();
          text = std::move(code);
          flush();
          break;
        }
        default:
          // The end of any other block ends its paragraph.
          if ((ev == CMARK_EVENT_EXIT || cmark_node_first_child(c) == nullptr) &&
              (cmark_node_get_type(c) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK) {
            flush();
          }
          break;
      }
    }
    cmark_iter_free(it);
    flush();
    return out;
  }

  std::vector<std::string> Block(cmark_node* n, int width) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        return Wrapped(InlineText(n), width);
      case CMARK_NODE_HEADING: {
        int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
        std::string text = std::string(static_cast<size_t>(level), '#') + " " + InlineText(n);
        if (!p_.plain) {
          text = Styled(text, Codes("1", Fg(p_.heading[level - 1])));
        }
        return Wrapped(text, width);
      }
      case CMARK_NODE_CODE_BLOCK:
        return Code(n, width);
      case CMARK_NODE_THEMATIC_BREAK: {
        std::string rule;
        for (int i = 0; i < (width > 0 && width < kNoWrap / 2 ? width : 40); ++i) rule += "─";
        return {Styled(rule, Fg(p_.dim))};
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        std::vector<std::string> inner = Blocks(n, width - 2, false);
        std::string bar = Styled("│", Fg(p_.quote)) + " ";
        for (auto& l : inner) l.insert(0, bar);
        return inner;
      }
      case CMARK_NODE_LIST:
        return List(n, width);
      case CMARK_NODE_HTML_BLOCK:
        return {};
      default:
        break;
    }
    if (TypeName(n) == "table") return Table(n, width);
    return Blocks(n, width, false);
  }

  std::vector<std::string> Code(cmark_node* n, int width) {
    std::string code = Shown(Literal(n));
    if (code.ends_with('\n')) code.pop_back();
    std::string info = cmark_node_get_fence_info(n) != nullptr ? cmark_node_get_fence_info(n) : "";
    std::string lang = info.substr(0, info.find_first_of(" \t"));
    if (!p_.plain) code = highlight::Highlight(code, lang, p_.code_style);
    code = style::ExpandTabs(code);
    std::vector<std::string> out;
    for (auto& l : style::Lines(code)) {
      for (auto& w : Wrapped(l, width - 2)) out.push_back("  " + w);
    }
    return out;
  }

  std::vector<std::string> List(cmark_node* n, int width) {
    bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    bool tight = cmark_node_get_list_tight(n) != 0;
    int number = cmark_node_get_list_start(n);
    // Ordered markers share one width so item texts line up.
    int count = 0;
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) ++count;
    int digits = static_cast<int>(std::to_string(number + std::max(count - 1, 0)).size());
    std::vector<std::string> out;
    for (cmark_node* item = cmark_node_first_child(n); item != nullptr;
         item = cmark_node_next(item), ++number) {
      std::string marker;
      if (TypeName(item) == "tasklist") {
        marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[x] " : "[ ] ";
      } else if (ordered) {
        std::string num = std::to_string(number);
        marker = Blanks(digits - static_cast<int>(num.size())) + num + ". ";
      } else {
        marker = "• ";
      }
      int mw = platform::AnsiWidth(marker);
      std::vector<std::string> body = Blocks(item, width - mw, tight);
      if (body.empty()) body.emplace_back();
      if (!out.empty() && !tight) out.emplace_back();
      std::string shown = Styled(marker, Fg(p_.bullet));
      for (size_t i = 0; i < body.size(); ++i) {
        out.push_back((i == 0 ? shown : Blanks(mw)) + body[i]);
      }
    }
    return out;
  }

  // The columns of a table share the width: a column wider than its share
  // gives way, the widest first, and its cells wrap inside it, each row as
  // tall as its tallest cell, so no text of a cell is lost. Columns give way
  // down to their longest word first; only when that is not enough do words
  // break. A table that cannot give each column one cell's room is shown
  // as one "header: cell" line per cell instead.
  std::vector<std::string> Table(cmark_node* n, int width) {
    uint16_t cols = cmark_gfm_extensions_get_table_columns(n);
    uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
    std::vector<std::vector<std::string>> rows;
    size_t header_rows = 0;
    for (cmark_node* r = cmark_node_first_child(n); r != nullptr; r = cmark_node_next(r)) {
      std::vector<std::string> cells;
      for (cmark_node* c = cmark_node_first_child(r); c != nullptr; c = cmark_node_next(c)) {
        std::string text = InlineText(c);
        std::replace(text.begin(), text.end(), '\n', ' ');
        cells.push_back(std::move(text));
      }
      cells.resize(cols);
      if (cmark_gfm_extensions_get_table_row_is_header(r)) ++header_rows;
      rows.push_back(std::move(cells));
    }
    if (cols == 0) return {};
    std::vector<int> w(cols, 1), word(cols, 1);
    for (const auto& r : rows) {
      for (size_t i = 0; i < cols; ++i) {
        w[i] = std::max(w[i], platform::AnsiWidth(r[i]));
        word[i] = std::max(word[i], LongestWord(r[i]));
      }
    }
    const int seps = 3 * (cols - 1);  // " │ " between columns
    if (width > 0 && width < kNoWrap) {
      const int room = width - seps;
      if (!FitColumns(w, word, room) && !FitColumns(w, std::vector<int>(cols, 1), room)) {
        return Stacked(rows, header_rows, width);
      }
    }
    std::string sep = Styled(" │ ", Fg(p_.dim));
    const std::string lastSep = Styled(" │", Fg(p_.dim));  // before an empty last cell
    std::vector<std::string> out;
    for (size_t r = 0; r < rows.size(); ++r) {
      std::vector<std::vector<std::string>> cells(cols);
      size_t height = 1;
      for (size_t i = 0; i < cols; ++i) {
        cells[i] = Wrapped(rows[r][i], w[i]);
        height = std::max(height, cells[i].size());
      }
      for (size_t k = 0; k < height; ++k) {
        std::string line;
        for (size_t i = 0; i < cols; ++i) {
          if (i > 0) line += sep;
          std::string cell = k < cells[i].size() ? cells[i][k] : "";
          int gap = w[i] - platform::AnsiWidth(cell);
          char a = align != nullptr ? static_cast<char>(align[i]) : 0;
          int left = a == 'r' ? gap : a == 'c' ? gap / 2 : 0;
          if (r < header_rows && !cell.empty()) cell = Styled(cell, "1");
          // The last cell is not filled: no blanks at line ends.
          if (i + 1 == cols) {
            if (!cell.empty()) {
              line += Blanks(left) + cell;
            } else if (i > 0) {
              line.resize(line.size() - sep.size());
              line += lastSep;
            }
          } else {
            line += Blanks(left) + cell + Blanks(gap - left);
          }
        }
        out.push_back(std::move(line));
      }
      if (r + 1 == header_rows) {
        std::string rule;
        for (size_t i = 0; i < cols; ++i) {
          if (i > 0) rule += "─┼─";
          for (int k = 0; k < w[i]; ++k) rule += "─";
        }
        out.push_back(Styled(rule, Fg(p_.dim)));
      }
    }
    return out;
  }

  // The widest run of `text` without a blank.
  static int LongestWord(const std::string& text) {
    int best = 0;
    for (const std::string& w : platform::Split(text, " "))
      best = std::max(best, platform::AnsiWidth(w));
    return best;
  }

  // Narrows the widths `w` to share `room` columns, none below its `floor`:
  // the widest give way first, down to a common cap (the columns at the cap
  // and left of others get the columns left over). False, with `w` as it
  // was, when the floors alone take more than the room.
  static bool FitColumns(std::vector<int>& w, const std::vector<int>& floor, int room) {
    auto total = [&](int cap) {
      long sum = 0;
      for (size_t i = 0; i < w.size(); ++i)
        sum += std::max(std::min(floor[i], w[i]), std::min(w[i], cap));
      return sum;
    };
    const int widest = *std::max_element(w.begin(), w.end());
    if (total(widest) <= room) return true;
    if (total(0) > room) return false;
    int lo = 0, hi = widest;  // total(lo) <= room < total(hi)
    while (hi - lo > 1) {
      const int mid = lo + (hi - lo) / 2;
      (total(mid) <= room ? lo : hi) = mid;
    }
    long left = room - total(lo);
    for (size_t i = 0; i < w.size(); ++i) {
      const int f = std::min(floor[i], w[i]);
      int now = std::max(f, std::min(w[i], lo));
      if (left > 0 && now == lo && w[i] > lo) {
        ++now;
        --left;
      }
      w[i] = now;
    }
    return true;
  }

  // Each body row as its cells, one "header: cell" paragraph each, rows
  // apart by a blank line.
  std::vector<std::string> Stacked(const std::vector<std::vector<std::string>>& rows,
                                   size_t header_rows, int width) {
    std::vector<std::string> out;
    const std::vector<std::string>* head = header_rows > 0 ? &rows[0] : nullptr;
    for (size_t r = header_rows; r < rows.size(); ++r) {
      if (!out.empty()) out.emplace_back();
      for (size_t i = 0; i < rows[r].size(); ++i) {
        std::string label = head != nullptr ? (*head)[i] : "";
        std::string text = label.empty() ? rows[r][i] : Styled(label + ":", "1") + " " + rows[r][i];
        for (std::string& l : Wrapped(text, width)) out.push_back(std::move(l));
      }
    }
    if (out.empty() && head != nullptr) {
      for (const std::string& h : *head) {
        for (std::string& l : Wrapped(Styled(h, "1"), width)) out.push_back(std::move(l));
      }
    }
    return out;
  }

  const Palette& p_;
  int width_;
  bool escapes_;
  std::vector<std::string> sgr_;
  int inline_depth_ = 0;
  int block_depth_ = 0;
  uint64_t work_ = 0;  // added to the thread's count at the end
};

// ---- What the parser library is given ----
//
// The parser library (Debian's cmark-gfm 0.29.0.gfm.6) takes more than
// linear time on a few forms, so a reply of a few hundred kilobytes could
// hold the interface for minutes. A block that holds more of such a form
// than the bounds below allow is shown as plain text instead of being
// parsed. A block is a run of lines up to a blank line, a fenced code block
// with its blank lines counting as one run; every paragraph, table and list
// item the library builds lies inside one. The counts are taken on the raw
// lines, and fences only decide where blocks end, so text the library would
// read differently (a fence that is not one) is counted all the same.

// Splitting a table row of n cells takes n² steps.
constexpr size_t kMaxRowPipes = 128;
// Every line of a table becomes a row of one cell per column, however short
// the line is; and each cell costs about a microsecond to parse and draw,
// so the text as a whole gets a budget of cells too.
constexpr size_t kCellsPerByte = 1;
constexpr size_t kMaxTextCells = size_t{1} << 17;
// Each link walks back over every image opener ("![") still open before it.
// A link closes with "](", or with any "]" once a reference is defined.
constexpr size_t kBracketPairsPerByte = 16;
// Each "@" of a run of address characters rescans the run for an address.
constexpr size_t kMaxAtsPerRun = 16;
// Each ")" or ";" trimmed from the end of a web address rescans it.
constexpr size_t kMaxTrimmedPerAddress = 32;
// Containers (">", list markers) opened on one line cost their square.
constexpr size_t kMaxOpenedPerLine = 32;
// What any block may hold of the products above, however short.
constexpr size_t kSlack = 4096;

struct Piece {
  std::string_view text;
  bool plain;  // shown as plain text, not parsed
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the line at `pos` ends and the next begins: a line ends at LF, CR
// or CR LF, as the parser reads lines.
struct LineSpan {
  size_t end, next;
};
LineSpan LineAt(std::string_view text, size_t pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  if (const size_t cr = text.substr(pos, end - pos).find('\r'); cr != std::string_view::npos) {
    end = pos + cr;
  }
  size_t next = end;
  if (next < text.size()) {
    next += text[next] == '\r' && next + 1 < text.size() && text[next + 1] == '\n' ? 2 : 1;
  }
  return {end, next};
}

// The counts of one block.
class BlockMeter {
 public:
  // Takes one line (without its line end); gives the rest of the line after
  // its container markers, where a fence would start.
  std::string_view Line(std::string_view line) {
    size_t i = 0, opened = 0;
    for (;;) {
      while (i < line.size() && IsBlank(line[i])) ++i;
      if (i >= line.size()) break;
      const char c = line[i];
      if (c == '>') {
        ++opened, ++i;
        continue;
      }
      if ((c == '-' || c == '*' || c == '+') && (i + 1 == line.size() || IsBlank(line[i + 1]))) {
        ++opened, i += 1;
        continue;
      }
      size_t d = i;
      while (d < line.size() && d - i < 9 && line[d] >= '0' && line[d] <= '9') ++d;
      if (d > i && d < line.size() && (line[d] == '.' || line[d] == ')') &&
          (d + 1 == line.size() || IsBlank(line[d + 1]))) {
        ++opened, i = d + 1;
        continue;
      }
      break;
    }
    if (opened > kMaxOpenedPerLine) hostile_ = true;
    const std::string_view rest = line.substr(i);

    // Most lines hold none of the bytes that matter; each count is one
    // quick scan, and the byte-by-byte walks run only on lines that have
    // what they look for.
    size_t pipes = 0;
    if (const size_t first = line.find('|'); first != std::string_view::npos) {
      pipes = static_cast<size_t>(std::count(line.begin() + first, line.end(), '|'));
    }
    // A table's delimiter row: only | : - and blanks.
    if (pipes > 0 && rest.find('-') != std::string_view::npos &&
        rest.find_first_not_of("|:- \t") == std::string_view::npos) {
      columns_ = std::max(columns_, pipes + 1);
    }
    for (size_t k = line.find('!'); k != std::string_view::npos; k = line.find('!', k + 1)) {
      if (k + 1 < line.size() && line[k + 1] == '[') ++images_;
    }
    for (size_t k = line.find(']'); k != std::string_view::npos; k = line.find(']', k + 1)) {
      ++closers_;
      if (k + 1 < line.size() && line[k + 1] == '(') ++inline_closers_;
    }
    if (line.find('@') != std::string_view::npos) CountAddresses(line);
    if (line.find("www.") != std::string_view::npos || line.find("://") != std::string_view::npos) {
      CountWebAddresses(line);
    }
    if (pipes > kMaxRowPipes) hostile_ = true;
    cells_ += columns_;
    return rest;
  }

  size_t cells() const { return cells_; }

  // `references`: the text defines a link reference somewhere.
  bool Hostile(size_t bytes, bool references) const {
    const size_t links = references ? closers_ : inline_closers_;
    return hostile_ || cells_ > kCellsPerByte * bytes + kSlack ||
           images_ * links > kBracketPairsPerByte * bytes + kSlack;
  }

 private:
  static bool AddressChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-' || c == '_' || c == '@';
  }

  // The "@" of each run of address characters.
  void CountAddresses(std::string_view line) {
    size_t at_run = 0;
    for (char c : line) {
      if (!AddressChar(c)) {
        at_run = 0;
      } else if (c == '@' && ++at_run > kMaxAtsPerRun) {
        hostile_ = true;
      }
    }
  }

  // The ")" and ";" of each word that holds a web address.
  void CountWebAddresses(std::string_view line) {
    size_t word = 0, trimmed = 0;
    for (size_t k = 0; k <= line.size(); ++k) {
      const char c = k < line.size() ? line[k] : ' ';
      if (IsBlank(c) || c == '<') {
        const std::string_view w = line.substr(word, k - word);
        if (trimmed > kMaxTrimmedPerAddress &&
            (w.find("www.") != std::string_view::npos || w.find("://") != std::string_view::npos)) {
          hostile_ = true;
        }
        trimmed = 0;
        word = k + 1;
      } else if (c == ')' || c == ';') {
        ++trimmed;
      }
    }
  }

  bool hostile_ = false;
  size_t columns_ = 0;  // of the widest table begun so far
  size_t cells_ = 0;
  size_t images_ = 0, closers_ = 0, inline_closers_ = 0;
};

// Whether a line of the text could define a link reference ("[name]: ..."
// after any indentation and quote markers).
bool DefinesReferences(std::string_view md) {
  tls_work += md.size();
  if (md.find("]:") == std::string_view::npos) return false;
  for (size_t pos = 0; pos < md.size();) {
    const LineSpan span = LineAt(md, pos);
    std::string_view line = md.substr(pos, span.end - pos);
    pos = span.next;
    const size_t start = line.find_first_not_of(" \t>");
    if (start == std::string_view::npos || line[start] != '[') continue;
    if (line.find("]:", start) != std::string_view::npos) return true;
  }
  return false;
}

// The text cut into pieces to parse and pieces to show as plain text: one
// piece to parse when no block is beyond the bounds.
std::vector<Piece> Bounded(std::string_view md) {
  std::vector<Piece> out;
  const bool references = DefinesReferences(md);
  size_t parsed_from = 0;  // start of the blocks not yet handed out
  size_t block = 0;        // start of the current block
  BlockMeter meter;
  char fence = 0;  // '`' or '~' while a fenced block is open
  size_t fence_len = 0;
  size_t cells = 0;  // of the tables handed to the parser so far
  auto end_block = [&](size_t end) {
    const bool over = cells + meter.cells() > kMaxTextCells;
    if (!over) cells += meter.cells();
    if (over || meter.Hostile(end - block, references)) {
      if (block > parsed_from) out.push_back({md.substr(parsed_from, block - parsed_from), false});
      out.push_back({md.substr(block, end - block), true});
      parsed_from = end;
    }
    meter = BlockMeter();
    block = end;
  };
  tls_work += md.size();
  for (size_t pos = 0; pos < md.size();) {
    const LineSpan span = LineAt(md, pos);
    const std::string_view line = md.substr(pos, span.end - pos);
    pos = span.next;
    const std::string_view rest = meter.Line(line);
    size_t run = 0;
    if (!rest.empty() && (rest[0] == '`' || rest[0] == '~')) {
      while (run < rest.size() && rest[run] == rest[0]) ++run;
    }
    if (fence == 0) {
      // An opening fence; a run of backticks with one in the text after it
      // is inline code.
      if (run >= 3 && (rest[0] == '~' || rest.find('`', run) == std::string_view::npos)) {
        fence = rest[0];
        fence_len = run;
        continue;
      }
      if (line.find_first_not_of(" \t") == std::string_view::npos) end_block(pos);
    } else if (run >= fence_len && rest[0] == fence &&
               rest.find_first_not_of(" \t", run) == std::string_view::npos) {
      fence = 0;
    }
  }
  end_block(md.size());
  if (parsed_from < md.size() || out.empty()) {
    out.push_back({md.substr(parsed_from), false});
  }
  return out;
}

cmark_syntax_extension* Extension(const char* name) {
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
  return cmark_find_syntax_extension(name);
}

}  // namespace

std::optional<bool> DarkFromReply(std::string_view reply) {
  auto at = reply.find("]11;rgb:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + 8);
  double rgb[3];
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    unsigned long v = 0;
    while (n < rest.size() && n < 4 && std::isxdigit(static_cast<unsigned char>(rest[n]))) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[n])));
      v = v * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++n;
    }
    if (n == 0) return std::nullopt;
    // One to four hex digits per component, each a fraction of its range.
    rgb[i] = static_cast<double>(v) / static_cast<double>((1ul << (4 * n)) - 1);
    rest.remove_prefix(n);
    if (i < 2) {
      if (rest.empty() || rest.front() != '/') return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2] < 0.5;
}

namespace {
constexpr size_t kProbeReadLimit = 64 << 10;
}  // namespace

bool ProbeBackground(int timeout_ms, ProbeInput* input) {
  int known = background.load();
  if (known >= 0) return known == 1;
  int dark = -1;
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    const platform::Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int fd = tty.get();
    termios saved{};
    if (fd >= 0 && ::tcgetattr(fd, &saved) == 0) {
      termios raw = saved;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(fd, TCSANOW, &raw);
      // The device-attributes query after it is answered by every
      // terminal, so its reply tells us that no background answer is coming
      // and none is left behind in the input.
      static constexpr char kAsk[] = "\x1b]11;?\x1b\\\x1b[c";
      if (::write(fd, kAsk, sizeof kAsk - 1) == static_cast<ssize_t>(sizeof kAsk - 1)) {
        std::string reply;
        pollfd pfd{fd, POLLIN, 0};
        auto answered = [&] {
          auto da = reply.find("\x1b[?");
          return da != std::string::npos && reply.find('c', da) != std::string::npos;
        };
        // Read to the answer's end, past what was typed before it; a long
        // paste meanwhile stays unread for the interface, in order after
        // this.
        while (reply.size() < kProbeReadLimit && !answered() && ::poll(&pfd, 1, timeout_ms) > 0) {
          char buf[256];
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          reply.append(buf, static_cast<size_t>(n));
        }
        if (auto d = DarkFromReply(reply)) dark = *d ? 1 : 0;
        if (input != nullptr) {
          input->answerOwed = !answered();
          input->bytes = std::move(reply);
        }
      }
      ::tcsetattr(fd, TCSANOW, &saved);
    }
  }
  if (dark < 0) {
    // "fg;bg" from some terminals: colours 0..6 and 8 are dark.
    if (const char* fgbg = std::getenv("COLORFGBG"); fgbg != nullptr) {
      std::string_view v(fgbg);
      auto semi = v.rfind(';');
      std::string bg(semi == std::string_view::npos ? v : v.substr(semi + 1));
      int n = std::atoi(bg.c_str());
      if (!bg.empty()) dark = (n == 7 || n >= 9) ? 0 : 1;
    }
  }
  if (dark < 0) dark = 1;
  int expected = -1;
  background.compare_exchange_strong(expected, dark);
  return background.load() == 1;
}

bool BackgroundIsDark() { return background.load() != 0; }

void SetBackgroundDark(bool dark) { background.store(dark ? 1 : 0); }

std::string ResolveStyle(std::string_view name) {
  if (name != "auto") return std::string(name);
  if (!::isatty(STDOUT_FILENO)) return "notty";
  return BackgroundIsDark() ? "dark" : "light";
}

Result<std::unique_ptr<Renderer>> Renderer::Create(const Options& options) {
  const std::string& s = options.style;
  if (s != "auto" && s != "dark" && s != "light" && s != "dracula" && s != "notty") {
    return Failf("unknown markdown style: {}", s);
  }
  return std::unique_ptr<Renderer>(new Renderer(std::max(options.width, 0), ResolveStyle(s)));
}

std::unique_ptr<Renderer> Renderer::Default() {
  return std::unique_ptr<Renderer>(new Renderer(0, ResolveStyle("auto")));
}

uint64_t RenderWorkDone() { return tls_work; }

namespace {

// The lines of one piece that the parser may have.
Result<std::vector<std::string>> ParsedLines(std::string_view markdown, const Palette& palette,
                                             int width) {
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (parser == nullptr) return Fail("markdown: cannot create the parser");
  for (const char* ext : {"table", "strikethrough", "autolink", "tasklist"}) {
    if (cmark_syntax_extension* e = Extension(ext); e != nullptr) {
      cmark_parser_attach_syntax_extension(parser, e);
    }
  }
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* doc = cmark_parser_finish(parser);
  cmark_parser_free(parser);
  if (doc == nullptr) return Fail("markdown: the document could not be parsed");
  std::vector<std::string> lines;
  try {
    lines = Writer(palette, width).Document(doc);
  } catch (...) {
    cmark_node_free(doc);
    throw;
  }
  cmark_node_free(doc);
  return lines;
}

// A piece beyond the parser's bounds, line by line as it stands.
std::vector<std::string> PlainLines(std::string_view text, int width) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    const LineSpan span = LineAt(text, pos);
    std::string line = style::ExpandTabs(Shown(text.substr(pos, span.end - pos)));
    if (line.empty()) {
      out.emplace_back();
    } else {
      for (auto& l : style::Lines(style::Wrap(line, width > 0 ? width : 1 << 28))) {
        out.push_back(std::move(l));
      }
    }
    pos = span.next;
  }
  while (!out.empty() && out.back().find_first_not_of(' ') == std::string::npos) out.pop_back();
  return out;
}

}  // namespace

Result<std::string> Renderer::Render(std::string_view markdown) const {
  try {
    Palette palette = PaletteFor(style_);
    std::vector<std::string> lines;
    for (const Piece& piece : Bounded(markdown)) {
      std::vector<std::string> got;
      if (piece.plain) {
        got = PlainLines(piece.text, width_);
      } else {
        auto parsed = ParsedLines(piece.text, palette, width_);
        if (!parsed) return Fail(parsed.error());
        got = std::move(*parsed);
      }
      if (got.empty()) continue;
      if (!lines.empty()) lines.emplace_back();
      for (auto& l : got) lines.push_back(std::move(l));
    }

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      // Deep nesting can leave less room than a marker needs; the width is
      // a promise to the caller.
      if (width_ > 0 && platform::AnsiWidth(lines[i]) > width_) {
        out += platform::AnsiTruncate(lines[i], width_, "…");
      } else {
        out += lines[i];
      }
    }
    tls_work += out.size();
    if (palette.plain) out = platform::StripAnsi(out);
    return out;
  } catch (const std::exception& e) {
    return Failf("markdown: {}", e.what());
  }
}

}  // namespace nimbo::markdown
