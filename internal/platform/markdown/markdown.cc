#include "internal/platform/markdown/markdown.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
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
    return {false,
            {"#8839EF", "#1E66F5", "#40A02B", "#DF8E1D", "#D20F39", "#4C4F69"},
            "#D20F39", "#1E66F5", "#8C8FA1", "#6C6F85", "#40A02B", "github"};
  }
  if (name == "dracula") {
    return {false,
            {"#BD93F9", "#FF79C6", "#8BE9FD", "#50FA7B", "#F1FA8C", "#F8F8F2"},
            "#50FA7B", "#8BE9FD", "#6272A4", "#F8F8F2", "#FF79C6", "dracula"};
  }
  if (name == "notty") return {true, {}, {}, {}, {}, {}, {}, ""};
  return {false,
          {"#CBA6F7", "#89B4FA", "#A6E3A1", "#F9E2AF", "#F38BA8", "#CDD6F4"},
          "#F9E2AF", "#89B4FA", "#6C7086", "#A6ADC8", "#A6E3A1", "monokai"};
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

// The plain text of an inline subtree (for comparing a link's text to its
// address).
std::string PlainText(cmark_node* n) {
  std::string out;
  for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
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
        out += PlainText(c);
    }
  }
  return out;
}

class Writer {
 public:
  Writer(const Palette& p, int width)
      : p_(p), width_(width), escapes_(!p.plain && style::CurrentProfile() != style::Profile::kNone) {}

  std::vector<std::string> Document(cmark_node* doc) { return Blocks(doc, Avail(width_), false); }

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
  std::string Fg(const style::Color& c) const {
    return c.Sgr(false, style::CurrentProfile());
  }
  std::string Styled(const std::string& text, const std::string& code) {
    if (!escapes_ || code.empty()) return text;
    std::string out;
    Push(out, code);
    out += text;
    Pop(out);
    return out;
  }

  void Inlines(cmark_node* n, std::string& out) {
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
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
    return out;
  }

  static std::vector<std::string> Wrapped(const std::string& text, int width) {
    return style::Lines(style::Wrap(text, std::max(width, 1)));
  }

  // The blocks under `n`, separated by a blank line unless `tight`.
  std::vector<std::string> Blocks(cmark_node* n, int width, bool tight) {
    std::vector<std::string> out;
    for (cmark_node* c = cmark_node_first_child(n); c != nullptr; c = cmark_node_next(c)) {
      std::vector<std::string> b = Block(c, width);
      if (b.empty()) continue;
      if (!out.empty() && !tight) out.emplace_back();
      out.insert(out.end(), b.begin(), b.end());
    }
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
        for (auto& l : inner) l = bar + l;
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
    for (const std::string& w : platform::Split(text, " ")) best = std::max(best, platform::AnsiWidth(w));
    return best;
  }

  // Narrows the widths `w` to share `room` columns, none below its `floor`:
  // the widest give way first, down to a common cap (the columns at the cap
  // and left of others get the columns left over). False, with `w` as it
  // was, when the floors alone take more than the room.
  static bool FitColumns(std::vector<int>& w, const std::vector<int>& floor, int room) {
    auto total = [&](int cap) {
      long sum = 0;
      for (size_t i = 0; i < w.size(); ++i) sum += std::max(std::min(floor[i], w[i]), std::min(w[i], cap));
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
};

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

bool ProbeBackground(int timeout_ms) {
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
        while (reply.size() < 256 && !answered() && ::poll(&pfd, 1, timeout_ms) > 0) {
          char buf[64];
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          reply.append(buf, static_cast<size_t>(n));
        }
        if (auto d = DarkFromReply(reply)) dark = *d ? 1 : 0;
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

Result<std::string> Renderer::Render(std::string_view markdown) const {
  try {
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

    Palette palette = PaletteFor(style_);
    std::vector<std::string> lines;
    try {
      lines = Writer(palette, width_).Document(doc);
    } catch (...) {
      cmark_node_free(doc);
      throw;
    }
    cmark_node_free(doc);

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
    if (palette.plain) out = platform::StripAnsi(out);
    return out;
  } catch (const std::exception& e) {
    return Failf("markdown: {}", e.what());
  }
}

}  // namespace nimbo::markdown
