#include "internal/platform/sanitize.h"

#include <cstdint>
#include <cstring>

#include "internal/platform/strings.h"

namespace nimbo::platform {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// U+202A..U+202E and U+2066..U+2069 by their Unicode abbreviations.
constexpr std::string_view kEmbeddings[] = {"LRE", "RLE", "PDF", "LRO", "RLO"};
constexpr std::string_view kIsolates[] = {"LRI", "RLI", "FSI", "PDI"};

bool IsBidiControl(char32_t r) {
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Length of the SGR sequence "ESC [ [0-9;:]* m" at s[i], or 0.
size_t SgrLength(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || s[i + 1] != '[') return 0;
  size_t k = i + 2;
  while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == ';' || s[k] == ':')) ++k;
  return k < s.size() && s[k] == 'm' ? k + 1 - i : 0;
}

struct Unit {
  size_t at = std::string_view::npos;
  size_t len = 0;
};

// The next unit from `from` on that must not reach the terminal as it stands.
Unit NextUnsafe(std::string_view s, size_t from, bool styled, bool crlf) {
  size_t i = from;
  while (i < s.size()) {
    // Eight printable ASCII bytes at a time: a byte below 0x20 sets its top
    // bit in w - 0x20..., DEL in w + 0x01..., a non-ASCII byte in w itself
    // (a borrow can only flag a byte too many, never hide one).
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (((w | (w - 0x2020202020202020ULL) | (w + 0x0101010101010101ULL)) &
           0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    auto b = static_cast<unsigned char>(s[i]);
    if ((b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t') {
      ++i;
      continue;
    }
    if (b == 0x1B && styled) {
      if (size_t n = SgrLength(s, i); n > 0) {
        i += n;
        continue;
      }
    }
    if (b == '\r' && crlf && i + 1 < s.size() && s[i + 1] == '\n') {
      i += 2;
      continue;
    }
    if (b < 0x80) return {i, 1};
    // The common two- and three-byte forms without the general decoder (a
    // frame is checked whole on every redraw).
    auto cont = [&](size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b >= 0xC3 && b <= 0xDF && cont(1)) {
      i += 2;
      continue;
    }
    // E0 and ED have narrower second bytes; E2 80 and E2 81 hold the bidi
    // controls.
    const bool plain3 =
        (b >= 0xE1 && b <= 0xEC && b != 0xE2) || b == 0xEE || b == 0xEF ||
        (b == 0xE2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) > 0x81);
    if (plain3 && cont(1) && cont(2)) {
      i += 3;
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), &n);
    if (n == 1 || (r >= 0x80 && r <= 0x9F) || IsBidiControl(r)) return {i, n};
    i += n;
  }
  return {};
}

// The visible stand-in of one unit NextUnsafe found.
void AppendStandIn(std::string& out, std::string_view unit) {
  auto b = static_cast<unsigned char>(unit[0]);
  if (unit.size() == 1) {
    if (b < 0x20) {
      AppendRune(out, 0x2400 + b);  // control pictures U+2400..U+241F
    } else if (b == 0x7F) {
      AppendRune(out, 0x2421);
    } else {
      out += kReplacementChar;
    }
    return;
  }
  size_t n = 0;
  char32_t r = DecodeRune(unit, &n);
  if (r <= 0x9F) {
    // A C1 control is ESC followed by cp - 0x40 in its 7-bit form.
    AppendRune(out, 0x2400 + 0x1B);
    out += static_cast<char>(r - 0x40);
    return;
  }
  out += "⟨";
  out += r <= 0x202E ? kEmbeddings[r - 0x202A] : kIsolates[r - 0x2066];
  out += "⟩";
}

std::string Clean(std::string_view s, bool styled, bool crlf = false) {
  Unit u = NextUnsafe(s, 0, styled, crlf);
  if (u.at == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t done = 0;
  while (u.at != std::string_view::npos) {
    out.append(s.substr(done, u.at - done));
    AppendStandIn(out, s.substr(u.at, u.len));
    done = u.at + u.len;
    u = NextUnsafe(s, done, styled, crlf);
  }
  out.append(s.substr(done));
  return out;
}

// Where a UTF-8 character that the end of `s` cuts short begins, or s.size().
size_t UnfinishedTail(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[s.size() - k]);
    if (b >= 0x80 && b < 0xC0) continue;  // a continuation byte: look further back
    size_t need = b >= 0xC2 && b <= 0xDF   ? 2
                  : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4
                                           : 0;
    return need > k ? s.size() - k : s.size();
  }
  return s.size();
}

}  // namespace

std::string Sanitize(std::string_view s) { return Clean(s, false); }

bool IsSanitized(std::string_view s) {
  return NextUnsafe(s, 0, false, false).at == std::string_view::npos;
}

std::string SanitizeKeepingCrLf(std::string_view s) { return Clean(s, false, true); }

std::string SanitizeStyled(std::string_view s) { return Clean(s, true); }

bool IsSanitizedStyled(std::string_view s) {
  return NextUnsafe(s, 0, true, false).at == std::string_view::npos;
}

std::string StreamSanitizer::Feed(std::string_view piece) {
  const bool crlf = ends_ == LineEnds::kKeepCrLf;
  held_.append(piece);
  size_t cut = UnfinishedTail(held_);
  if (crlf && cut == held_.size() && cut > 0 && held_[cut - 1] == '\r') --cut;
  std::string out = Clean(std::string_view(held_).substr(0, cut), false, crlf);
  held_.erase(0, cut);
  return out;
}

std::string StreamSanitizer::Finish() {
  std::string out = Clean(held_, false, ends_ == LineEnds::kKeepCrLf);
  held_.clear();
  return out;
}

}  // namespace nimbo::platform
