/*
 * Tests the fuzzy replacement chain at three levels: each replacer's list of candidates against
 * hand-built cases, the chain as a whole (which replacer wins, replacing once or everywhere, the
 * two failure messages, cancellation), and the helper functions it uses. Performance tests read
 * the calling thread's work counter from fuzzyWorkDone before and after a call and assert a bound
 * on that difference; wall-clock times are only printed. One randomized test holds the one-line
 * white-space match to an RE2 expression built from the search's words. Cases are tables of
 * structs looped over, with each case's name streamed into its failure message.
 */
#include "internal/tool/fuzzymatch.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/platform/strings.h"

namespace nimbo::tool {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One row of a replacer table: `want` lists the expected candidates in order, as owned strings,
// and an empty `want` means the replacer must propose nothing.
struct ReplacerCase {
  std::string name;
  std::string content;
  std::string find;
  std::vector<std::string> want;
};

// Replacers return views into the case's content and find, which outlive this call; copying them
// into strings lets gmock compare them with `want` and print both on failure.
std::vector<std::string> Strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// Expects exactly the wanted candidates, in order and in number, so a missing, extra or reordered
// proposal fails the case.
void RunReplacerCases(Replacer fn, const std::vector<ReplacerCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_THAT(Strings(fn(c.content, c.find)), ElementsAreArray(c.want)) << c.name;
  }
}

// These cases show that candidates are the file's own text, with its indentation, trailing blanks
// and carriage returns, and that a window stops before the line break after its last line.
TEST(ReplacerTest, LineTrimmed) {
  RunReplacerCases(lineTrimmedReplacer,
                   {
                       {"indentation differs, file's text proposed",
                        "class A {\n        if (x) {\n            y();\n        }\n}",
                        "    if (x) {\n        y();\n    }",
                        {"        if (x) {\n            y();\n        }"}},
                       {"trailing white space and carriage returns ignored",
                        "a  \r\nb\t\n",
                        "a\nb",
                        {"a  \r\nb\t"}},
                       {"every window, in order", "  x\ny\n x \n", "x", {"  x", " x "}},
                       {"a line that differs beyond white space", "a\nbb\n", "a\nb", {}},
                       {"search longer than content", "a", "a\nb\nc", {}},
                   });
}

// The cases pin the scoring rules: the search needs at least three lines, a block may span up to
// twice the search's line count (three lines allow six, so the eight-line block is refused), the
// best of several blocks must score at least 0.3, and ties go to the first block found.
TEST(ReplacerTest, BlockAnchor) {
  RunReplacerCases(
      blockAnchorReplacer,
      {
          {"one anchored block taken whatever its middle",
           "x\nstart\nfoo\nend\ny",
           "start\ncompletely different\nend",
           {"start\nfoo\nend"}},
          {"block may be longer than the search (up to 2m lines)",
           "start\na\nb\nc\nd\nend",
           "start\na\nend",
           {"start\na\nb\nc\nd\nend"}},
          {"two blocks: the more similar one wins when >= 0.3",
           "start\nqqqqqq\nend\nstart\nvalue = 1\nend",
           "start\nvalue = 2\nend",
           {"start\nvalue = 1\nend"}},
          {"two blocks both below 0.3: none",
           "start\nqqqqqq\nend\nstart\nzzzzzz\nend",
           "start\nvalue = 2\nend",
           {}},
          {"equal scores: the first block found",
           "s\nab\ne\n  s\n  ab\n  e",
           "s\nab!\ne",
           {"s\nab\ne"}},
          {"fewer than three lines: never", "start\nend", "start\nend", {}},
          {"last anchor too far away (beyond 2m lines)", "s\n1\n2\n3\n4\n5\n6\ne", "s\nx\ne", {}},
      });
}

