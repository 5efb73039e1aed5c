#include "internal/platform/ansi.h"

#include <utf8proc.h>

#include "internal/platform/cluster.h"
#include "internal/platform/strings.h"

namespace nimbo::platform {
namespace {

constexpr char kEsc = '\x1b';

// Length of a string-type sequence body (OSC, DCS, APC, PM, SOS) that
// starts at `s[start]`, up to and including BEL or ST (ESC \ or C1 ST).
size_t StringSequenceEnd(std::string_view s, size_t start) {
  for (size_t i = start; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x07) return i + 1;
    if (c == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9C) return i + 2;
  }
  return s.size();
}

size_t CsiEnd(std::string_view s, size_t start) {
  for (size_t i = start; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) return i + 1;
    if (c < 0x20 || c > 0x7E) return i;  // malformed: stop before the stray byte
  }
  return s.size();
}

}  // namespace

// Controls take no room; an invalid byte does, since a terminal shows it as
// one replacement mark.
int RuneWidth(char32_t r, size_t size) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return 0;
  if (r == 0xFFFD && size == 1) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
}

size_t EscapeLength(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == kEsc) {
    if (s.size() == 1) return 1;
    char k = s[1];
    switch (k) {
      case '[':
        return CsiEnd(s, 2);
      case ']':
      case 'P':
      case '_':
      case '^':
      case 'X':
        return StringSequenceEnd(s, 2);
      default:
        // Two-byte sequences (ESC 7, ESC =, charset selection ESC ( B ...).
        if (k >= 0x20 && k <= 0x2F && s.size() > 2) return 3;
        return 2;
    }
  }
  // C1 introducers in their UTF-8 form (U+009B CSI, U+009D OSC).
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x9B) return CsiEnd(s, 2);
    if (d == 0x9D || d == 0x90 || d == 0x9F || d == 0x9E || d == 0x98)
      return StringSequenceEnd(s, 2);
  }
  return 0;
}

int AnsiWidth(std::string_view s) {
  int width = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == kEsc || c == 0xC2) {
      if (size_t n = EscapeLength(s.substr(i)); n > 0) {
        i += n;
        continue;
      }
    }
    if (c < 0x80 && (i + 1 == s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      if (c >= 0x20 && c != 0x7F) ++width;
      ++i;
      continue;
    }
    size_t n = 0;
    width += NextCluster(s.substr(i), &n);
    i += n;
  }
  return width;
}

// strings.h's name for the same measure.
int DisplayWidth(std::string_view s) { return AnsiWidth(s); }

bool MayMeasureDifferently(std::string_view s) {
  // Every one of them is three or four bytes long and starts with 0xE2,
  // 0xEF, 0xF0 or 0xF3: text of other characters is passed over fast.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i + 2 < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0xE2) continue;
    const unsigned char b = p[i + 1], d = p[i + 2];
    if (c == 0xE2 && ((b == 0x80 && d == 0x8D) || (b == 0x83 && d == 0xA3))) return true;
    if (c == 0xEF && b == 0xB8 && (d == 0x8E || d == 0x8F)) return true;
    if (i + 3 >= n) continue;
    const unsigned char e = p[i + 3];
    if (c == 0xF0 && b == 0x9F && d == 0x8F && e >= 0xBB && e <= 0xBF) return true;
    if (c == 0xF0 && b == 0x9F && d == 0x87 && e >= 0xA6 && e <= 0xBF) return true;
    if (c == 0xF3 && b == 0xA0 && (d == 0x80 || d == 0x81) && e >= 0x80 && e <= 0xBF) {
      if (d == 0x81 || e >= 0xA0) return true;  // U+E0020..U+E007F
    }
  }
  return false;
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == kEsc || c == 0xC2) {
      if (size_t n = EscapeLength(s.substr(i)); n > 0) {
        i += n;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string AnsiTruncate(std::string_view s, int width, std::string_view tail) {
  if (AnsiWidth(s) <= width) return std::string(s);
  int room = width - AnsiWidth(tail);
  if (room < 0) room = 0;
  std::string out;
  out.reserve(s.size());
  int used = 0;
  bool styled = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == kEsc || c == 0xC2) {
      if (size_t n = EscapeLength(s.substr(i)); n > 0) {
        out.append(s.substr(i, n));
        styled = true;
        i += n;
        continue;
      }
    }
    size_t n = 1;
    int w = 0;
    if (c < 0x80 && (i + 1 == s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      w = (c >= 0x20 && c != 0x7F) ? 1 : 0;
    } else {
      w = NextCluster(s.substr(i), &n);
    }
    if (used + w > room) break;
    out.append(s.substr(i, n));
    used += w;
    i += n;
  }
  if (styled) out += "\x1b[0m";
  out.append(tail);
  return out;
}

}  // namespace nimbo::platform
