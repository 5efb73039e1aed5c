// Slash-separated path helpers with the usual lexical semantics (clean
// resolves "." and "..", Join skips empties, Ext(".png") == ".png", Rel of
// two absolute or two relative paths). std::filesystem differs on several of
// these, so the tools and the store use these.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace nimbo::platform::path {

std::string Clean(std::string_view p);            // "" -> "."
std::string Join(std::initializer_list<std::string_view> parts);  // cleaned
std::string Base(std::string_view p);             // "" -> ".", "/" -> "/"
std::string Dir(std::string_view p);              // cleaned parent
std::string Ext(std::string_view p);              // from the last "." of the base
bool IsAbs(std::string_view p);
// Absolute form against the working directory, cleaned.
std::string Abs(std::string_view p);
// Relative path from base to target ("Rel: can't make x relative to y").
Result<std::string> Rel(std::string_view base, std::string_view target);
// Whether `p` is `dir` or lies below it, whole components compared
// ("/a/bc" is not within "/a/b"); lexical only, both clean and absolute.
bool Within(std::string_view dir, std::string_view p);
// Shell-style match of a whole name ("*", "?", "[...]", "\\" escapes);
// "*" does not cross "/". Error only for a malformed pattern.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace nimbo::platform::path