// A one-line search matches inside each line on its own; a search of several lines proposes whole
// windows, and a search ending in a line break proposes its window with that break.
TEST(ReplacerTest, WhitespaceNormalized) {
  RunReplacerCases(whitespaceNormalizedReplacer,
                   {
                       {"one line: leftmost match inside each line",
                        "int  x =\t1; // x = 1\nx = 1",
                        "x = 1",
                        {"x =\t1", "x = 1"}},
                       {"one line: regex metacharacters are literal",
                        "f(a+b) * [c]\nfaab",
                        "f(a+b)  *  [c]",
                        {"f(a+b) * [c]"}},
                       {"one line: bytes that are not UTF-8 match literally",
                        "a \xff\xfe  b",
                        "\xff\xfe b",
                        {"\xff\xfe  b"}},
                       {"several lines: windows whose words equal the search's",
                        "foo(a,\n      b)\nfoo(a, b)\n",
                        "foo(a,   b)\n",
                        {"foo(a,\n      b)", "foo(a, b)\n"}},
                       {"several lines: window as it stands",
                        "x\nfoo(a,\n   b);\ny",
                        "foo(a,\nb);",
                        {"foo(a,\n   b);"}},
                       {"all white space: none", "a b", " \t ", {}},
                   });
}

// The one-line case is matched on word sequences; held here to the
// regular expression it stands for (the words quoted, joined by "\s+",
// leftmost match per line) over random lines of few distinct bytes, where
// words repeat, overlap and meet every kind of gap.
TEST(ReplacerTest, WhitespaceNormalizedOneLineAgreesWithTheRegularExpression) {
  // Few distinct pieces so that words repeat and overlap; the gaps mix several white-space bytes
  // with the two-byte no-break space, and "." is a regex metacharacter that must come out quoted.
  const std::string alphabet[] = {"a",  "b",  "ab", " ",        "  ", "\t",
                                  "\r", "\f", "\v", "\xc2\xa0", "."};
  // Fixed seed for a linear congruential generator, so a failing round repeats on every run;
  // next(n) takes the state's high bits modulo n, giving a value in [0, n).
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto text = [&](uint32_t pieces) {
    std::string out;
    for (uint32_t i = 0; i < pieces; ++i) out += alphabet[next(std::size(alphabet))];
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string content;
    // Content of one to four lines of up to fifteen pieces each, joined by "\n"; the search has
    // one to eight pieces.
    for (uint32_t l = 0, n = 1 + next(4); l < n; ++l) content += (l ? "\n" : "") + text(next(16));
    const std::string find = text(1 + next(8));
    std::vector<std::string> want;
    std::string pattern;
    // The expected pattern joins the normalized search's words, each quoted, by \s+; a search of
    // only white space leaves the pattern empty and `want` empty, matching the replacer's "none"
    // for such searches.
    for (const std::string& w : platform::Fields(normalizeWhitespace(find))) {
      pattern += (pattern.empty() ? "" : R"(\s+)") + RE2::QuoteMeta(w);
    }
    if (!pattern.empty()) {
      RE2::Options opts;
      // Latin-1 makes RE2 read one byte per character, so every byte sequence the generator builds
      // compiles and matches instead of being rejected as bad UTF-8.
      opts.set_encoding(RE2::Options::EncodingLatin1);
      RE2 re(pattern, opts);
      ASSERT_TRUE(re.ok());
      // At most one expected match per line, the leftmost, taken line by line in order; lines are
      // split on "\n" alone, so a "\r" stays inside its line as it does for the replacer.
      for (const std::string& line : platform::Split(content, "\n")) {
        re2::StringPiece match;
        if (re.Match(line, 0, line.size(), RE2::UNANCHORED, &match, 1)) {
          want.emplace_back(match.data(), match.size());
        }
      }
    }
    EXPECT_THAT(Strings(whitespaceNormalizedReplacer(content, find)), ElementsAreArray(want))
        << "content " << ::testing::PrintToString(content) << " find "
        << ::testing::PrintToString(find);
  }
}

