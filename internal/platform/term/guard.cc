/*
 * Returns a frame unchanged when it is already sanitized, otherwise its sanitized copy.
 */
#include "internal/platform/term/guard.h"

#include "internal/platform/sanitize.h"

namespace nimbo::term {

std::string GuardFrame(std::string frame) {
  if (platform::IsSanitizedStyled(frame)) return frame;
  return platform::SanitizeStyled(frame);
}

}  // namespace nimbo::term
