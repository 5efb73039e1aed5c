// Source code highlighting for the terminal.
//
// The lexers and colour themes come from KSyntaxHighlighting, which lives in
// a separately loaded module (nimbo-highlight.so beside the executable):
// linking Qt would cost every start of nimbo several milliseconds. The
// module is opened on the first call that needs it; when it is absent or
// fails to load, every function here still answers, with plain text.
//
//   std::string out = highlight::Highlight(code, "py", "monokai");
//   std::string lang = highlight::DetectLanguage("", code);   // "JSON", ...
//
// Thread-safe: calls into the module are serialised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbo::highlight {

// The themes offered, by the names callers use, with the library's theme
// each one picks:
//   "vim" "Vim Dark", "nord" "Nord", "github" "GitHub Light",
//   "dracula" "Dracula", "solarized-dark" "Solarized Dark",
//   "solarized-light" "Solarized Light", "monokai" "Monokai".
// A library theme name is accepted as well; any other name falls back to
// "monokai".
std::vector<std::string> Styles();
// The library theme a style name resolves to.
std::string ThemeName(std::string_view style);

// `code` with 256-colour SGR sequences (runs of one format merged, every
// line ending in a reset). The lexer is found by DetectLanguage. Plain
// `code`, unchanged, when the module is unavailable, the colour profile is
// none, the language resolves to plain text, or `code` is not valid UTF-8.
// Never fails.
std::string Highlight(std::string_view code, std::string_view language, std::string_view style);

// The lexer (the library's definition name) for `language` and `code`:
// exact name, name ignoring case, our alias table (py, rs, sh, golang, kt,
// rb, md, text, ...), file extension ("go", ".go" or "main.go"), then a
// guess from the content (MIME detection on the data, valid JSON, a
// shebang); "" for plain text or when the module is unavailable.
std::string DetectLanguage(std::string_view language, std::string_view code);

// Whether the module is loaded (loads it on first call).
bool Available();

// The module file looked for on first use ("nimbo-highlight.so" beside the
// executable by default). Tests point it elsewhere; call before first use.
void SetModuleFile(std::string file);

}  // namespace nimbo::highlight