// Windows are compared after each side loses its common indentation, so only the relative
// indentation must agree, and the candidate is the file's text with its own indentation.
TEST(ReplacerTest, IndentationFlexible) {
  RunReplacerCases(
      indentationFlexibleReplacer,
      {
          {"relative indentation kept",
           "    if x:\n        y\n    z",
           "if x:\n    y",
           {"    if x:\n        y"}},
          {"relative indentation differs: no match", "    if x:\n    y", "if x:\n    y", {}},
          {"tab counts as one byte",
           "\t\tif x:\n\t\t\ty",
           "\tif x:\n\t\ty",
           {"\t\tif x:\n\t\t\ty"}},
      // Two windows, one text: it is proposed once (a repeat could only be
      // ambiguous again).
          {"blank lines match blank lines", "a\n\n\n", "\n", {"\n"}},
          {"reference empty: none", "\n\n", "", {}},
      });
}

// The replacer acts only when the search holds an escape; it proposes the file's text equal to the
// unescaped search, or the search itself when the unescaped content contains it.
TEST(ReplacerTest, EscapeNormalized) {
  RunReplacerCases(
      escapeNormalizedReplacer,
      {
          {"written-out line break found as a real one",
           "a\nprint(\"hi\")\nb",
           R"(print(\"hi\")\nb)",
           {"print(\"hi\")\nb"}},
          {"no escape in the search: none", "a\nb", "a b", {}},
      // The content holds escapes and, unescaped, contains the search text.
          {"search itself when the unescaped content contains it", R"(x\\n)", R"(x\n)", {R"(x\n)"}},
      });
}

// A search that trimming leaves unchanged gives nothing; otherwise the trimmed search comes first,
// then each window whose trimmed text equals it.
TEST(ReplacerTest, TrimmedBoundary) {
  RunReplacerCases(trimmedBoundaryReplacer,
                   {
                       {"blank lines around a block",
                        "x\nfoo\nbar\ny",
                        "\n\nfoo\nbar\n\n",
                        {"foo\nbar", "foo\nbar"}},
                       {"window whose trimmed text equals the trimmed search",
                        "x\n  foo\nbar  \ny",
                        "\n  foo\nbar  \n",
                        {"foo\nbar", "  foo\nbar  "}},
                       {"nothing to trim: none", "foo", "foo", {}},
                       {"only white space: none", "  ", "  ", {}},
                   });
}

// First and last lines anchor a window as long as the search; at least half of the non-blank
// middle search lines must equal the window's lines after trimming: one of two passes, one of
// three does not.
TEST(ReplacerTest, ContextAware) {
  RunReplacerCases(
      contextAwareReplacer,
      {
          {"half of the middle lines equal",
           "f {\n  a\n  b\n}",
           "f {\na\nX\n}",
           {"f {\n  a\n  b\n}"}},
          {"fewer than half equal", "f {\n  a\n  b\n  c\n}", "f {\na\nX\nY\n}", {}},
          {"blank search lines are not compared",
           "f {\n  a\n  b\n}",
           "f {\n\n\n}",
           {"f {\n  a\n  b\n}"}},
          {"first qualifying window only", "f {\n1\n}\nf {\n2\n}", "f {\n\n}", {"f {\n1\n}"}},
          {"two lines: never", "a\nb", "a\nb", {}},
      });
}

// Both propose the search text unchanged whatever the content; FuzzyReplace alone decides whether
// it occurs once.
TEST(ReplacerTest, SimpleAndMultiOccurrenceProposeTheSearchText) {
  for (Replacer fn : {simpleReplacer, multiOccurrenceReplacer}) {
    EXPECT_THAT(Strings(fn("whatever", "a b")), ElementsAreArray({"a b"}));
  }
}

// The order is behaviour: an earlier replacer's unique candidate wins even where a later one would
// pick other text.
TEST(ReplacerTest, OrderOfTheChain) {
  std::vector<std::string_view> names;
  for (const auto& r : allReplacers()) names.push_back(r.name);
  EXPECT_THAT(names,
              ElementsAreArray({"simpleReplacer", "lineTrimmedReplacer", "blockAnchorReplacer",
                                "whitespaceNormalizedReplacer", "indentationFlexibleReplacer",
                                "escapeNormalizedReplacer", "trimmedBoundaryReplacer",
                                "contextAwareReplacer", "multiOccurrenceReplacer"}));
}

