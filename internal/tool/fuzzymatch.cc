#include "internal/tool/fuzzymatch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

using platform::TrimSpace;
using Lines = std::vector<std::string_view>;

// Go-style split at "\n": "" is one empty line, a trailing "\n" gives a last
// empty line. The pieces are views into `s`, so consecutive lines can be
// turned back into their joined text without copying (see Span).
Lines SplitAtNewlines(std::string_view s) {
  Lines out;
  out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1);
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Lines first..last (inclusive) joined by "\n": since they are views into one
// text, that is simply the stretch of the text they cover.
std::string_view Span(const Lines& lines, size_t first, size_t last) {
  const char* begin = lines[first].data();
  const char* end = lines[last].data() + lines[last].size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

Lines TrimAll(const Lines& lines) {
  Lines out;
  out.reserve(lines.size());
  for (auto l : lines) out.push_back(TrimSpace(l));
  return out;
}

// The chain runs every replacer over the same content; splitting and
// trimming its lines once for the whole chain keeps a large file from being
// split (and its line tables allocated and faulted in) once per replacer.
// Set only for the duration of one FuzzyReplace call on its thread.
struct ContentLineCache {
  std::string_view text;
  Lines lines;
  std::optional<Lines> trimmed;
};

// What the calling thread's FuzzyReplace call shares with the replacers,
// thread-local so that they keep their plain signature: the content's lines
// (above), the work done by the matching (lines keyed, bytes scanned, line
// pairs compared) and the call's cancellation.
struct ThreadCall {
  ContentLineCache* lines = nullptr;
  uint64_t work = 0;
  const Context* ctx = nullptr;
};
thread_local ThreadCall tls;

// The lines of `s`: the chain's shared split when `s` is the chain's content,
// else split into `own`.
const Lines& ContentLines(std::string_view s, Lines& own) {
  if (tls.lines != nullptr && tls.lines->text.data() == s.data() &&
      tls.lines->text.size() == s.size()) {
    return tls.lines->lines;
  }
  own = SplitAtNewlines(s);
  return own;
}

// TrimAll of lines got from ContentLines, shared the same way.
const Lines& ContentTrimmed(const Lines& lines, Lines& own) {
  if (tls.lines != nullptr && &lines == &tls.lines->lines) {
    if (!tls.lines->trimmed) tls.lines->trimmed = TrimAll(lines);
    return *tls.lines->trimmed;
  }
  own = TrimAll(lines);
  return own;
}

size_t CountLines(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

size_t LeadingBlanks(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// The smallest indentation among lines that hold something besides spaces
// and tabs; nullopt when there is none.
std::optional<size_t> MinIndent(const Lines& lines, size_t first, size_t count) {
  std::optional<size_t> min;
  for (size_t j = first; j < first + count; ++j) {
    size_t indent = LeadingBlanks(lines[j]);
    if (indent < lines[j].size() && (!min || indent < *min)) min = indent;
  }
  return min;
}

// One line as removeIndentation leaves it, given the block's indentation.
std::string_view Dedent(std::string_view line, std::optional<size_t> min) {
  if (!min || *min == 0) return line;
  if (line.size() >= *min) return line.substr(*min);
  return line.substr(LeadingBlanks(line));
}

bool Canceled() { return tls.ctx != nullptr && tls.ctx->Done(); }

// Knuth-Morris-Pratt over bytes: linear in the text whatever it holds, where
// a plain find degrades to text x pattern on repetitive input.
class ByteSearcher {
 public:
  explicit ByteSearcher(std::string_view pattern) : pat_(pattern), pi_(pattern.size()) {
    for (size_t i = 1, k = 0; i < pat_.size(); ++i) {
      while (k > 0 && pat_[i] != pat_[k]) k = pi_[k - 1];
      if (pat_[i] == pat_[k]) ++k;
      pi_[i] = k;
    }
    tls.work += pat_.size();
  }

  // The first occurrence at or after `from`; npos when none.
  size_t Find(std::string_view text, size_t from) const {
    if (pat_.empty()) return from <= text.size() ? from : std::string_view::npos;
    if (from >= text.size()) return std::string_view::npos;
    size_t k = 0;
    for (size_t i = from; i < text.size(); ++i) {
      while (k > 0 && text[i] != pat_[k]) k = pi_[k - 1];
      if (text[i] == pat_[k]) ++k;
      if (k == pat_.size()) {
        tls.work += i + 1 - from;
        return i + 1 - k;
      }
    }
    tls.work += text.size() - from;
    return std::string_view::npos;
  }

  // Every occurrence, overlapping ones included, ascending.
  std::vector<size_t> FindAll(std::string_view text) const {
    std::vector<size_t> out;
    if (pat_.empty()) return out;
    size_t k = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      while (k > 0 && text[i] != pat_[k]) k = pi_[k - 1];
      if (text[i] == pat_[k]) ++k;
      if (k == pat_.size()) {
        out.push_back(i + 1 - k);
        k = pi_[k - 1];
      }
    }
    tls.work += text.size();
    return out;
  }

 private:
  std::string_view pat_;
  std::vector<size_t> pi_;
};

// Lines turned into small integers by a key (trimmed text, unindented
// text): equal keys, equal numbers; a content line whose key no search line
// has gets -1. Matching windows then is a linear search over numbers.
template <typename KeyFn>
std::pair<std::vector<int>, std::vector<int>> KeyLines(const Lines& content, const Lines& search,
                                                       KeyFn key) {
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> pattern;
  pattern.reserve(search.size());
  for (auto l : search) {
    auto [it, added] = ids.emplace(key(l), static_cast<int>(ids.size()));
    pattern.push_back(it->second);
    tls.work += l.size() + 1;
  }
  std::vector<int> text;
  text.reserve(content.size());
  for (auto l : content) {
    auto it = ids.find(key(l));
    text.push_back(it == ids.end() ? -1 : it->second);
    tls.work += l.size() + 1;
  }
  return {std::move(text), std::move(pattern)};
}

// Start of every window of `text` equal to `pattern` (non-empty), overlapping
// ones included: Knuth-Morris-Pratt over the line numbers.
std::vector<size_t> MatchLineWindows(const std::vector<int>& text,
                                     const std::vector<int>& pattern) {
  const size_t m = pattern.size();
  std::vector<size_t> pi(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = pi[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    pi[i] = k;
  }
  std::vector<size_t> out;
  size_t k = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != pattern[k]) k = pi[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == m) {
      out.push_back(i + 1 - m);
      k = pi[k - 1];
    }
  }
  tls.work += text.size() + m;
  return out;
}

// Hashes of windows of whole lines in O(1) each after a linear pass, so that
// a replacer proposes each distinct window text once: a later window with
// the same text occurs twice by construction and could only be ambiguous.
class WindowHasher {
 public:
  explicit WindowHasher(const Lines& lines)
      : prefix_(lines.size() + 1, 0), pow_(lines.size() + 1, 1) {
    std::hash<std::string_view> h;
    for (size_t i = 0; i < lines.size(); ++i) {
      prefix_[i + 1] = Add(Mul(prefix_[i], kBase), (h(lines[i]) % kMod) + 1);
      pow_[i + 1] = Mul(pow_[i], kBase);
    }
    tls.work += lines.size();
  }
  // Lines [first, first + count).
  uint64_t Of(size_t first, size_t count) const {
    return Add(prefix_[first + count], kMod - Mul(prefix_[first], pow_[count]));
  }

 private:
  static constexpr uint64_t kMod = (uint64_t{1} << 61) - 1;
  static constexpr uint64_t kBase = 1000003;
  static uint64_t Mul(uint64_t a, uint64_t b) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    uint64_t r = static_cast<uint64_t>(p & kMod) + static_cast<uint64_t>(p >> 61);
    return r >= kMod ? r - kMod : r;
  }
  static uint64_t Add(uint64_t a, uint64_t b) {
    uint64_t r = a + b;
    return r >= kMod ? r - kMod : r;
  }
  std::vector<uint64_t> prefix_, pow_;
};

