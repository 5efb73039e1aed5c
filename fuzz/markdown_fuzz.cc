// The Markdown renderers under random text: whatever a model writes, the
// rendered text carries no escape but our own SGR colours, no control and
// no byte that is not UTF-8 (character references decoded by the parser
// included), code boxes keep their escapes whole, no rendered line is
// wider than the wrap width, and the work done is linear in the text
// (nesting and the forms the parser is slow on are bounded).
//
// The first input byte picks the width and the style; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/ansi.h"
#include "internal/platform/markdown/markdown.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/style/style.h"
#include "internal/tui/components/markdown.h"
#include "internal/tui/components/syntax.h"

namespace {

void Check(std::string_view out, int width) {
  if (!nimbo::platform::IsSanitizedStyled(out)) std::abort();
  if (width <= 0) return;
  size_t start = 0;
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (nimbo::platform::AnsiWidth(line) > width) std::abort();
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    nimbo::style::SetProfile(nimbo::style::Profile::kTrueColor);
    return true;
  }();
  (void)init;
  if (size == 0) return 0;
  const int width = data[0] & 0x3F;
  const char* style = (data[0] & 0x40) ? "notty" : (data[0] & 0x80) ? "light" : "dark";
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto r = nimbo::markdown::Renderer::Create({.width = width, .style = style});
  if (!r) std::abort();
  const uint64_t before = nimbo::markdown::RenderWorkDone();
  if (auto out = (*r)->Render(text)) Check(*out, width);
  if (width > 0 && nimbo::markdown::RenderWorkDone() - before > 128 * (text.size() + 64)) {
    std::abort();
  }

  auto md = nimbo::components::NewMarkdownRenderer(width, style);
  Check(md->Render(text).text, 0);
  Check(md->RenderWithHighlighting(text), 0);
  Check(md->Highlighter()->HighlightMarkdown(text), 0);
  return 0;
}