// Each case is built so that the named replacer is the first whose candidate
// occurs exactly once; later replacers would pick something else or nothing.
TEST(FuzzyReplaceTest, FirstReplacerThatMatchesWins) {
  struct Case {
    std::string winner;
    std::string content;
    std::string find;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"simpleReplacer", "a foo b", "foo", "a NEW b"},
      // trimmedBoundaryReplacer would propose "foo", which occurs twice.
      {"lineTrimmedReplacer", "foo bar\nfoo\n\nend", "  foo\n", "foo bar\nNEW\nend"},
      {"blockAnchorReplacer", "if (a) {\n  old();\n}\n", "if (a) {\n  call();\n}", "NEW\n"},
      {"whitespaceNormalizedReplacer", "x = foo(  a,b )\n", "foo( a,b )", "x = NEW\n"},
      {"escapeNormalizedReplacer", "say(\"a\tb\")", R"(say(\"a\tb\"))", "NEW"},
      {"trimmedBoundaryReplacer", "x\nfoo\nbar\ny", "\n\nfoo\nbar\n\n", "x\nNEW\ny"},
      // Two blocks anchored by "f {" ... "}" score below 0.3, so blockAnchorReplacer
      // proposes nothing; the blank search lines are not compared by contextAwareReplacer.
      {"contextAwareReplacer", "f {\n  a\n  b\n  c\n  r\n}\nx\n}\n", "f {\n\n\n\n  r\n}",
       "NEW\nx\n}\n"},
  };
  // Each case is checked twice: the replaced output, and that no replacer ahead of the winner in
  // allReplacers had a candidate occurring exactly once.
  for (const auto& c : cases) {
    auto got = FuzzyReplace(c.content, c.find, "NEW", false);
    ASSERT_TRUE(got.has_value()) << c.winner << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.winner;

    // No replacer before the winner has a candidate that occurs once.
    for (const auto& r : allReplacers()) {
      // Stops at the winner's name; a winner spelled unlike any name in allReplacers makes the
      // loop check every replacer.
      if (r.name == c.winner) break;
      for (auto cand : r.fn(c.content, c.find)) {
        // Empty candidates are skipped because FuzzyReplace never replaces one in non-empty
        // content, so they cannot have won.
        if (cand.empty()) continue;
        // A candidate occurs once exactly when its first and last positions coincide; rfind also
        // finds overlapping occurrences, as in "aaa" holding "aa" twice, while an absent candidate
        // (npos) passes.
        size_t first = std::string_view(c.content).find(cand);
        EXPECT_TRUE(first == std::string::npos || std::string_view(c.content).rfind(cand) != first)
            << c.winner << " case matched earlier by " << r.name;
      }
    }
  }
}

TEST(FuzzyReplaceTest, OnceEverywhereAndFailures) {
  struct Case {
    std::string name;
    std::string content, find, replacement;
    bool replace_all;
    std::string want;  // empty with want_error set
    std::string_view want_error;
  };
  // With replace_all, occurrences go left to right without overlap, so "aaaa" gives "bb"; a blank
  // search line proposes only empty lines, which are never replaced, so it fails as not found
  // rather than as ambiguous.
  const std::vector<Case> cases = {
      {"exact once", "one two three", "two", "2", false, "one 2 three", {}},
      {"exact twice", "x y x", "x", "z", false, "", kMultipleMatchesMessage},
      {"overlapping occurrences are several", "aaa", "aa", "b", false, "", kMultipleMatchesMessage},
      {"replace all exact", "x y x z x", "x", "w", true, "w y w z w", {}},
      {"replace all without overlap", "aaaa", "aa", "b", true, "bb", {}},
      // The first window found is "  a;\n  b;"; its every occurrence goes, the
      // differently indented block stays.
      {"replace all after trimming lines",
       "  a;\n  b;\n\t a;\n\t b;\n  a;\n  b;",
       "a;\nb;",
       "X",
       true,
       "X\n\t a;\n\t b;\nX",
       {}},
      {"replacement inserted as given, not re-indented",
       "{\n\t\tv = 1;\n}",
       "    v = 1;",
       "    v = 2;",
       false,
       "{\n    v = 2;\n}",
       {}},
      {"not found", "abc", "xyz", "q", false, "", kNotFoundMessage},
      {"not found with replace all", "abc", "xyz", "q", true, "", kNotFoundMessage},
      {"empty content, empty search", "", "", "new", false, "new", {}},
      {"empty content, empty search, replace all", "", "", "new", true, "new", {}},
      // An empty text "occurs" at every position: never a unique match...
      {"empty search in non-empty content", "abc", "", "X", false, "", kMultipleMatchesMessage},
      // ... and never replaced everywhere (which would give "XaXbXcX").
      {"empty search, replace all", "abc", "", "X", true, "", kNotFoundMessage},
      {"blank search line proposes empty lines only", "a\n\nb", "   ", "X", true, "",
       kNotFoundMessage},
  };
  // An empty want_error selects the success branch; every error case has an empty `want`.
  for (const auto& c : cases) {
    auto got = FuzzyReplace(c.content, c.find, c.replacement, c.replace_all);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // On an unexpected success the produced text is printed to show which replacement happened.
      ASSERT_FALSE(got.has_value()) << c.name << ": got " << *got;
      EXPECT_EQ(got.error().What(), c.want_error) << c.name;
    }
  }
}

