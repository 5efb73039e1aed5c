// The JSONC form of settings files: JSON with comments and trailing commas.
//
//   auto parsed = platform::ParseJSON(config::stripJSONC(text));
//
// Read by the settings loader (load.h), the settings writer
// (Config::SaveConfig) and `nimbo mcp`. Pure functions of their text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo::config {

// Removes block comments, whole-line "//" comments and trailing commas, all
// only outside string literals. A "//" after a value is kept (and so spoils
// the file).
std::string stripJSONC(std::string_view text);
// stripJSONC, each byte written matched in `from` by the position in `text`
// it came from, so that a fault found in the result can be placed in the
// file as written.
std::string StripJSONCMapped(std::string_view text, std::vector<size_t>* from);

}  // namespace nimbo::config
