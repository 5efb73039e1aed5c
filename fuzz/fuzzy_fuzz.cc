// The edit tools' fuzzy replacement chain under random files and edits: no
// crash; the work it does stays within a linear bound (plus the budgeted
// scoring of anchored blocks), so that no file and old string
// can hold a turn; an old string found exactly once is replaced there and
// nowhere else; and any replacement changes one stretch of the file into no
// more than the new string (line endings adapted).
//
// The first input byte sets the replace-all flag; the rest is the file, the
// old string and the new string, separated by "\xff". Run with -timeout as
// the time bound per input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/tool/fuzzymatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo::tool;
  if (size == 0) return 0;
  const bool all = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto take = [&rest] {
    const size_t at = rest.find('\xff');
    std::string_view piece = rest.substr(0, at);
    rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
    return piece;
  };
  const std::string_view content = take(), find = take(), replacement = rest;

  // The scoring of anchored blocks has a budget of its own, whatever the
  // sizes; everything else is linear.
  uint64_t before = fuzzyWorkDone();
  (void)blockAnchorReplacer(content, find);
  const uint64_t scoring = fuzzyWorkDone() - before;
  if (scoring > uint64_t{1} << 25) std::abort();
  before = fuzzyWorkDone();
  auto out = FuzzyReplace(content, find, replacement, all);
  const uint64_t work = fuzzyWorkDone() - before;
  const uint64_t n = content.size(), m = find.size();
  // The candidates' look-ups may take a fixed slack beyond their share.
  if (work > 256 * (n + m + 1) + scoring + (uint64_t{1} << 20)) std::abort();

  if (!out) {
    const std::string what = out.error().What();
    if (what != kNotFoundMessage && what != kMultipleMatchesMessage) std::abort();
    return 0;
  }
  if (all) return 0;
  const size_t first = content.find(find);
  const bool once = !find.empty() && first != std::string_view::npos &&
                    content.find(find, first + 1) == std::string_view::npos;
  if (once && content.find('\r') == std::string_view::npos) {
    std::string want(content.substr(0, first));
    want += replacement;
    want += content.substr(first + find.size());
    if (*out != want) std::abort();
  }
  const std::string& got = *out;
  size_t p = 0;
  while (p < got.size() && p < content.size() && got[p] == content[p]) ++p;
  size_t s = 0;
  while (s < got.size() - p && s < content.size() - p &&
         got[got.size() - 1 - s] == content[content.size() - 1 - s]) {
    ++s;
  }
  const size_t breaks =
      static_cast<size_t>(std::count(replacement.begin(), replacement.end(), '\n'));
  if (got.size() - p - s > replacement.size() + breaks + 1) std::abort();
  return 0;
}