TEST(FuzzyReplaceTest, AmbiguousCandidateFallsThroughToLaterReplacers) {
  // "x y" occurs twice as it stands; the one line that matches it only with
  // normalised white space is unique, so that one is replaced.
  auto got = FuzzyReplace("x  y\nx y\nx y", "x y", "NEW", false);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, "NEW\nx y\nx y");
}

// Each pair runs in both orders since the distance is symmetric; the last case shows it counts
// bytes, not code points.
TEST(SupportTest, Levenshtein) {
  struct Case {
    std::string a, b;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"abc", "abc", 0},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"abcdef", "azcdxf", 2},
      {"\xc3\xa9", "e", 2},  // "é" is two bytes, both differ from "e"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levenshtein(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(levenshtein(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// Worked values: "abcd" against "abcf" is one differing byte of four, 0.75; {"a"} against {"a",
// "x"} averages 1 and 0 over the longer block's two lines, 0.5, while an extra blank line still
// scores 1.
TEST(SupportTest, ComputeBlockSimilarity) {
  struct Case {
    std::string name;
    std::vector<std::string_view> a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {"both empty", {}, {}, 1.0},
      {"one empty", {"a"}, {}, 0.0},
      {"equal after trimming", {"  a", "b "}, {"a", "\tb"}, 1.0},
      {"one byte of four differs", {"abcd"}, {"abcf"}, 0.75},
      {"extra blank line scores 1", {"a"}, {"a", "   "}, 1.0},
      {"extra non-blank line scores 0", {"a"}, {"a", "x"}, 0.5},
      {"blank against text scores 0", {""}, {"x"}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(computeBlockSimilarity(c.a, c.b), c.want) << c.name;
  }
}

// Line breaks count as white space like spaces and tabs, and a text of white space alone
// normalizes to the empty string.
TEST(SupportTest, NormalizeWhitespace) {
  EXPECT_EQ(normalizeWhitespace("  a \t b\n\n c  "), "a b c");
  EXPECT_EQ(normalizeWhitespace(" \n\t"), "");
  EXPECT_EQ(normalizeWhitespace("a\xc2\xa0"
                                "b"),
            "a b");  // U+00A0 is white space too
}

// The common indentation is measured in bytes over lines holding other text: in the fourth case it
// is four, so the two-byte blank line becomes empty and the six-byte one keeps two spaces.
TEST(SupportTest, RemoveIndentation) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"    a\n      b", "a\n  b"},
      {"\t\ta\n\t\t\tb", "a\n\tb"},
      {"  a\n\tb", " a\nb"},  // a tab counts as one byte
      {"    a\n  \n      \n    b", "a\n\n  \nb"},  // short blank lines lose all
      {"a\n  b", "a\n  b"},                       // nothing in common
      {"   \n  ", "   \n  "},                    // no line holds anything
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(removeIndentation(c.in), c.want) << c.in;
}

