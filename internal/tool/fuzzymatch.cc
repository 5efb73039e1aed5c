#include "internal/tool/fuzzymatch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <re2/re2.h>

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

// Scoring a block costs roughly one unit per compared byte pair. The bound
// keeps a file with thousands of anchor lines (minified code, lines of "}")
// to a few tens of milliseconds; honest edits stay far below it.
constexpr int64_t kBlockScoringBudget = int64_t{1} << 24;

// Edit distance after stripping the common prefix and suffix (which never
// changes the distance). Returns nullopt, with the budget spent, when the
// remaining table would exceed `budget`.
std::optional<size_t> BoundedLevenshtein(std::string_view a, std::string_view b,
                                         int64_t& budget) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  a.remove_prefix(p);
  b.remove_prefix(p);
  size_t s = 0;
  while (s < a.size() && s < b.size() && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  a.remove_suffix(s);
  b.remove_suffix(s);
  budget -= static_cast<int64_t>(p + s + 1);
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();

  int64_t cells = static_cast<int64_t>(a.size()) * static_cast<int64_t>(b.size());
  if (cells > budget) {
    budget = -1;
    return std::nullopt;
  }
  budget -= cells;

  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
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
std::optional<double> TrimmedBlockSimilarity(std::span<const std::string_view> a,
                                             std::span<const std::string_view> b,
                                             int64_t& budget) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t longest = std::max(a.size(), b.size());
  double sum = 0;
  for (size_t p = 0; p < longest; ++p) {
    std::string_view la = p < a.size() ? a[p] : std::string_view();
    std::string_view lb = p < b.size() ? b[p] : std::string_view();
    if (la.empty() && lb.empty()) {
      sum += 1;
      budget -= 1;
      continue;
    }
    auto dist = BoundedLevenshtein(la, lb, budget);
    if (!dist || budget < 0) return std::nullopt;
    double len = static_cast<double>(std::max(la.size(), lb.size()));
    sum += 1.0 - static_cast<double>(*dist) / len;
  }
  return sum / static_cast<double>(longest);
}

}  // namespace

// --- supporting functions ---------------------------------------------------

std::size_t levenshtein(std::string_view a, std::string_view b) {
  int64_t unbounded = std::numeric_limits<int64_t>::max();
  return *BoundedLevenshtein(a, b, unbounded);
}

