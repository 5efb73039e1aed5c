// The sanitiser under random text, as model output, tool output and file
// names give it: no crash; what it gives is sanitised, valid UTF-8 and
// given back unchanged when sanitised again; IsSanitized says whether it
// would change anything; the styled form keeps only SGR escapes; the
// stream form keeps a CR only right before a LF; and text sanitised as it
// arrives, in pieces of any size, shows as the whole text sanitised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/feed.h"
#include "internal/platform/ansi.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"

namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      r = (r << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kLeast[n] || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

bool HasControl(std::string_view s, bool keep_crlf) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\t') continue;
    if (keep_crlf && c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string safe = Sanitize(text);
  if (!IsSanitized(safe) || Sanitize(safe) != safe || !ValidUtf8(safe)) std::abort();
  if (HasControl(safe, false)) std::abort();
  if (IsSanitized(text) != (safe == text)) std::abort();

  const std::string styled = SanitizeStyled(text);
  if (!IsSanitizedStyled(styled) || SanitizeStyled(styled) != styled || !ValidUtf8(styled)) {
    std::abort();
  }
  // Once its escape sequences are taken out, no control is left.
  if (HasControl(StripAnsi(styled), false)) std::abort();

  const std::string stream = SanitizeKeepingCrLf(text);
  if (!ValidUtf8(stream) || HasControl(stream, true)) std::abort();

  for (LineEnds ends : {LineEnds::kShowCr, LineEnds::kKeepCrLf}) {
    StreamSanitizer pieces(ends);
    std::string shown;
    nimbo::fuzz::FeedInPieces(text, size > 0 ? data[0] : 0, [&](std::string_view p) {
      shown += pieces.Feed(p);
      return true;
    });
    shown += pieces.Finish();
    if (shown != (ends == LineEnds::kShowCr ? safe : stream)) std::abort();
  }
  return 0;
}
