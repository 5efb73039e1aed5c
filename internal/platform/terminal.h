// Terminal facts and hidden input.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace nimbo::platform {

bool IsTerminal(int fd);
// Prints `prompt` on stderr and reads one line from stdin without echo (when
// stdin is a terminal; plain read otherwise). The newline is not kept.
Result<std::string> ReadHiddenLine(std::string_view prompt);
// One visible line from stdin, without its newline. EOF with nothing read
// is an error ("EOF").
Result<std::string> ReadLine();

}  // namespace nimbo::platform
