/*
 * Defines the command palette's four bindings with their help texts; up and down take ctrl+k and
 * ctrl+j rather than bare k and j.
 */
#include "internal/tui/components/commandpalette.h"

namespace nimbo::components {

const CommandPaletteKeyMap CommandPaletteKeys = {
    .Up = {.keys = {"up", "ctrl+k"}, .help_key = "↑/ctrl+k", .help_desc = "up"},
    .Down = {.keys = {"down", "ctrl+j"}, .help_key = "↓/ctrl+j", .help_desc = "down"},
    .Select = {.keys = {"enter"}, .help_key = "enter", .help_desc = "select"},
    .Cancel = {.keys = {"esc"}, .help_key = "esc", .help_desc = "cancel"},
};

}  // namespace nimbo::components
