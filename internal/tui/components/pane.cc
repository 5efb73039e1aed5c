/*
 * Defines the one shared pane key map. Two chords each move to the next or previous pane, and ctrl
 * with an arrow resizes a pane.
 */
#include "internal/tui/components/pane.h"

namespace nimbo::components {

// Help shows only the first chord of NextPane and PrevPane, so ctrl+l and ctrl+h work but are not
// listed.
const PaneKeyMap PaneKeys = {
    .NextPane = {.keys = {"ctrl+]", "ctrl+l"}, .help_key = "ctrl+]", .help_desc = "next pane"},
    .PrevPane = {.keys = {"ctrl+[", "ctrl+h"}, .help_key = "ctrl+[", .help_desc = "prev pane"},
    .ResizeLeft = {.keys = {"ctrl+left"}, .help_key = "ctrl+←", .help_desc = "resize left"},
    .ResizeRight = {.keys = {"ctrl+right"}, .help_key = "ctrl+→", .help_desc = "resize right"},
    .ResizeUp = {.keys = {"ctrl+up"}, .help_key = "ctrl+↑", .help_desc = "resize up"},
    .ResizeDown = {.keys = {"ctrl+down"}, .help_key = "ctrl+↓", .help_desc = "resize down"},
};

}  // namespace nimbo::components
