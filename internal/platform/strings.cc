/*
 * UTF-8-aware string helpers: decoding and encoding code points, Unicode whitespace trimming and
 * splitting, case mapping and case-insensitive comparison through utf8proc, substring helpers,
 * UTF-8 checking and repair, cutting at a character boundary, and unquoting git-quoted names.
 * DecodeRune is the shared step: many functions walk the text by the size it reports and read
 * U+FFFD with size 1 as one invalid byte. That sets an invalid byte apart from a real U+FFFD,
 * which is three bytes. No state is shared between calls.
 */
#include "internal/platform/strings.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace nimbo::platform {
namespace {

// DecodeRune reports an invalid byte as this value with size 1, so callers must test both the
// value and the size.
constexpr char32_t kReplacement = 0xFFFD;

// The same simple case mapping for every code point; ASCII stays on a fast
// path because almost all text we fold is ASCII.
template <typename AsciiMap, typename RuneMap>
std::string MapCase(std::string_view s, AsciiMap ascii, RuneMap rune) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(ascii(static_cast<char>(c)));
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), &n);
    // A real U+FFFD has n == 3 and goes through the rune map; only a lone invalid byte is copied
    // raw, so invalid input stays invalid in the same places.
    if (r == kReplacement && n == 1) {
      out.push_back(s[i]);  // invalid byte: kept as it is
    } else {
      // The mapped code point is re-encoded, so a mapped character may take a different number of
      // bytes than the original.
      AppendRune(out, static_cast<char32_t>(rune(static_cast<utf8proc_int32_t>(r))));
    }
    i += n;
  }
  return out;
}

// ASCII upper and lower case letters differ by 32; every other byte is returned unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// utf8proc maps U+00DF to the capital sharp s, which is not the character's
// simple uppercase mapping; other tools leave "ß" as it is.
utf8proc_int32_t SimpleUpper(utf8proc_int32_t c) { return c == 0xDF ? c : utf8proc_toupper(c); }

}  // namespace

// Returns the first code point of `s` and sets *size to its byte length. Empty input gives size 0.
// An invalid lead byte, a sequence cut short or a bad continuation byte gives U+FFFD with size 1,
// so the caller steps one byte and resynchronises. Example: C3 A9 gives r = 0x03, then (0x03 << 6)
// | 0x29 = 0xE9 with size 2.
char32_t DecodeRune(std::string_view s, size_t* size) {
  if (s.empty()) {
    *size = 0;
    return kReplacement;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *size = 1;
    return c0;
  }
  size_t need;
  char32_t r;
  // Bounds of the second byte exclude overlong forms, surrogates and values
  // past U+10FFFF, as strict UTF-8 decoders do.
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads C0 and C1 are left out: they could only start overlong two-byte forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    // After E0, a second byte below A0 would be an overlong three-byte form.
    if (c0 == 0xE0) lo = 0xA0;
    // After ED, a second byte above 9F would encode a surrogate (U+D800..U+DFFF).
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    // After F0, a second byte below 90 would be an overlong four-byte form.
    if (c0 == 0xF0) lo = 0x90;
    // After F4, a second byte above 8F would pass U+10FFFF; leads F5 and up fall to the else
    // branch.
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    *size = 1;
    return kReplacement;
  }
  // A sequence cut by the end of `s` fails here with size 1, so each byte of a truncated character
  // is reported on its own.
  if (s.size() < need || p[1] < lo || p[1] > hi) {
    *size = 1;
    return kReplacement;
  }
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t k = 2; k < need; ++k) {
    // Only the second byte needs the narrowed range; later bytes need only the 10xxxxxx form.
    if ((p[k] & 0xC0) != 0x80) {
      *size = 1;
      return kReplacement;
    }
    r = (r << 6) | (p[k] & 0x3F);
  }
  *size = need;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF are written as U+FFFD, so the bytes appended are always a
  // valid encoding. Example: 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Below U+0100, the ASCII whitespace characters plus U+0085 and U+00A0; above that, the listed
