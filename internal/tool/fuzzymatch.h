// Fuzzy text replacement for the edit tools.
//
// A model quoting a piece of a file often gets it slightly wrong: different
// indentation, collapsed white space, "\n" written out instead of a line
// break, stray blank lines around it, or a middle line that drifted.
// FuzzyReplace tries nine replacers in a fixed order; each proposes candidate
// texts (pieces of the content as they stand, or the search text itself) and
// the first candidate that occurs exactly once in the content is replaced by
// the new text, inserted as given but for its line breaks, which take the
// replaced region's CRLF ending when it has one.
//
//   auto out = FuzzyReplace(content, old_string, new_string, /*replace_all=*/false);
//   if (!out) return ErrorResult(out.error().What());
//
// Pure functions over byte strings: no files, no shared state, safe from any
// thread.
// Lines are the pieces between "\n" (a carriage return stays in its line);
// trimming removes Unicode white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace nimbo::tool {

inline constexpr std::string_view kMultipleMatchesMessage =
    "Found multiple matches for oldString. Provide more surrounding lines in "
    "oldString to identify the correct match.";
inline constexpr std::string_view kNotFoundMessage = "oldString not found in content";

// Replaces `find` in `content` by `replacement`. With `replace_all` the first
// candidate that occurs at all has every occurrence replaced; otherwise the
// first candidate that occurs exactly once is replaced. Fails with
// kMultipleMatchesMessage when only ambiguous candidates were seen, else with
// kNotFoundMessage. An empty candidate is never replaced in a non-empty
// content (with `replace_all` it would land between every pair of bytes).
//
// Time is linear in the content's size for the line-window replacers and
// the one-line white-space match (matched on word sequences), and bounded
// for the block scoring; the chain stops with ctx's error once ctx is done,
// the long scans of a replacer included. The form without a context runs to
// its end.
Result<std::string> FuzzyReplace(const Context& ctx, std::string_view content,
                                 std::string_view find, std::string_view replacement,
                                 bool replace_all);
Result<std::string> FuzzyReplace(std::string_view content, std::string_view find,
                                 std::string_view replacement, bool replace_all);

// Units of work (lines keyed, bytes scanned, line pairs compared) that the
// calling thread's matching has done so far; tests hold the chain to a
// bound on work rather than on time.
uint64_t fuzzyWorkDone();

// True when the content's first line ends with "\r\n".
bool usesCRLF(std::string_view content);

// `replacement` with the line ending of the `region` it replaces, so that a
// CRLF file never ends up with mixed endings: a region whose breaks are all
// CRLF (or, without breaks, a CRLF file) turns the replacement's bare "\n"
// into "\r\n", and a region that ends in "\r" (a last line found by a
// replacer that ignores it) gets its "\r" back. Otherwise unchanged.
std::string withLineEnding(std::string_view region, std::string_view replacement, bool file_crlf);

// A replacer proposes candidates in its own order, each distinct text once
// (a text seen twice in the content can only be ambiguous). Every candidate is a view
// into `content` or into `find`, so it lives as long as those do.
using Replacer = std::vector<std::string_view> (*)(std::string_view content, std::string_view find);

struct NamedReplacer {
  std::string_view name;
  Replacer fn;
};

// The nine replacers in the order FuzzyReplace tries them.
std::span<const NamedReplacer> allReplacers();

std::vector<std::string_view> simpleReplacer(std::string_view content, std::string_view find);
std::vector<std::string_view> lineTrimmedReplacer(std::string_view content, std::string_view find);
// Blocks anchored by the search text's first and last lines, scored by the
// similarity of their middles. The scoring work is bounded so that a file
// with very many anchor lines answers quickly; past the bound it proposes
// nothing.
std::vector<std::string_view> blockAnchorReplacer(std::string_view content, std::string_view find);
std::vector<std::string_view> whitespaceNormalizedReplacer(std::string_view content,
                                                           std::string_view find);
std::vector<std::string_view> indentationFlexibleReplacer(std::string_view content,
                                                          std::string_view find);
std::vector<std::string_view> escapeNormalizedReplacer(std::string_view content,
                                                       std::string_view find);
std::vector<std::string_view> trimmedBoundaryReplacer(std::string_view content,
                                                      std::string_view find);
std::vector<std::string_view> contextAwareReplacer(std::string_view content, std::string_view find);
std::vector<std::string_view> multiOccurrenceReplacer(std::string_view content,
                                                      std::string_view find);

// Byte-wise edit distance (insertions, deletions, substitutions at cost 1).
std::size_t levenshtein(std::string_view a, std::string_view b);

// Mean per-line similarity of two blocks, in [0, 1]; lines are compared
// trimmed, position by position over the longer block.
double computeBlockSimilarity(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b);

// The text's words joined by single spaces.
std::string normalizeWhitespace(std::string_view text);

// Removes the common leading indentation (spaces and tabs, one byte each) of
// the lines that hold something else.
std::string removeIndentation(std::string_view text);

// Turns the escapes \n \t \r \' \" \` \\ \$ into the characters they name, in
// one left-to-right pass: "\\n" (two backslashes, then n) gives a backslash
// followed by n.
std::string unescapeString(std::string_view text);

}  // namespace nimbo::tool
