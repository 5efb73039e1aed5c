// Characters as a reader sees them: extended grapheme clusters, and the
// columns a terminal gives each.
//
// "e" with its accent, a flag (two regional indicators), a keycap, a
// thumb with its skin tone, a family joined by U+200D: each is one
// cluster, one thing on the screen. Everything that measures, wraps, cuts
// or moves a cursor over text steps over whole clusters, so a cursor never
// stands inside one and a cut never splits one; AnsiWidth (ansi.h) is the
// one measure of styled text and is built on ClusterWidth.
//
// How wide a terminal draws an emoji sequence is not settled: one draws a
// family joined by U+200D as one glyph of two columns, another as its
// three emoji side by side; one widens "❤" followed by U+FE0F to two
// columns, another leaves it at one. TerminalWidths records what the
// terminal in use does. term::Run asks the terminal (WidthProbe) and sets
// it once the answers come; until then, and where no terminal answers,
// the widths of kDefaultWidths hold.
//
//   size_t n = 0;
//   int w = NextCluster(text, &n);  // the first cluster's columns and bytes
//
// The widths in force are process-wide; they are set on the UI thread and
// read anywhere (an atomic).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo::platform {

// Byte length of the extended grapheme cluster that starts at `s[0]` (0
// for an empty `s`). An invalid byte is a cluster of its own; CR LF is one.
size_t ClusterLength(std::string_view s);

// The start of the cluster that ends at `s.size()`: the offset of the last
// cluster of `s` (0 for an empty `s`).
size_t LastClusterStart(std::string_view s);

// The longest prefix of `s` of whole clusters no longer than `n` bytes:
// a cut by bytes that leaves no half of a flag or a family behind.
std::string_view CutClusters(std::string_view s, size_t n);

// Columns the cluster at the start of `cluster` takes on the terminal in
// use: a control 0, an invalid byte 1 (a terminal shows its replacement
// mark), and otherwise the base character's width plus what the terminal
// adds for what follows it (see TerminalWidths).
int ClusterWidth(std::string_view cluster);

// Both at once, in one pass over the bytes: the columns of the cluster at
// the start of `s`, its length in `*len`.
int NextCluster(std::string_view s, size_t* len);

// What a terminal does with the sequences terminals disagree on.
struct TerminalWidths {
  // An emoji joined to the one before by U+200D takes no room of its own
  // (the sequence is as wide as its first emoji); else each takes its own.
  bool joinsZwj = true;
  // A skin-tone modifier after an emoji takes no room; else two columns.
  bool joinsModifiers = true;
  // U+FE0F (emoji presentation) widens a narrow character to two columns.
  bool widensPresentation = false;
  // Columns of a keycap ("1", U+FE0F, U+20E3) and of a flag (a pair of
  // regional indicators).
  int keycap = 2;
  int flag = 2;
  bool operator==(const TerminalWidths&) const = default;
};

inline constexpr TerminalWidths kDefaultWidths{};

TerminalWidths CurrentTerminalWidths();
void SetTerminalWidths(const TerminalWidths& widths);
// Changes each time the widths in force change: a cache of laid-out text
// keys on it, as it does on the width.
uint64_t TerminalWidthsGeneration();

// Asking a terminal. WidthProbe's bytes write one sample of each kind at
// the start of `row` (1-based; the samples overwrite what stands there)
// and ask after each where the cursor stands. WidthsFromReports turns the
// columns the terminal reported, in the order asked, into its widths; it
// needs all kWidthSamples of them.
inline constexpr int kWidthSamples = 5;
std::string WidthProbe(int row);
std::optional<TerminalWidths> WidthsFromReports(const int (&columns)[kWidthSamples]);

}  // namespace nimbo::platform
