// Untrusted text made safe to print.
//
// Model output, tool input and output, error texts, session titles and file
// names can carry terminal control sequences (a fetched page or a command's
// output may try to set the clipboard with OSC 52, retitle the window or move
// the cursor). Every such text goes through Sanitize before it is styled, so
// that only the escape sequences our own styling adds reach the terminal.
//
//   std::string safe = platform::Sanitize(tool_output);
//   out << style.Render(safe);
#pragma once

#include <string>
#include <string_view>

namespace nimbo::platform {

// `s` with every C0 control except "\n" and "\t", DEL and every C1 control
// (U+0080..U+009F, and stray bytes 0x80..0x9F outside a valid UTF-8
// sequence) replaced by a visible stand-in: C0 by its control picture
// (ESC "␛", CR "␍", BEL "␇", ...), DEL by "␡", a C1 control by "␛" followed
// by its 7-bit form (CSI U+009B becomes "␛["). Everything else is kept byte
// for byte, invalid UTF-8 included.
std::string Sanitize(std::string_view s);

// True when Sanitize would change nothing.
bool IsSanitized(std::string_view s);

}  // namespace nimbo::platform