// space and separator code points.
bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  // U+2000..U+200A are the typographic spaces; U+200B, just past the range, is not counted.
  if (r >= 0x2000 && r <= 0x200A) return true;
  switch (r) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// Returns a view into `s`. No bytes are copied, and the view lives only as long as the text behind
// `s`.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(start), &n);
    // An invalid byte is never space, so trimming stops at it.
    if (n == 1 && r == kReplacement) break;  // invalid byte is not space
    if (!IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    size_t b = end - 1;
    // Backs over at most three continuation bytes (end − b < 4) and never past `start`.
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) {
      --b;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(b, end - b), &n);
    // The decode must end exactly at `end`; otherwise the tail is not one whole character and is
    // kept.
    if (n != end - b) {  // not one whole code point: an invalid tail byte
      break;
    }
    if (!IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// Splits on runs of IsSpace characters, so " a  b " gives {"a", "b"}. Empty or all-space input
// gives an empty vector. Invalid bytes belong to fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), &n);
    bool space = !(n == 1 && r == kReplacement) && IsSpace(r);
    if (space) {
      if (field_start != std::string_view::npos) {
        out.emplace_back(s.substr(field_start, i - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = i;
    }
    i += n;
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string ToLower(std::string_view s) { return MapCase(s, AsciiLower, utf8proc_tolower); }
std::string ToUpper(std::string_view s) { return MapCase(s, AsciiUpper, SimpleUpper); }

// With a non-empty `sep`, k matches give k + 1 elements, empty ones included: "a,,b" split on ","
// gives {"a", "", "b"}, and an empty `s` gives {""}. With an empty `sep`, an empty `s` gives an
// empty vector.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 sequence (an invalid byte on its own).
    size_t i = 0;
    while (i < s.size()) {
      size_t n = 0;
      DecodeRune(s.substr(i), &n);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    // The search resumes after the match, so matches never overlap.
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // The exact output size is computed first, so the appends never reallocate.
  size_t total = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Matches are replaced left to right without overlap, and replaced text is not scanned again:
// "aaa" with "aa" replaced by "x" gives "xa".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every code point and at the end.
    size_t i = 0;
    // Example: s = "ab", to = "-" gives "-a-b-".
    out.append(to);
    while (i < s.size()) {
      size_t n = 0;
      DecodeRune(s.substr(i), &n);
      out.append(s.substr(i, n));
      out.append(to);
      i += n;
    }
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

// Compares code point by code point, so the two inputs may differ in byte length. An ASCII byte
// facing a non-ASCII one leaves the fast path and is decoded.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (AsciiLower(static_cast<char>(ca)) != AsciiLower(static_cast<char>(cb))) return false;
      ++i;
      ++j;
      continue;
    }
    size_t na = 0, nb = 0;
    char32_t ra = DecodeRune(a.substr(i), &na);
    char32_t rb = DecodeRune(b.substr(j), &nb);
    bool bad_a = ra == kReplacement && na == 1;
    bool bad_b = rb == kReplacement && nb == 1;
    if (bad_a || bad_b) {
      // An invalid byte matches only the same invalid byte.
      if (!(bad_a && bad_b && ca == cb)) return false;
    } else if (ra != rb) {
      // Comparing both the lower and the upper forms catches the
      // three-member folding orbits (k, K, KELVIN SIGN; s, S, LONG S).
      auto la = utf8proc_tolower(static_cast<utf8proc_int32_t>(ra));
      auto lb = utf8proc_tolower(static_cast<utf8proc_int32_t>(rb));
      auto ua = SimpleUpper(static_cast<utf8proc_int32_t>(ra));
      auto ub = SimpleUpper(static_cast<utf8proc_int32_t>(rb));
      // Example: 'k' and U+212A both lower to 'k', so la == lb and the pair is equal.
      if (la != lb && ua != ub) return false;
    }
    i += na;
    j += nb;
  }
  // Both inputs must be used up, so a mere prefix match returns false.
  return i == a.size() && j == b.size();
}

// Removes the prefix once at most; a repeated prefix stays after the first copy.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// Removes from both ends any code point found in `cutset`, returning a view into `s`.
std::string_view Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  bool ascii = std::all_of(cutset.begin(), cutset.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // An ASCII byte never occurs inside a multi-byte sequence, so byte-wise matching cannot split
    // a character.
    size_t b = s.find_first_not_of(cutset);
    // Everything is in the set, so the result is an empty view at the end of `s`.
    if (b == std::string_view::npos) return s.substr(s.size());
    size_t e = s.find_last_not_of(cutset);
    return s.substr(b, e - b + 1);
  }
  // Cutset holds non-ASCII code points: compare whole code points.
  std::vector<char32_t> set;
  for (size_t i = 0; i < cutset.size();) {
    size_t n = 0;
    set.push_back(DecodeRune(cutset.substr(i), &n));
    i += n;
  }
  auto in_set = [&](char32_t r) { return std::find(set.begin(), set.end(), r) != set.end(); };
  size_t start = 0;
  while (start < s.size()) {
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(start), &n);
    if (!in_set(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t b = end - 1;
    while (b > start && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(b, end - b), &n);
    if (n != end - b) {
      // The tail byte alone decodes with size 1, so it is judged as one code point.
      b = end - 1;  // invalid tail byte: judge it alone
      r = DecodeRune(s.substr(b, 1), &n);
    }
    if (!in_set(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// n = 0 gives an empty string.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Empty input is valid. ASCII bytes skip the decoder.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), &n);
    if (r == kReplacement && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;  // collapses a run of bad bytes into one U+FFFD
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      in_invalid = false;
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = DecodeRune(s.substr(i), &n);
    if (r == kReplacement && n == 1) {
      // A run such as FF FE gives one U+FFFD; a valid character or an ASCII byte ends the run.
      if (!in_invalid) out.append("\xEF\xBF\xBD");
      in_invalid = true;
      ++i;
      continue;
    }
    in_invalid = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Each invalid byte counts as one: "\xff\xfe" counts 2, and C3 A9 counts 1.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t n = 0;
      DecodeRune(s.substr(i), &n);
      i += n;
    }
    ++count;
  }
  return count;
}

// Returns the longest prefix of at most n bytes that does not end inside a character. Example:
// bytes 61 C3 A9 with n = 2: s[2] is a continuation byte, so k steps back to 1, and the result is
// "a". The index s[n] exists because s.size() > n.
std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Back off over continuation bytes (10xxxxxx) to the start of the
  // character that byte `n` belongs to; a character has at most three.
  size_t k = n;
  while (k > 0 && n - k < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  // Still on a continuation byte after three steps means there is no lead byte to cut before, so
  // the cut stays at n.
  if ((static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k = n;
  return s.substr(0, k);
}

// Only A–Z fold, so strings of different byte lengths never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only space, tab, CR and LF are trimmed; an all-space input gives a default empty view.
std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Parses a name in git's C-style quoting. If `rest` is given, it receives the text after the
// closing quote; otherwise the closing quote must be the last character. Returns nullopt when
// there is no opening quote, no closing quote or a bad escape.
std::optional<std::string> UnquoteGitName(std::string_view s, std::string_view* rest) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      if (rest != nullptr) {
        *rest = s.substr(i + 1);
      } else if (i + 1 != s.size()) {
        return std::nullopt;
      }
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i >= s.size()) return std::nullopt;
    switch (const char e = s[i]) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '"':
      case '\\':
        out.push_back(e);
        break;
      default: {
        // Three octal digits are one raw byte; git writes the bytes of a
        // non-ASCII name this way when core.quotepath is on.
        if (e < '0' || e > '3' || i + 2 >= s.size()) return std::nullopt;
        int v = 0;
        for (size_t k = i; k < i + 3; ++k) {
          if (s[k] < '0' || s[k] > '7') return std::nullopt;
          v = v * 8 + (s[k] - '0');
        }
        out.push_back(static_cast<char>(v));
        // Skips the other two digits; the loop's ++i moves past the third.
        i += 2;
      }
    }
  }
  // The input ended before a closing quote.
  return std::nullopt;
}

}  // namespace nimbo::platform
