/*
 * Checks cluster boundaries, per-terminal widths, truncation by columns and the decoding of probe
 * answers. Each width case runs under kDefaultWidths and then under three profiles set through
 * WidthsInForce, which makes one profile process-wide for a scope. Widths go through both
 * ClusterWidth and AnsiWidth around escape sequences, so the two measures must agree. The probe
 * test turns cursor columns into profiles and checks that the generation moves only on a real
 * change.
 */
#include "internal/platform/cluster.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/ansi.h"

namespace nimbo::platform {
namespace {

// Three terminals as they answer the probe: one that joins every sequence
// and widens U+FE0F (kitty, WezTerm, foot), tmux 3.3 (joins by U+200D only;
// a skin tone beside its thumb; a keycap as its digit), and one that counts
// each code point (xterm).
constexpr TerminalWidths kJoining{
    .joinsZwj = true, .joinsModifiers = true, .widensPresentation = true, .keycap = 2, .flag = 2};
constexpr TerminalWidths kTmux{
    .joinsZwj = true, .joinsModifiers = false, .widensPresentation = false, .keycap = 1, .flag = 2};
// Differs from kTmux only in joinsZwj, so the width cases where those two columns disagree are
// exactly the ones holding U+200D.
constexpr TerminalWidths kPerCodePoint{.joinsZwj = false,
                                       .joinsModifiers = false,
                                       .widensPresentation = false,
                                       .keycap = 1,
                                       .flag = 2};

// Restores kDefaultWidths, not whatever was in force before, so the tests rely on the defaults
// holding between scopes.
struct WidthsInForce {
  explicit WidthsInForce(const TerminalWidths& w) { SetTerminalWidths(w); }
  ~WidthsInForce() { SetTerminalWidths(kDefaultWidths); }
};

TEST(Cluster, OneClusterPerCharacterAReaderSees) {
  struct Case {
    const char* what;
    std::string text;
    size_t first;  // bytes of the first cluster
  } cases[] = {
      {"ASCII", "ab", 1},
      {"CR LF", "\r\nx", 2},
      {"a combining accent", "e\u0301x", 3},
      {"an accent after ASCII", "a\u0301", 3},
      {"a family", "👨\u200D👩\u200D👧x", 18},
      {"a flag, then the next", "🇯🇵🇺🇸", 8},
      {"three indicators pair from the left", "🇯🇵🇺", 8},
      {"a keycap", "1\uFE0F\u20E3!", 7},
      {"a skin tone", "👍🏽x", 8},
      {"Hangul jamo", "\u1100\u1161\u11A8x", 9},
      {"an invalid byte", "\xff\u0301", 1},
      {"a control before a mark", "\x01\u0301", 1},
  };
  // The byte counts are UTF-8 lengths: the family is three 4-byte emoji and two 3-byte joiners,
  // 18; the keycap is 1 + 3 + 3 = 7. After an invalid byte or a control a combining mark does not
  // attach, so the first cluster is that one byte.
  for (const Case& c : cases) EXPECT_EQ(ClusterLength(c.text), c.first) << c.what;
  EXPECT_EQ(ClusterLength(""), 0u);
  // The whole 18-byte family is the last cluster, so it starts right after "ab"; of two flags the
  // second starts at byte 8.
  EXPECT_EQ(LastClusterStart("ab👨\u200D👩\u200D👧"), 2u);
  EXPECT_EQ(LastClusterStart("🇯🇵🇺🇸"), 8u);
  EXPECT_EQ(LastClusterStart(""), 0u);
}

TEST(Cluster, WidthIsWhatEachKindOfTerminalDraws) {
  struct Case {
    const char* what;
    std::string cluster;
    int byDefault, joining, tmux, perCodePoint;
  } cases[] = {
      {"ASCII", "a", 1, 1, 1, 1},
      {"CJK", "中", 2, 2, 2, 2},
      {"a combining accent", "e\u0301", 1, 1, 1, 1},
      {"a spacing mark", "\u0915\u093F", 2, 2, 2, 2},
      {"Hangul jamo", "\u1100\u1161\u11A8", 2, 2, 2, 2},
      {"an emoji", "😀", 2, 2, 2, 2},
      {"joined by U+200D", "👩\u200D💻", 2, 2, 2, 4},
      {"a family", "👨\u200D👩\u200D👧", 2, 2, 2, 6},
      {"a flag", "🇯🇵", 2, 2, 2, 2},
      {"a lone regional indicator", "🇯", 1, 1, 1, 1},
      {"a keycap", "1\uFE0F\u20E3", 2, 2, 1, 1},
      {"a skin tone", "👍🏽", 2, 2, 4, 4},
      {"a skin tone after a letter", "x🏽", 3, 3, 3, 3},
      {"emoji presentation", "\u2764\uFE0F", 1, 2, 1, 1},
      {"a joined sequence of a narrow emoji", "🏳\uFE0F\u200D🌈", 1, 2, 1, 3},
      {"skin tones inside a joined sequence", "🧑🏽\u200D🤝\u200D🧑🏻", 2, 2, 6, 10},
      {"a control", "\x01", 0, 0, 0, 0},
      {"CR LF", "\r\n", 0, 0, 0, 0},
      {"an invalid byte", "\xff", 1, 1, 1, 1},
  };
  // Worked example, skin tones in a joined sequence: counting each code point gives five emoji of
  // two columns, 10; joining by U+200D alone drops the two joined emoji and keeps the first and
  // both tones, 6.
  for (const Case& c : cases) {
    ASSERT_EQ(ClusterLength(c.cluster), c.cluster.size()) << c.what << ": one cluster";
    EXPECT_EQ(ClusterWidth(c.cluster), c.byDefault) << c.what;
    // Each guard restores the defaults on leaving its iteration, so the byDefault check runs under
    // kDefaultWidths for every later case.
    for (const auto& [widths, want] :
         {std::pair{kJoining, c.joining}, {kTmux, c.tmux}, {kPerCodePoint, c.perCodePoint}}) {
      WidthsInForce force(widths);
      EXPECT_EQ(ClusterWidth(c.cluster), want) << c.what;
      // Styled text measures the same, escape sequences around it or not.
      EXPECT_EQ(AnsiWidth("\x1b[1m" + c.cluster + "\x1b[0m|"), want + 1) << c.what;
    }
  }
}

TEST(Cluster, TruncationNeverSplitsACluster) {
  const std::string family = "👨\u200D👩\u200D👧";
  // By default the family is two columns, so "ab" plus it needs 4: a limit of 3 drops it whole and
  // 4 keeps it; each e keeps its accent.
  EXPECT_EQ(AnsiTruncate("ab" + family + "cd", 3), "ab");
  EXPECT_EQ(AnsiTruncate("ab" + family + "cd", 4), "ab" + family);
  EXPECT_EQ(AnsiTruncate("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
  EXPECT_EQ(AnsiTruncate("🇯🇵🇺🇸", 3, "…"), "🇯🇵…");
}

TEST(Cluster, TheProbesAnswersGiveTheTerminalsWidths) {
  // Columns after each sample (written from column 1), in the probe's order:
  // joined by U+200D, skin tone, U+FE0F, keycap, flag.
  struct Case {
    // Each report is 1 plus the sample's width: in kTmux's row the skin tone's 5 means four
    // columns, so modifiers do not join, and the U+FE0F sample's 2 means no widening.
    int columns[kWidthSamples];
    TerminalWidths want;
  } cases[] = {
      {{3, 3, 3, 3, 3}, kJoining},
      {{3, 5, 2, 2, 3}, kTmux},
      {{5, 5, 2, 2, 3}, kPerCodePoint},
  };
  for (const Case& c : cases) EXPECT_EQ(WidthsFromReports(c.columns), c.want);
  const int nonsense[kWidthSamples] = {1, 3, 3, 3, 3};  // no room taken
  EXPECT_EQ(WidthsFromReports(nonsense), std::nullopt);

  // Setting the widths already in force leaves the generation alone, so caches keyed on it stay
  // valid.
  const uint64_t before = TerminalWidthsGeneration();
  SetTerminalWidths(kDefaultWidths);
  EXPECT_EQ(TerminalWidthsGeneration(), before) << "no change, no new generation";
  {
    WidthsInForce force(kTmux);
    EXPECT_EQ(CurrentTerminalWidths(), kTmux);
    EXPECT_GT(TerminalWidthsGeneration(), before);
  }
  EXPECT_EQ(CurrentTerminalWidths(), kDefaultWidths);
}

}  // namespace
}  // namespace nimbo::platform
