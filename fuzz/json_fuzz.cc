// The JSON readers under random text, as model replies, tool inputs and
// session files give them: no crash; ParseJSON agrees with nlohmann's own
// parser wherever both take the text; the fast scanner takes only what
// ParseJSON takes, reads the same value and skips exactly what it reads;
// text that parses is never taken for text cut short; and what parses is
// written in a form that reads back as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace {

using nimbo::platform::Json;

bool Finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!Finite(e)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = ParseJSON(text);
  const Json theirs = Json::parse(text.begin(), text.end(), nullptr, false);
  if (ours && !theirs.is_discarded() && !(*ours == theirs)) std::abort();
  if (ours && JsonCutShort(text)) std::abort();

  {
    JsonScanner scan(text);
    Json fast;
    const bool took = scan.ReadJson(fast, false) && scan.AtEnd();
    if (took && (!ours || !(fast == *ours))) std::abort();
    JsonScanner skip(text);
    if ((skip.Skip() && skip.AtEnd()) != took) std::abort();
  }

  if (ours && Finite(*ours)) {
    for (const std::string& written : {Marshal(*ours), MarshalIndent(*ours)}) {
      auto back = ParseJSON(written);
      if (!back || !(*back == *ours)) std::abort();
    }
  }
  return 0;
}