// Unknown escapes and a trailing lone backslash pass through unchanged, while a double backslash
// is consumed before the byte that follows it.
TEST(SupportTest, UnescapeString) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {R"(a\nb\tc\rd)", "a\nb\tc\rd"},
      {R"(\'\"\`\$)", "'\"`$"},
      {R"(\\)", "\\"},
      // One left-to-right pass: the double backslash is taken first.
      {R"(\\n)", R"(\n)"},
      {R"(\\\n)", "\\\n"},
      {R"(\q)", R"(\q)"},   // unknown escapes stay
      {"end\\", "end\\"},  // trailing backslash stays
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeString(c.in), c.want) << c.in;
}

// A file of one-line statements with short "{" / "}" lines everywhere:
// thousands of anchor lines for blockAnchorReplacer.
std::string CodeFile(int functions) {
  std::string out;
  for (int i = 0; i < functions; ++i) {
    // Five lines per function, so 2000 functions give 10,000 lines; "{{" and "}}" are fmt's
    // escaped braces.
    out += fmt::format("void f{}() {{\n  int a = {};\n  int b = a * {};\n  return;\n}}\n", i, i, i);
  }
  return out;
}

// The counter belongs to the calling thread, so fn must do its matching on this thread for its
// work to be counted.
uint64_t WorkOf(const std::function<void()>& fn) {
  const uint64_t before = fuzzyWorkDone();
  fn();
  return fuzzyWorkDone() - before;
}

// Mean milliseconds per call over `runs` calls; only printed, never asserted, since it varies with
// the build and the machine.
double MillisPerCall(const std::function<void()>& fn, int runs) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / runs;
}

TEST(FuzzyReplacePerformanceTest, TenThousandLinesWhereOnlyLateReplacersMatch) {
  // Work is bounded at 64 units per content byte for both searches below.
  const std::string content = CodeFile(2000);  // 10,000 lines
  // Only contextAwareReplacer matches: two anchored blocks score below 0.3.
  const std::string late = "void f1234() {\n\n\n\n}";
  auto got = FuzzyReplace(content, late, "X", false);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  // The five lines of f1234 are replaced but not the line break after its "}", so "X" is followed
  // directly by that break and the next function.
  EXPECT_NE(got->find("X\nvoid f1235() {"), std::string::npos);

  // Nothing matches: every replacer scans the whole file.
  const std::string none = "void g() {\n  int a = 1;\n  return;\n}";
  ASSERT_FALSE(FuzzyReplace(content, none, "X", false).has_value());

  // Timings are printed for inspection only; the assertions below use work.
  double late_ms = MillisPerCall([&] { (void)FuzzyReplace(content, late, "X", false); }, 10);
  double none_ms = MillisPerCall([&] { (void)FuzzyReplace(content, none, "X", false); }, 10);
  std::printf("FuzzyReplace on 10,000 lines: late match %.2f ms, no match %.2f ms\n", late_ms,
              none_ms);
  // Held to work, not time, so that debug builds on a busy machine pass.
  EXPECT_LT(WorkOf([&] { (void)FuzzyReplace(content, late, "X", false); }), 64 * content.size());
  EXPECT_LT(WorkOf([&] { (void)FuzzyReplace(content, none, "X", false); }), 64 * content.size());
}

