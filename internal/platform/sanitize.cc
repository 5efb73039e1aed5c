#include "internal/platform/sanitize.h"

#include <cstdint>

namespace nimbo::platform {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms could smuggle a control past a byte-wise check.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void AppendPicture(std::string& out, uint32_t cp) {
  // Control pictures U+2400..U+241F for C0, U+2421 for DEL.
  uint32_t pic = cp == 0x7F ? 0x2421 : 0x2400 + cp;
  out += static_cast<char>(0xE0 | (pic >> 12));
  out += static_cast<char>(0x80 | ((pic >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (pic & 0x3F));
}

// C1 control U+0080..U+009F is ESC followed by cp - 0x40.
void AppendC1(std::string& out, uint32_t cp) {
  AppendPicture(out, 0x1B);
  out += static_cast<char>(cp - 0x40);
}

template <typename Emit>
bool Scan(std::string_view s, Emit&& emit) {
  bool changed = false;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 && b != '\n' && b != '\t') {
      changed = true;
      if (!emit(i, 1, static_cast<uint32_t>(b), true)) return true;
      ++i;
      continue;
    }
    if (b == 0x7F) {
      changed = true;
      if (!emit(i, 1, 0x7Fu, true)) return true;
      ++i;
      continue;
    }
    if (b < 0x80) {
      emit(i, 1, 0u, false);
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 2 && b == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      changed = true;
      if (!emit(i, 2, static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])), true)) {
        return true;
      }
      i += 2;
      continue;
    }
    if (n == 0) {
      // A stray byte: 8-bit terminals read 0x80..0x9F as C1 controls.
      if (b < 0xA0) {
        changed = true;
        if (!emit(i, 1, static_cast<uint32_t>(b), true)) return true;
      } else {
        emit(i, 1, 0u, false);
      }
      ++i;
      continue;
    }
    emit(i, n, 0u, false);
    i += n;
  }
  return changed;
}

}  // namespace

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Scan(s, [&](size_t at, size_t len, uint32_t cp, bool control) {
    if (!control) {
      out.append(s.substr(at, len));
    } else if (cp >= 0x80) {
      AppendC1(out, cp);
    } else {
      AppendPicture(out, cp);
    }
    return true;
  });
  return out;
}

bool IsSanitized(std::string_view s) {
  return !Scan(s, [](size_t, size_t, uint32_t, bool control) { return !control; });
}

}  // namespace nimbo::platform
