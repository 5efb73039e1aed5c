/*
 * Defines the four bindings of a dialog with buttons: left/h and right/l move between buttons,
 * enter selects and esc cancels, each with help text.
 */
#include "internal/tui/components/dialog.h"

namespace nimbo::components {

const DialogKeyMap DialogKeys = {
    .PrevButton = {.keys = {"left", "h"}, .help_key = "←/h", .help_desc = "previous button"},
    .NextButton = {.keys = {"right", "l"}, .help_key = "→/l", .help_desc = "next button"},
    .Select = {.keys = {"enter"}, .help_key = "enter", .help_desc = "select"},
    .Cancel = {.keys = {"esc"}, .help_key = "esc", .help_desc = "cancel"},
};

}  // namespace nimbo::components
