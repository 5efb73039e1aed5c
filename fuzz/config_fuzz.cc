// The settings loader's readers under random files, as a project's own
// .nimbo directory gives them: no crash; a YAML layer, aliases and all, never
// reads as more than the loader's node budget (a few kilobytes of anchors
// can stand for billions of nodes); JSON that needs no mending reads the
// same after the JSONC clean-up as before it; and front matter reads.
//
// The first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/config/load.h"
#include "internal/platform/json.h"

namespace {

size_t Nodes(const nimbo::platform::Json& v) {
  size_t n = 1;
  if (v.is_structured()) {
    for (const auto& e : v) n += Nodes(e);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto layer = config::parseYAMLLayer(text)) {
        if (!layer->is_object() || Nodes(*layer) > 100000) std::abort();
      }
      break;
    case 1: {
      const std::string cleaned = config::stripJSONC(text);
      if (auto plain = platform::ParseJSON(text)) {
        auto again = platform::ParseJSON(cleaned);
        if (!again || !(*again == *plain)) std::abort();
      }
      break;
    }
    default:
      (void)config::parseSimpleYAML(text);
  }
  return 0;
}
