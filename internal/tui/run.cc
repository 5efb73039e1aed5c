/*
 * Runs the terminal program loop on the model and wraps a loop failure as a TUI error.
 */
#include "internal/tui/tui.h"

namespace nimbo::tui {

Status Run(Model& model, const term::ProgramOptions& options) {
  Status st = term::Run(model, options);
  if (!st) return FailWrap("TUI error", st.error());
  return Ok();
}

}  // namespace nimbo::tui
