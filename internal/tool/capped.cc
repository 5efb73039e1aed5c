#include "internal/tool/capped.h"

namespace nimbo::tool {

namespace {

// Backs off from `n` to the start of a UTF-8 sequence, so that a cut never
// leaves half a character.
size_t CharBoundary(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  size_t k = n;
  while (k > 0 && n - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 ? n : k;
}

}  // namespace

std::string CapOutput(std::string text, bool truncated) {
  if (text.size() <= kOutputCap && !truncated) return text;
  if (text.size() <= 2 * kOutputKeep) {
    // The runner cut the middle; its head and tail meet in the middle here.
    const size_t half = CharBoundary(text, text.size() / 2);
    return text.substr(0, half) + std::string(kTruncationMarker) + text.substr(half);
  }
  const size_t head = CharBoundary(text, kOutputKeep);
  const size_t tail = CharBoundary(text, text.size() - kOutputKeep);
  std::string out = text.substr(0, head);
  out += kTruncationMarker;
  out.append(text, tail, std::string::npos);
  return out;
}

std::string CapLine(std::string_view line, size_t max) {
  if (line.size() <= max) return std::string(line);
  std::string out(line.substr(0, CharBoundary(line, max)));
  out += " ... (line truncated)";
  return out;
}

}  // namespace nimbo::tool
