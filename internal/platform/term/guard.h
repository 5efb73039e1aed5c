// The last check of a frame on its way to the terminal.
//
// Every renderer sanitises the untrusted text it draws; this check keeps a
// renderer that forgets (or a new one) from reopening the hole: of the
// escapes in a frame only the SGR sequences our styling writes pass, and any
// other escape, control, C1 control or byte that is not UTF-8 is made
// visible (platform::SanitizeStyled). A clean frame costs one scan and no
// copy.
#pragma once

#include <string>

namespace nimbo::term {

std::string GuardFrame(std::string frame);

}  // namespace nimbo::term
