/*
 * Lexical, slash-separated path helpers and a shell-style name matcher; only Abs touches the
 * system, asking getcwd for the working directory. Clean normalises in one pass, and Join, Dir and
 * Abs build their results through it. Match cuts the pattern with ScanChunk into a run of "*" plus
 * the chunk after it. MatchChunk matches each chunk and reads bracket elements through GetEsc. A
 * star lets its chunk be retried at later offsets of the name, never past a "/".
 */
#include "internal/platform/path.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "internal/platform/strings.h"

namespace nimbo::platform::path {
namespace {

// Every malformed-pattern failure in this file comes from here, so all of them carry the same
// message.
Error BadPattern() { return Error("syntax error in pattern"); }

// One element of a bracket expression, "\\" escapes honoured.
Result<char32_t> GetEsc(std::string_view& chunk) {
  // A bare "-" or "]" can't open an element: "[-]" and "[]a]" are errors, and a literal one needs
  // a backslash, as in "[\\-]".
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return Fail(BadPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(BadPattern());
  }
  size_t n = 0;
  char32_t r = DecodeRune(chunk, &n);
  // Only a 0xFFFD of width one is refused; a U+FFFD spelled out in three bytes is an ordinary
  // rune.
  if (r == 0xFFFD && n == 1) return Fail(BadPattern());
  chunk.remove_prefix(n);
  // A class must be closed by "]", so running out here is malformed.
  if (chunk.empty()) return Fail(BadPattern());
  return r;
}

// Splits off a leading run of "*" and the literal-ish chunk after it.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  // Several stars in a row act as one.
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    // The escaped byte is skipped so that "\\*" does not end the chunk; a lone trailing backslash
    // stays in the chunk for MatchChunk to reject.
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      // Inside brackets a "*" is literal, so "[*]" stays in one chunk.
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  // For "a*b" the first call gives star false and chunk "a", leaving "*b"; the next gives star
  // true and chunk "b".
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// Matches `chunk` against the start of `s`. The whole chunk is always
// scanned, so a malformed pattern is reported even after a mismatch.
// On success `rest` holds the unmatched tail of `s`.
Result<bool> MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // Running out of name marks the chunk failed, but the loop goes on so that the rest of the
    // chunk is still checked.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // A "]" counts as the close only after at least one element, so "[]" never closes at
          // once and the "]" falls to GetEsc.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          // GetEsc only returns with chunk non-empty, so chunk[0] exists here.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = GetEsc(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // "[^b-d]" against "e": no range holds it, match false equals negated false, so the
        // element fails only when the outcome equals the negation.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // "?" never matches "/" but still consumes it, so the rest of the chunk keeps its place;
          // it takes one whole rune, so "a?b" matches "a☺b".
          if (s[0] == '/') failed = true;
          size_t n = 0;
          DecodeRune(s, &n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(BadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals compare single bytes, so a multibyte character matches byte by byte.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

}  // namespace

// Copies elements into `out` while reading `p` once; `dotdot` marks the prefix (the root, or
// leading ".." elements) that a later ".." must not remove.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can't be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element except the first, and after a lone root "/" none is
      // added.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped, so {"", "a"} gives "a" rather than "/a", and all-empty input gives ""
// rather than Clean's ".". Repeated slashes between parts are merged by Clean.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  // The last slash is kept, so "/a" yields Clean("/") == "/" rather than an empty string.
  if (slash == std::string_view::npos) return Clean("");
  return Clean(p.substr(0, slash + 1));
}

std::string Ext(std::string_view p) {
  // The backward scan stops at "/", so a dot in a directory name ("a.b/c") gives no extension.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char buf[PATH_MAX];
  // Without a working directory the cleaned relative path is returned.
  if (getcwd(buf, sizeof buf) == nullptr) return Clean(p);
  return Join({buf, p});
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // A base of "." then matches no element, so the target comes back as it stands: "." to "a/b"
  // gives "a/b".
  if (base == ".") base.clear();
  auto cant = [&] { return Failf("Rel: can't make {} relative to {}", targpath, basepath); };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cant();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Elements are compared pairwise from the front until the first pair that differs or both
    // paths are used up.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Climbing out of a ".." would need the name of the directory above it, which a lexical path
  // doesn't have.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cant();
  if (b0 != bl) {
    // Base elements left over: climb out of them before descending.
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') ++seps;
    }
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out.append("/..");
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool Within(std::string_view dir, std::string_view p) {
  // "/" contains every path, and the separator check makes "/a/bc" fall outside "/a/b".
  if (p == dir || dir == "/") return true;
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

// Each pass takes one star-plus-chunk from the pattern and consumes matched text from the front of
// `name`; success needs pattern and name used up together.
Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // A trailing "*" takes the rest of the name unless it crosses a "/".
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest;
    auto ok = MatchChunk(chunk, name, rest);
    // The last chunk must use up the name; otherwise a star could still
    // find a later match.
    if (ok && *ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!ok) return Fail(ok.error());
    bool matched = false;
    // A star lets its chunk start i+1 bytes further on, never skipping a "/".
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto ok2 = MatchChunk(chunk, name.substr(i + 1), rest);
        if (!ok2) return Fail(ok2.error());
        if (*ok2) {
          // "*x" against "xxx": offsets leaving "x" and then "" are tried, and only the one that
          // uses up the name is kept.
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      std::string_view ignored;
      // Matching against an empty name here only checks the chunk's syntax.
      auto check = MatchChunk(chunk, "", ignored);
      if (!check) return Fail(check.error());
    }
    return false;
  }
  return name.empty();
}

}  // namespace nimbo::platform::path
