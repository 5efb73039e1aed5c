#include "internal/platform/cluster.h"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>

#include "internal/platform/strings.h"

namespace nimbo::platform {
namespace {

constexpr char32_t kZwj = 0x200D;
constexpr char32_t kPresentation = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;

bool Invalid(char32_t r, size_t n) { return r == 0xFFFD && n == 1; }
bool RegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }
bool SkinTone(char32_t r) { return r >= 0x1F3FB && r <= 0x1F3FF; }

const utf8proc_property_t* Property(char32_t r) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
}

bool Pictographic(char32_t r) {
  return Property(r)->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

// One code point's own columns: controls none.
int CodepointWidth(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return 0;
  return std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(r)));
}

// The widths in force, packed: bits 0..2 the flags, 3..5 the keycap's
// columns, 6..8 the flag's; above them the generation.
std::atomic<uint64_t> g_widths{0};

uint64_t Pack(const TerminalWidths& w) {
  return (w.joinsZwj ? 1u : 0u) | (w.joinsModifiers ? 2u : 0u) | (w.widensPresentation ? 4u : 0u) |
         (static_cast<uint64_t>(std::clamp(w.keycap, 0, 7)) << 3) |
         (static_cast<uint64_t>(std::clamp(w.flag, 0, 7)) << 6);
}

TerminalWidths Unpack(uint64_t v) {
  return {.joinsZwj = (v & 1) != 0,
          .joinsModifiers = (v & 2) != 0,
          .widensPresentation = (v & 4) != 0,
          .keycap = static_cast<int>((v >> 3) & 7),
          .flag = static_cast<int>((v >> 6) & 7)};
}

constexpr uint64_t kWidthBits = 9;
constexpr uint64_t kWidthMask = (uint64_t{1} << kWidthBits) - 1;

// Nothing set (0) stands for the defaults, so a process that never probes
// reads them without anything set up.
uint64_t Current() {
  const uint64_t v = g_widths.load(std::memory_order_relaxed);
  return v == 0 ? Pack(kDefaultWidths) : v & kWidthMask;
}

// The samples, in the order WidthsFromReports reads them.
constexpr std::string_view kSamples[kWidthSamples] = {
    "\U0001F469\u200D\U0001F4BB",  // woman technologist: joined by U+200D
    "\U0001F44D\U0001F3FD",        // thumbs up with a skin tone
    "\u2764\uFE0F",                // heart with emoji presentation
    "1\uFE0F\u20E3",               // keycap one
    "\U0001F1EF\U0001F1F5",        // a flag
};

}  // namespace