// Keeps the first window of each distinct text, in order.
class DistinctWindows {
 public:
  DistinctWindows(const Lines& lines, size_t count) : hasher_(lines), count_(count) {}
  bool First(size_t first) { return seen_.insert(hasher_.Of(first, count_)).second; }

 private:
  WindowHasher hasher_;
  size_t count_;
  std::unordered_set<uint64_t> seen_;
};

// Line pairs that verifying candidate windows may compare, per replacer: a
// safety net for files built to defeat the linear filters above.
constexpr int64_t kVerifyBudget = int64_t{1} << 23;

// Bytes the candidates' look-ups may scan in all, per byte of content and
// beyond that.
constexpr uint64_t kLookupBytesPerByte = 16;
constexpr uint64_t kLookupSlack = uint64_t{1} << 20;

// Appends normalizeWhitespace(line) without building its word list; lines
// of plain ASCII (nearly all) are split right here.
void AppendNormalized(std::string& out, std::string_view line) {
  const bool ascii = std::all_of(line.begin(), line.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out += normalizeWhitespace(line);
    return;
  }
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  bool pending = false;  // a space is owed before the next word
  const size_t start = out.size();
  for (char c : line) {
    if (space(c)) {
      pending = out.size() > start;
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
}

// Scoring a block costs roughly one unit per compared byte pair. The bound
// keeps a file with thousands of anchor lines (minified code, lines of "}")
// to a few tens of milliseconds; honest edits stay far below it.
constexpr int64_t kBlockScoringBudget = int64_t{1} << 24;

// Edit distance after stripping the common prefix and suffix (which never
// changes the distance). Returns nullopt, with the budget spent, when the
// remaining table would exceed `budget`.
struct LevenshteinRows {
  std::vector<size_t> prev, cur;
};

std::optional<size_t> BoundedLevenshtein(std::string_view a, std::string_view b, int64_t& budget,
                                         LevenshteinRows& rows) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  a.remove_prefix(p);
  b.remove_prefix(p);
  size_t s = 0;
  while (s < a.size() && s < b.size() && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  a.remove_suffix(s);
  b.remove_suffix(s);
  budget -= static_cast<int64_t>(p + s + 1);
  tls.work += p + s + 1;
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();

  int64_t cells = static_cast<int64_t>(a.size()) * static_cast<int64_t>(b.size());
  if (cells > budget) {
    budget = -1;
    return std::nullopt;
  }
  budget -= cells;
  tls.work += static_cast<uint64_t>(cells);

  std::vector<size_t>& prev = rows.prev;
  std::vector<size_t>& cur = rows.cur;
  prev.resize(b.size() + 1);
  cur.resize(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// computeBlockSimilarity over lines that are already trimmed.
// `ida`/`idb`, when given, number the lines so that equal numbers (not -1)
// mean equal lines, which then cost one step instead of a comparison.
std::optional<double> TrimmedBlockSimilarity(std::span<const std::string_view> a,
                                             std::span<const std::string_view> b, int64_t& budget,
                                             LevenshteinRows& rows, std::span<const int> ida = {},
                                             std::span<const int> idb = {}) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t longest = std::max(a.size(), b.size());
  const bool numbered = ida.size() == a.size() && idb.size() == b.size();
  double sum = 0;
  for (size_t p = 0; p < longest; ++p) {
    if (numbered && p < a.size() && p < b.size() && ida[p] >= 0 && ida[p] == idb[p]) {
      sum += 1;
      budget -= 1;
      ++tls.work;
      continue;
    }
    std::string_view la = p < a.size() ? a[p] : std::string_view();
    std::string_view lb = p < b.size() ? b[p] : std::string_view();
    if (la.empty() && lb.empty()) {
      sum += 1;
      budget -= 1;
      ++tls.work;
      continue;
    }
    auto dist = BoundedLevenshtein(la, lb, budget, rows);
    if (!dist || budget < 0) return std::nullopt;
    double len = static_cast<double>(std::max(la.size(), lb.size()));
    sum += 1.0 - static_cast<double>(*dist) / len;
  }
  return sum / static_cast<double>(longest);
}

// The bytes that separate the words of a one-line search text in a content
// line: space, tab, line feed, form feed and carriage return. Words never
// hold one (they are split at every white space).
bool IsWordGap(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// For each line, the leftmost stretch that reads `words` with one or more
// gap bytes between each two: the first word ending a run of non-gap bytes
// (a segment), the middle words equal to the next segments, the last word
// beginning the segment after them. Matched on the sequence of segments, so
// the work is linear in the content whatever the words (a pattern of the
// words joined by "\s+" makes a regular-expression engine walk pattern x
// line, where it cannot be interrupted). Stops early, with what it has, once
// the call is cancelled.
std::vector<std::string_view> SingleLineMatches(const Lines& lines,
                                                const std::vector<std::string>& words) {
  std::vector<std::string_view> out;
  if (words.empty()) return out;
  if (words.size() == 1) {
    const ByteSearcher searcher(words.front());
    for (size_t k = 0; k < lines.size(); ++k) {
      if ((k & 1023) == 0 && Canceled()) return out;
      const std::string_view line = lines[k];
      if (size_t at = searcher.Find(line, 0); at != std::string_view::npos) {
        out.push_back(line.substr(at, words.front().size()));
      }
    }
    return out;
  }
  const std::string_view head = words.front(), tail = words.back();
  // Segments of every line in one sequence, a line break as an entry of its
  // own that equals no word; middle words and segments as numbers.
  constexpr int kBreak = -2, kOther = -1;
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> pattern;
  for (size_t w = 1; w + 1 < words.size(); ++w) {
    auto [it, added] = ids.emplace(words[w], static_cast<int>(ids.size()));
    pattern.push_back(it->second);
  }
  std::vector<int> seq;
  std::vector<std::string_view> seg;
  std::vector<size_t> line_of;
  std::vector<bool> ends_head, starts_tail;
  for (size_t k = 0; k < lines.size(); ++k) {
    if ((k & 1023) == 0 && Canceled()) return out;
    const std::string_view line = lines[k];
    tls.work += line.size() + 1;
    for (size_t i = 0; i < line.size();) {
      if (IsWordGap(line[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < line.size() && !IsWordGap(line[j])) ++j;
      const std::string_view s = line.substr(i, j - i);
      auto it = pattern.empty() ? ids.end() : ids.find(s);
      seq.push_back(it == ids.end() ? kOther : it->second);
      seg.push_back(s);
      line_of.push_back(k);
      ends_head.push_back(s.ends_with(head));
      starts_tail.push_back(s.starts_with(tail));
      i = j;
    }
    seq.push_back(kBreak);
    seg.emplace_back();
    line_of.push_back(k);
    ends_head.push_back(false);
    starts_tail.push_back(false);
  }
  // Start segment of every match of the words, ascending.
  std::vector<size_t> starts;
  const size_t m = pattern.size();
  if (m == 0) {
    for (size_t i = 0; i + 1 < seq.size(); ++i) {
      if (ends_head[i] && starts_tail[i + 1]) starts.push_back(i);
    }
  } else {
    for (size_t h : MatchLineWindows(seq, pattern)) {
      if (h > 0 && h + m < seq.size() && ends_head[h - 1] && starts_tail[h + m]) {
        starts.push_back(h - 1);
      }
    }
  }
  size_t last_line = std::numeric_limits<size_t>::max();
  for (size_t i : starts) {
    if (line_of[i] == last_line) continue;  // the leftmost one of its line is taken
    last_line = line_of[i];
    const char* begin = seg[i].data() + seg[i].size() - head.size();
    const std::string_view last = seg[i + m + 1];
    out.emplace_back(begin, static_cast<size_t>(last.data() + tail.size() - begin));
  }
  tls.work += seq.size();
  return out;
}

}  // namespace

// --- supporting functions ---------------------------------------------------

std::size_t levenshtein(std::string_view a, std::string_view b) {
  int64_t unbounded = std::numeric_limits<int64_t>::max();
  LevenshteinRows rows;
  return *BoundedLevenshtein(a, b, unbounded, rows);
}

double computeBlockSimilarity(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b) {
  int64_t unbounded = std::numeric_limits<int64_t>::max();
  Lines ta = TrimAll(a), tb = TrimAll(b);
  LevenshteinRows rows;
  return *TrimmedBlockSimilarity(ta, tb, unbounded, rows);
}

std::string normalizeWhitespace(std::string_view text) {
  return platform::JoinStrings(platform::Fields(text), " ");
}

std::string removeIndentation(std::string_view text) {
  Lines lines = SplitAtNewlines(text);
  auto min = MinIndent(lines, 0, lines.size());
  if (!min || *min == 0) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t j = 0; j < lines.size(); ++j) {
    if (j > 0) out += '\n';
    out += Dedent(lines[j], min);
  }
  return out;
}

std::string unescapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[i + 1];
      char named = 0;
      switch (e) {
        case 'n':
          named = '\n';
          break;
        case 't':
          named = '\t';
          break;
        case 'r':
          named = '\r';
          break;
        case '\'':
          named = '\'';
          break;
        case '"':
          named = '"';
          break;
        case '`':
          named = '`';
          break;
        case '\\':
          named = '\\';
          break;
        case '$':
          named = '$';
          break;
        default:
          break;
      }
      if (named != 0) {
        out += named;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// --- replacers ----------------------------------------------------------------

std::vector<std::string_view> simpleReplacer(std::string_view, std::string_view find) {
  return {find};
}

std::vector<std::string_view> lineTrimmedReplacer(std::string_view content, std::string_view find) {
  Lines own_lines;
  const Lines& lines = ContentLines(content, own_lines);
  Lines search = TrimAll(SplitAtNewlines(find));
  size_t m = search.size();
  auto [text, pattern] = KeyLines(lines, search, [](std::string_view l) { return TrimSpace(l); });
  DistinctWindows distinct(lines, m);
  std::vector<std::string_view> out;
  for (size_t i : MatchLineWindows(text, pattern)) {
    if (distinct.First(i)) out.push_back(Span(lines, i, i + m - 1));
  }
  return out;
}

std::vector<std::string_view> blockAnchorReplacer(std::string_view content, std::string_view find) {
  Lines search = TrimAll(SplitAtNewlines(find));
  size_t m = search.size();
  if (m < 3) return {};
  Lines own_lines, own_trimmed;
  const Lines& lines = ContentLines(content, own_lines);
  const Lines& trimmed = ContentTrimmed(lines, own_trimmed);
  std::string_view first = search.front(), last = search.back();
  std::span<const std::string_view> search_middle(search.data() + 1, m - 2);

  // Lines that carry the last anchor, ascending: the blocks starting at line
  // i end at those in [i+m-1, i+2m), found by binary search, so that counting
  // the blocks never walks lines that cannot end one.
  std::vector<size_t> ends;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (trimmed[k] == last) ends.push_back(k);
  }
  auto ends_for = [&](size_t i) {
    auto lo = std::lower_bound(ends.begin(), ends.end(), i + m - 1);
    auto hi = std::lower_bound(lo, ends.end(), std::min(i + 2 * m, lines.size()));
    return std::pair(lo, hi);
  };

  // A single block is taken whatever its similarity, so it needs no scoring
  // (and none of the bounded work).
  size_t blocks = 0;
  std::string_view only;
  for (size_t i = 0; i < lines.size() && blocks < 2; ++i) {
    if (trimmed[i] != first) continue;
    auto [lo, hi] = ends_for(i);
    if (lo != hi && blocks == 0) only = Span(lines, i, *lo);
    blocks += static_cast<size_t>(hi - lo);
  }
  if (blocks == 0) return {};
  if (blocks == 1) return {only};

  // Every block costs at least one step per line of the longer middle; when
  // those alone exceed the budget, scoring would end in "nothing" anyway.
  int64_t budget = kBlockScoringBudget;
  {
    int64_t least = 0;
    for (size_t i = 0; i < lines.size() && least <= budget; ++i) {
      if (trimmed[i] != first) continue;
      auto [lo, hi] = ends_for(i);
      for (auto it = lo; it != hi && least <= budget; ++it) {
        const size_t middle = *it - i - 1;
        least += 1 + static_cast<int64_t>(middle == 0 ? 0 : std::max(m - 2, middle));
      }
    }
    tls.work += static_cast<uint64_t>(std::min(least, budget)) / std::max<size_t>(m - 1, 1);
    if (least > budget) return {};
  }

  Lines middle_lines(search_middle.begin(), search_middle.end());
  auto [ids, middle_ids] = KeyLines(trimmed, middle_lines, [](std::string_view l) { return l; });
  LevenshteinRows rows;
  std::string_view best;
  double best_score = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trimmed[i] != first) continue;
    auto [lo, hi] = ends_for(i);
    for (auto it = lo; it != hi; ++it) {
      size_t k = *it;
      budget -= 1;
      if (Canceled()) return {};
      std::span<const std::string_view> block_middle(trimmed.data() + i + 1, k - i - 1);
      std::span<const int> block_ids(ids.data() + i + 1, k - i - 1);
      auto score =
          TrimmedBlockSimilarity(search_middle, block_middle, budget, rows, middle_ids, block_ids);
      if (!score || budget < 0) return {};
      if (*score > best_score) {
        best_score = *score;
        best = Span(lines, i, k);
      }
    }
  }
  if (best_score < 0.3) return {};
  return {best};
}

std::vector<std::string_view> whitespaceNormalizedReplacer(std::string_view content,
                                                           std::string_view find) {
  std::string normalized_find = normalizeWhitespace(find);
  if (normalized_find.empty()) return {};
  Lines own_lines;
  const Lines& lines = ContentLines(content, own_lines);
  std::vector<std::string_view> out;

  if (find.find('\n') == std::string_view::npos) {
    for (std::string_view match : SingleLineMatches(lines, platform::Fields(normalized_find))) {
      out.push_back(match);
    }
    return out;
  }

  // Words never span a line break, so a window's normal form is the
  // non-empty normal forms of its lines joined by spaces: the stretch of the
  // joined content from its first non-empty line to its last one. A window
  // matches when that stretch is an occurrence of the search text's form.
  // Each line's normal form is kept as its place in the joined text.
  std::vector<size_t> offset(lines.size(), 0), length(lines.size(), 0);
  std::string normalized_content;
  normalized_content.reserve(content.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    tls.work += lines[k].size() + 1;
    const size_t before = normalized_content.size();
    if (before > 0) normalized_content += ' ';
    const size_t at = normalized_content.size();
    AppendNormalized(normalized_content, lines[k]);
    if (normalized_content.size() == at) {
      normalized_content.resize(before);
      continue;
    }
    offset[k] = at;
    length[k] = normalized_content.size() - at;
  }
  const std::vector<size_t> hits = ByteSearcher(normalized_find).FindAll(normalized_content);
  if (hits.empty()) return {};
  std::vector<bool> starts(normalized_content.size() + 1, false);
  for (size_t h : hits) starts[h] = true;

  // Nearest non-empty line at or after / at or before each line.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  const size_t n = lines.size();
  std::vector<size_t> next(n + 1, kNone), prev(n, kNone);
  for (size_t k = n; k-- > 0;) next[k] = length[k] == 0 ? next[k + 1] : k;
  for (size_t k = 0; k < n; ++k) prev[k] = length[k] != 0 ? k : (k > 0 ? prev[k - 1] : kNone);

  const size_t m = CountLines(find);
  DistinctWindows distinct(lines, m);
  for (size_t i = 0; i + m <= n; ++i) {
    const size_t f = next[i], l = prev[i + m - 1];
    if (f == kNone || l == kNone || f > l) continue;
    const size_t begin = offset[f], end = offset[l] + length[l];
    if (end - begin == normalized_find.size() && starts[begin] && distinct.First(i)) {
      out.push_back(Span(lines, i, i + m - 1));
    }
  }
  tls.work += n;
  return out;
}

std::vector<std::string_view> indentationFlexibleReplacer(std::string_view content,
                                                          std::string_view find) {
  std::string reference = removeIndentation(find);
  if (reference.empty()) return {};
  Lines ref_lines = SplitAtNewlines(reference);
  size_t m = ref_lines.size();
  Lines own_lines;
  const Lines& lines = ContentLines(content, own_lines);
  // Equal lines after dedenting are equal without their leading blanks; that
  // linear filter leaves only windows worth the exact test.
  auto unindented = [](std::string_view l) { return l.substr(LeadingBlanks(l)); };
  Lines ref_keys;
  ref_keys.reserve(m);
  for (auto l : ref_lines) ref_keys.push_back(unindented(l));
  auto [text, pattern] = KeyLines(lines, ref_keys, unindented);
  DistinctWindows distinct(lines, m);
  int64_t budget = kVerifyBudget;
  std::vector<std::string_view> out;
  for (size_t i : MatchLineWindows(text, pattern)) {
    if (!distinct.First(i)) continue;
    if (budget < 0 || Canceled()) break;
    auto min = MinIndent(lines, i, m);
    bool all = true;
    size_t j = 0;
    for (; j < m && all; ++j) all = Dedent(lines[i + j], min) == ref_lines[j];
    budget -= static_cast<int64_t>(m + j);
    tls.work += m + j;
    if (all) out.push_back(Span(lines, i, i + m - 1));
  }
  return out;
}

std::vector<std::string_view> escapeNormalizedReplacer(std::string_view content,
                                                       std::string_view find) {
  std::string unescaped = unescapeString(find);
  if (unescaped == find) return {};
  std::vector<std::string_view> out;
  if (size_t at = ByteSearcher(unescaped).Find(content, 0); at != std::string_view::npos) {
    out.push_back(content.substr(at, unescaped.size()));
  }
  std::string unescaped_content = unescapeString(content);
  tls.work += content.size();
  if (unescaped_content != content &&
      ByteSearcher(find).Find(unescaped_content, 0) != std::string_view::npos) {
    out.push_back(find);
  }
  return out;
}

std::vector<std::string_view> trimmedBoundaryReplacer(std::string_view content,
                                                      std::string_view find) {
  std::string_view trimmed = TrimSpace(find);
  if (trimmed.empty() || trimmed.size() == find.size()) return {};
  std::vector<std::string_view> out;
  const std::vector<size_t> hits = ByteSearcher(trimmed).FindAll(content);
  if (hits.empty()) return out;
  out.push_back(trimmed);
  // A window of whole lines trims to the text exactly when the text occurs
  // in it with nothing but white space before it on its first line and after
  // it on its last; it then spans as many lines as the text has. The text
  // begins and ends with something else, so that is when it starts where its
  // first line trimmed starts and ends where its last line trimmed ends:
  // compared by position, since one line can hold a hit at every byte.
  Lines own_lines, own_trimmed;
  const Lines& lines = ContentLines(content, own_lines);
  const Lines& trimmed_lines = ContentTrimmed(lines, own_trimmed);
  tls.work += lines.size();
  const size_t m = CountLines(trimmed);
  DistinctWindows distinct(lines, m);
  size_t line = 0;  // the line that holds the current hit
  for (size_t at : hits) {
    while (line + 1 < lines.size() && lines[line + 1].data() <= content.data() + at) ++line;
    if (line + m > lines.size()) break;
    const char* hit = content.data() + at;
    const std::string_view first = trimmed_lines[line], last = trimmed_lines[line + m - 1];
    ++tls.work;
    if (hit != first.data() || hit + trimmed.size() != last.data() + last.size()) continue;
    if (distinct.First(line)) out.push_back(Span(lines, line, line + m - 1));
  }
  return out;
}

std::vector<std::string_view> contextAwareReplacer(std::string_view content,
                                                   std::string_view find) {
  Lines search = TrimAll(SplitAtNewlines(find));
  size_t m = search.size();
  if (m < 3) return {};
  Lines own_lines, own_trimmed;
  const Lines& lines = ContentLines(content, own_lines);
  const Lines& trimmed = ContentTrimmed(lines, own_trimmed);
  tls.work += lines.size();
  DistinctWindows distinct(lines, m);
  int64_t budget = kVerifyBudget;
  for (size_t i = 0; i + m <= lines.size(); ++i) {
    if (trimmed[i] != search.front()) continue;
    if (trimmed[i + m - 1] != search.back()) continue;
    // A window equal to one already scored scores the same.
    if (!distinct.First(i)) continue;
    if (budget < 0 || Canceled()) return {};
    budget -= static_cast<int64_t>(m);
    tls.work += m;
    size_t compared = 0, equal = 0;
    for (size_t j = 1; j + 1 < m; ++j) {
      if (search[j].empty()) continue;
      ++compared;
      if (trimmed[i + j] == search[j]) ++equal;
    }
    if (compared == 0 || static_cast<double>(equal) / static_cast<double>(compared) >= 0.5) {
      return {Span(lines, i, i + m - 1)};
    }
  }
  return {};
}

std::vector<std::string_view> multiOccurrenceReplacer(std::string_view, std::string_view find) {
  return {find};
}

std::span<const NamedReplacer> allReplacers() {
  static constexpr std::array<NamedReplacer, 9> kReplacers = {{
      {"simpleReplacer", simpleReplacer},
      {"lineTrimmedReplacer", lineTrimmedReplacer},
      {"blockAnchorReplacer", blockAnchorReplacer},
      {"whitespaceNormalizedReplacer", whitespaceNormalizedReplacer},
      {"indentationFlexibleReplacer", indentationFlexibleReplacer},
      {"escapeNormalizedReplacer", escapeNormalizedReplacer},
      {"trimmedBoundaryReplacer", trimmedBoundaryReplacer},
      {"contextAwareReplacer", contextAwareReplacer},
      {"multiOccurrenceReplacer", multiOccurrenceReplacer},
  }};
  return kReplacers;
}

// --- FuzzyReplace -------------------------------------------------------------

namespace {

std::string ReplaceEvery(std::string_view content, std::string_view old_text,
                         std::string_view replacement) {
  const ByteSearcher searcher(old_text);
  std::string out;
  size_t from = 0;
  for (size_t at = searcher.Find(content, 0); at != std::string_view::npos;
       at = searcher.Find(content, from)) {
    out.append(content.substr(from, at - from));
    out.append(replacement);
    from = at + old_text.size();
  }
  out.append(content.substr(from));
  return out;
}

// Sets the thread's cancellation for one FuzzyReplace call.
class CancelScope {
 public:
  explicit CancelScope(const Context& ctx) : saved_(tls.ctx) { tls.ctx = &ctx; }
  ~CancelScope() { tls.ctx = saved_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const Context* saved_;
};

}  // namespace

uint64_t fuzzyWorkDone() { return tls.work; }

bool usesCRLF(std::string_view content) {
  const size_t nl = content.find('\n');
  return nl != std::string_view::npos && nl > 0 && content[nl - 1] == '\r';
}

std::string withLineEnding(std::string_view region, std::string_view replacement, bool file_crlf) {
  size_t breaks = 0, crlf = 0;
  for (size_t i = 0; i < region.size(); ++i) {
    if (region[i] != '\n') continue;
    ++breaks;
    if (i > 0 && region[i - 1] == '\r') ++crlf;
  }
  const bool ends_cr = !region.empty() && region.back() == '\r';
  const bool to_crlf = breaks > 0 ? breaks == crlf : (file_crlf || ends_cr);
  if (!to_crlf) return std::string(replacement);
  std::string out;
  out.reserve(replacement.size() + replacement.size() / 16 + 2);
  for (size_t i = 0; i < replacement.size(); ++i) {
    if (replacement[i] == '\n' && (i == 0 || replacement[i - 1] != '\r')) out += '\r';
    out += replacement[i];
  }
  if (ends_cr && (out.empty() || out.back() != '\r')) out += '\r';
  return out;
}

Result<std::string> FuzzyReplace(std::string_view content, std::string_view find,
                                 std::string_view replacement, bool replace_all) {
  return FuzzyReplace(Context(), content, find, replacement, replace_all);
}

Result<std::string> FuzzyReplace(const Context& ctx, std::string_view content,
                                 std::string_view find, std::string_view replacement,
                                 bool replace_all) {
  CancelScope scope(ctx);
  ContentLineCache line_cache{.text = content, .lines = SplitAtNewlines(content), .trimmed = {}};
  ContentLineCache* const saved_lines = std::exchange(tls.lines, &line_cache);
  struct RestoreLines {
    ContentLineCache* saved;
    ~RestoreLines() { tls.lines = saved; }
  } restore_lines{saved_lines};
  const bool crlf = usesCRLF(content);
  bool ambiguous = false;
  std::string_view previous;  // the last candidate looked up
  // Each look-up scans up to the whole content, and a file of distinct
  // lines can yield a candidate per line (each indentation of one text,
  // say), so the look-ups have a budget too: once it is spent, the chain
  // answers as if no later candidate occurred.
  const uint64_t lookup_budget = kLookupBytesPerByte * (content.size() + 1) + kLookupSlack;
  uint64_t lookups = 0;  // work of the look-ups so far
  for (const auto& replacer : allReplacers()) {
    if (ctx.Done()) return Fail(*ctx.Err());
    for (std::string_view candidate : replacer.fn(content, find)) {
      if (ctx.Done()) return Fail(*ctx.Err());
      if (lookups > lookup_budget) break;
      if (candidate.empty()) {
        // Only an empty content holds an empty text exactly once; anywhere
        // else it "occurs" between every pair of bytes.
        if (content.empty()) return std::string(replacement);
        if (!replace_all) ambiguous = true;
        continue;
      }
      // The same text again (the search text proposed by a later replacer)
      // answers as before.
      if (candidate.size() == previous.size() && candidate.data() == previous.data()) continue;
      previous = candidate;
      const uint64_t at_start = tls.work;
      const ByteSearcher searcher(candidate);
      size_t first = searcher.Find(content, 0);
      lookups += tls.work - at_start;
      if (first == std::string_view::npos) continue;
      const std::string adapted = withLineEnding(candidate, replacement, crlf);
      if (replace_all) return ReplaceEvery(content, candidate, adapted);
      // Searching on from the next byte counts overlapping occurrences too,
      // and stops at the second one instead of scanning from the end.
      const uint64_t at_second = tls.work;
      const bool once = searcher.Find(content, first + 1) == std::string_view::npos;
      lookups += tls.work - at_second;
      if (once) {
        std::string out;
        out.reserve(content.size() - candidate.size() + adapted.size());
        out.append(content.substr(0, first));
        out.append(adapted);
        out.append(content.substr(first + candidate.size()));
        return out;
      }
      ambiguous = true;
    }
  }
  return Fail(std::string(ambiguous ? kMultipleMatchesMessage : kNotFoundMessage));
}

}  // namespace nimbo::tool