// Files where each window of lines almost matches: a search that tests every
// window line by line does lines x search-lines work.
TEST(FuzzyReplacePerformanceTest, RepetitiveFilesTakeLinearWork) {
  std::string braces;
  while (braces.size() < 120 * 1024) braces += "    }\n";
  std::string as;
  // 32,000 lines of "a", 64,000 bytes.
  for (int i = 0; i < 32000; ++i) as += "a\n";
  // One text at every indentation: each line is a candidate of its own,
  // found only after the lines before it.
  std::string indented;
  // Line i has i spaces before "x", so the 700 lines all trim to the same text.
  for (int i = 1; i <= 700; ++i) indented += std::string(i, ' ') + "x\n";
  // A single 200,000-byte line without a break, for the one-line white-space match.
  const std::string one_line(200000, 'x');
  auto repeat = [](std::string_view line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  // The content is held by reference so the large texts are not copied for each case; they outlive
  // `cases`.
  struct Case {
    const char* name;
    const std::string& content;
    std::string find;
  };
  // Each search matches a long run of file lines except at its edges (first line, last line,
  // missing final break, padding), so very many windows nearly match.
  const std::vector<Case> cases = {
      {"braces, unindented search", braces, repeat("}\n", 2000)},
      {"braces, exact search", braces, repeat("    }\n", 2000)},
      {"braces, last line differs", braces, repeat("    }\n", 1999) + "x"},
      {"braces, first line differs", braces, "x\n" + repeat("    }\n", 1999)},
      {"braces, no final line break", braces, repeat("}\n", 1999) + "}"},
      {"braces, padded", braces, "  \n" + repeat("}\n", 1999) + "}  \n"},
      {"a lines, half of them", as, repeat("a\n", 16000)},
      {"a lines, half without the last break", as, repeat("a\n", 15999) + "a"},
      {"a lines, spaced out", as, repeat("a \n", 16000) + "b"},
      {"one text at every indentation", indented, "x"},
      {"a one-line file and a one-byte text", one_line, " x "},
  };
  for (const Case& c : cases) {
    const uint64_t work = WorkOf([&] { (void)FuzzyReplace(c.content, c.find, "X", false); });
    const double ms = MillisPerCall([&] { (void)FuzzyReplace(c.content, c.find, "X", false); }, 3);
    std::printf("%s: %.2f ms, work %llu\n", c.name, ms, static_cast<unsigned long long>(work));
    // The bound counts the search's size as well, since some searches here run to thousands of
    // lines.
    EXPECT_LT(work, 64 * (c.content.size() + c.find.size())) << c.name;
  }
}

// Cancelled before the call: FuzzyReplace must fail with kCanceled and do less work than one unit
// per content byte.
TEST(FuzzyReplaceTest, StopsWhenCancelled) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "}\n";
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  const uint64_t before = fuzzyWorkDone();
  auto r = FuzzyReplace(ctx, content, "}\nnot here\n}", "X", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorCode::kCanceled)) << r.error().What();
  EXPECT_LT(fuzzyWorkDone() - before, content.size());
}

TEST(FuzzyReplacePerformanceTest, BlockScoringIsBounded) {
  // 20,000 lines of "}" and a 200-line search anchored by "}" at both ends:
  // millions of anchored blocks, each with a costly middle.
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "}\n";
  std::string find = "}\n";
  for (int i = 0; i < 198; ++i) find += fmt::format("line number {} of the middle\n", i);
  find += "}";
  // Past its scoring bound blockAnchorReplacer proposes nothing, so both searches expect an empty
  // list.
  double ms = MillisPerCall([&] { EXPECT_THAT(blockAnchorReplacer(content, find), IsEmpty()); }, 1);

  // A minified file: two blocks whose middle is one line of a megabyte.
  std::string big(1 << 20, 'x');
  // Two blocks anchored by "{" and "}" whose middles are megabyte lines; comparing such a middle
  // byte by byte with the 2000-byte search middle would take about 2^31 steps, far past the bound
  // asserted below.
  std::string minified = "{\n" + big + "\n}\n{\n" + big + "y\n}\n";
  std::string search = "{\n" + std::string(2000, 'z') + "\n}";
  ms += MillisPerCall([&] { EXPECT_THAT(blockAnchorReplacer(minified, search), IsEmpty()); }, 1);
  std::printf("bounded block scoring: %.2f ms\n", ms);
  // Each search is held below 2^25 units of work, about 33 million.
  EXPECT_LT(WorkOf([&] { (void)blockAnchorReplacer(content, find); }), uint64_t{1} << 25);
  EXPECT_LT(WorkOf([&] { (void)blockAnchorReplacer(minified, search); }), uint64_t{1} << 25);
}

}  // namespace
}  // namespace nimbo::tool