int NextCluster(std::string_view s, size_t* len) {
  if (s.empty()) {
    *len = 0;
    return 0;
  }
  const auto c = static_cast<unsigned char>(s[0]);
  // Text is mostly ASCII, and an ASCII character followed by another is a
  // cluster of its own (but CR LF).
  if (c < 0x80 && (s.size() == 1 || static_cast<unsigned char>(s[1]) < 0x80)) {
    *len = c == '\r' && s.size() > 1 && s[1] == '\n' ? 2 : 1;
    return c >= 0x20 && c != 0x7F ? 1 : 0;
  }
  size_t n = 0;
  const char32_t base = DecodeRune(s, &n);
  if (Invalid(base, n)) {
    *len = 1;
    return 1;
  }
  const utf8proc_property_t* bp = Property(base);
  int total = base < 0xA0 ? CodepointWidth(base) : static_cast<int>(bp->charwidth);
  *len = n;
  if (n == s.size()) return total;
  // Most characters stand alone (CJK text, accented letters written
  // precomposed): a character of no special class before ASCII, or before
  // anything but what extends it, ends its cluster.
  const bool plain = bp->boundclass == UTF8PROC_BOUNDCLASS_OTHER;
  if (static_cast<unsigned char>(s[n]) < 0x80 && bp->boundclass != UTF8PROC_BOUNDCLASS_PREPEND) {
    return total;
  }
  size_t m = 0;
  char32_t r = DecodeRune(s.substr(n), &m);
  if (Invalid(r, m)) return total;
  if (plain) {
    const int next = Property(r)->boundclass;
    if (next != UTF8PROC_BOUNDCLASS_EXTEND && next != UTF8PROC_BOUNDCLASS_ZWJ &&
        next != UTF8PROC_BOUNDCLASS_SPACINGMARK) {
      return total;
    }
  }
  const TerminalWidths w = Unpack(Current());
  bool pictographic = bp->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
  int last = total;  // the columns of the code point U+FE0F may widen
  bool afterZwj = false, keycap = false;
  int indicators = RegionalIndicator(base) ? 1 : 0;
  utf8proc_int32_t state = 0;
  char32_t prev = base;
  size_t at = n;
  // Each code point is decoded once, for the break and the width.
  for (bool first = true; at < s.size(); first = false) {
    if (!first) {
      r = DecodeRune(s.substr(at), &m);
      if (Invalid(r, m)) break;
    }
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(r), &state)) {
      break;
    }
    at += m;
    prev = r;
    if (r == kZwj) {
      afterZwj = true;
    } else if (afterZwj) {
      afterZwj = false;
      pictographic = Pictographic(r);
      last = w.joinsZwj ? 0 : CodepointWidth(r);
      total += last;
    } else if (SkinTone(r)) {
      if (!w.joinsModifiers || !pictographic) total += 2;
    } else if (r == kPresentation) {
      if (w.widensPresentation && last == 1) {
        ++total;
        last = 2;
      }
    } else {
      if (r == kKeycap) keycap = true;
      if (RegionalIndicator(r)) ++indicators;
      // Marks that stand beside their base rather than over it take a
      // column of their own, as terminals count them.
      if (Property(r)->category == UTF8PROC_CATEGORY_MC) ++total;
    }
  }
  *len = at;
  if (keycap) return w.keycap;
  if (indicators == 2) return w.flag;
  return total;
}

size_t ClusterLength(std::string_view s) {
  size_t n = 0;
  NextCluster(s, &n);
  return n;
}

int ClusterWidth(std::string_view cluster) {
  size_t n = 0;
  return NextCluster(cluster, &n);
}

size_t LastClusterStart(std::string_view s) {
  size_t last = 0;
  for (size_t at = 0; at < s.size();) {
    last = at;
    at += ClusterLength(s.substr(at));
  }
  return last;
}

std::string_view CutClusters(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t at = 0;
  for (;;) {
    const size_t next = at + ClusterLength(s.substr(at));
    if (next > n) return s.substr(0, at);
    at = next;
  }
}

TerminalWidths CurrentTerminalWidths() { return Unpack(Current()); }

void SetTerminalWidths(const TerminalWidths& widths) {
  uint64_t was = g_widths.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t packed = Pack(widths);
    const uint64_t current = was == 0 ? Pack(kDefaultWidths) : was & kWidthMask;
    if (current == packed) return;
    const uint64_t generation = (was >> kWidthBits) + 1;
    if (g_widths.compare_exchange_weak(was, (generation << kWidthBits) | packed,
                                       std::memory_order_relaxed)) {
      return;
    }
  }
}

uint64_t TerminalWidthsGeneration() {
  return g_widths.load(std::memory_order_relaxed) >> kWidthBits;
}

std::string WidthProbe(int row) {
  const std::string home = "\x1b[" + std::to_string(std::max(row, 1)) + ";1H";
  std::string out;
  for (std::string_view sample : kSamples) {
    // Erased first, so nothing a sample left joins the next one.
    out += home;
    out += "\x1b[2K";
    out += sample;
    out += "\x1b[6n";
  }
  out += home;
  out += "\x1b[2K";
  return out;
}

std::optional<TerminalWidths> WidthsFromReports(const int (&columns)[kWidthSamples]) {
  int w[kWidthSamples];
  for (int i = 0; i < kWidthSamples; ++i) {
    w[i] = columns[i] - 1;  // each sample starts in the first column
    if (w[i] < 1 || w[i] > 6) return std::nullopt;
  }
  return TerminalWidths{.joinsZwj = w[0] == 2,
                        .joinsModifiers = w[1] == 2,
                        .widensPresentation = w[2] == 2,
                        .keycap = std::min(w[3], 4),
                        .flag = std::min(w[4], 4)};
}

}  // namespace nimbo::platform