double computeBlockSimilarity(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b) {
  int64_t unbounded = std::numeric_limits<int64_t>::max();
  Lines ta = TrimAll(a), tb = TrimAll(b);
  return *TrimmedBlockSimilarity(ta, tb, unbounded);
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
        case 'n': named = '\n'; break;
        case 't': named = '\t'; break;
        case 'r': named = '\r'; break;
        case '\'': named = '\''; break;
        case '"': named = '"'; break;
        case '`': named = '`'; break;
        case '\\': named = '\\'; break;
        case '$': named = '$'; break;
        default: break;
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

std::vector<std::string_view> lineTrimmedReplacer(std::string_view content,
                                                  std::string_view find) {
  Lines lines = SplitAtNewlines(content);
  Lines search = TrimAll(SplitAtNewlines(find));
  size_t m = search.size();
  std::vector<std::string_view> out;
  for (size_t i = 0; i + m <= lines.size(); ++i) {
    bool all = true;
    for (size_t j = 0; j < m && all; ++j) all = TrimSpace(lines[i + j]) == search[j];
    if (all) out.push_back(Span(lines, i, i + m - 1));
  }
  return out;
}

std::vector<std::string_view> blockAnchorReplacer(std::string_view content,
                                                  std::string_view find) {
  Lines search = TrimAll(SplitAtNewlines(find));
  size_t m = search.size();
  if (m < 3) return {};
  Lines lines = SplitAtNewlines(content);
  Lines trimmed = TrimAll(lines);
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

  int64_t budget = kBlockScoringBudget;
  std::string_view best;
  double best_score = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trimmed[i] != first) continue;
    auto [lo, hi] = ends_for(i);
    for (auto it = lo; it != hi; ++it) {
      size_t k = *it;
      budget -= 1;
      std::span<const std::string_view> block_middle(trimmed.data() + i + 1, k - i - 1);
      auto score = TrimmedBlockSimilarity(search_middle, block_middle, budget);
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
  Lines lines = SplitAtNewlines(content);
  std::vector<std::string_view> out;

  if (find.find('\n') == std::string_view::npos) {
    // Latin-1 so that every byte of the file, valid UTF-8 or not, is one
    // character that the quoted words match literally.
    std::string pattern;
    for (const auto& word : platform::Fields(normalized_find)) {
      if (!pattern.empty()) pattern += R"(\s+)";
      pattern += RE2::QuoteMeta(word);
    }
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    opts.set_max_mem(int64_t{64} << 20);
    RE2 re(pattern, opts);
    if (!re.ok()) return {};
    for (auto line : lines) {
      re2::StringPiece match;
      if (re.Match(line, 0, line.size(), RE2::UNANCHORED, &match, 1)) {
        out.emplace_back(match.data(), match.size());
      }
    }
    return out;
  }

  // Words never span a line break, so a window's normal form is the
  // non-empty normal forms of its lines joined by spaces.
  std::vector<std::string> per_line;
  per_line.reserve(lines.size());
  std::string normalized_content;
  for (auto line : lines) {
    per_line.push_back(normalizeWhitespace(line));
    if (per_line.back().empty()) continue;
    if (!normalized_content.empty()) normalized_content += ' ';
    normalized_content += per_line.back();
  }
  if (normalized_content.find(normalized_find) == std::string::npos) return {};

  std::string_view target = normalized_find;
  size_t m = CountLines(find);
  for (size_t i = 0; i + m <= lines.size(); ++i) {
    size_t pos = 0;
    bool ok = true, any = false;
    for (size_t j = i; j < i + m && ok; ++j) {
      const std::string& piece = per_line[j];
      if (piece.empty()) continue;
      if (any) {
        ok = pos < target.size() && target[pos] == ' ';
        ++pos;
      }
      ok = ok && target.substr(std::min(pos, target.size())).starts_with(piece);
      pos += piece.size();
      any = true;
    }
    if (ok && pos == target.size()) out.push_back(Span(lines, i, i + m - 1));
  }
  return out;
}

std::vector<std::string_view> indentationFlexibleReplacer(std::string_view content,
                                                          std::string_view find) {
  std::string reference = removeIndentation(find);
  if (reference.empty()) return {};
  Lines ref_lines = SplitAtNewlines(reference);
  size_t m = ref_lines.size();
  Lines lines = SplitAtNewlines(content);
  // Equal lines after dedenting are equal without their leading blanks; that
  // cheap test rejects most windows at their first line.
  auto unindented = [](std::string_view l) { return l.substr(LeadingBlanks(l)); };
  std::vector<std::string_view> out;
  for (size_t i = 0; i + m <= lines.size(); ++i) {
    bool candidate = true;
    for (size_t j = 0; j < m && candidate; ++j) {
      candidate = unindented(lines[i + j]) == unindented(ref_lines[j]);
    }
    if (!candidate) continue;
    auto min = MinIndent(lines, i, m);
    bool all = true;
    for (size_t j = 0; j < m && all; ++j) all = Dedent(lines[i + j], min) == ref_lines[j];
    if (all) out.push_back(Span(lines, i, i + m - 1));
  }
  return out;
}

std::vector<std::string_view> escapeNormalizedReplacer(std::string_view content,
                                                       std::string_view find) {
  std::string unescaped = unescapeString(find);
  if (unescaped == find) return {};
  std::vector<std::string_view> out;
  if (size_t at = content.find(unescaped); at != std::string_view::npos) {
    out.push_back(content.substr(at, unescaped.size()));
  }
  std::string unescaped_content = unescapeString(content);
  if (unescaped_content != content && unescaped_content.find(find) != std::string::npos) {
    out.push_back(find);
  }
  return out;
}

std::vector<std::string_view> trimmedBoundaryReplacer(std::string_view content,
                                                      std::string_view find) {
  std::string_view trimmed = TrimSpace(find);
  if (trimmed.empty() || trimmed.size() == find.size()) return {};
  std::vector<std::string_view> out;
  if (content.find(trimmed) != std::string_view::npos) out.push_back(trimmed);
  Lines lines = SplitAtNewlines(content);
  size_t m = CountLines(trimmed);
  for (size_t i = 0; i + m <= lines.size(); ++i) {
    std::string_view window = Span(lines, i, i + m - 1);
    if (TrimSpace(window) == trimmed) out.push_back(window);
  }
  return out;
}

std::vector<std::string_view> contextAwareReplacer(std::string_view content,
                                                   std::string_view find) {
  Lines search = TrimAll(SplitAtNewlines(find));
  size_t m = search.size();
  if (m < 3) return {};
  Lines lines = SplitAtNewlines(content);
  for (size_t i = 0; i + m <= lines.size(); ++i) {
    if (TrimSpace(lines[i]) != search.front()) continue;
    if (TrimSpace(lines[i + m - 1]) != search.back()) continue;
    size_t compared = 0, equal = 0;
    for (size_t j = 1; j + 1 < m; ++j) {
      if (search[j].empty()) continue;
      ++compared;
      if (TrimSpace(lines[i + j]) == search[j]) ++equal;
    }
    if (compared == 0 || static_cast<double>(equal) / static_cast<double>(compared) >= 0.5) {
      return {Span(lines, i, i + m - 1)};
    }
  }
  return {};
}

std::vector<std::string_view> multiOccurrenceReplacer(std::string_view,
                                                      std::string_view find) {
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
  std::string out;
  size_t from = 0;
  for (size_t at = content.find(old_text); at != std::string_view::npos;
       at = content.find(old_text, from)) {
    out.append(content.substr(from, at - from));
    out.append(replacement);
    from = at + old_text.size();
  }
  out.append(content.substr(from));
  return out;
}

}  // namespace

Result<std::string> FuzzyReplace(std::string_view content, std::string_view find,
                                 std::string_view replacement, bool replace_all) {
  bool ambiguous = false;
  for (const auto& replacer : allReplacers()) {
    for (std::string_view candidate : replacer.fn(content, find)) {
      if (candidate.empty()) {
        // Only an empty content holds an empty text exactly once; anywhere
        // else it "occurs" between every pair of bytes.
        if (content.empty()) return std::string(replacement);
        if (!replace_all) ambiguous = true;
        continue;
      }
      size_t first = content.find(candidate);
      if (first == std::string_view::npos) continue;
      if (replace_all) return ReplaceEvery(content, candidate, replacement);
      // Searching on from the next byte counts overlapping occurrences too,
      // and stops at the second one instead of scanning from the end.
      if (content.find(candidate, first + 1) == std::string_view::npos) {
        std::string out;
        out.reserve(content.size() - candidate.size() + replacement.size());
        out.append(content.substr(0, first));
        out.append(replacement);
        out.append(content.substr(first + candidate.size()));
        return out;
      }
      ambiguous = true;
    }
  }
  return Fail(std::string(ambiguous ? kMultipleMatchesMessage : kNotFoundMessage));
}

}  // namespace nimbo::tool
