/*
 * Defines the tree's one key map, giving each action its keys and its help label and text. Enter
 * both selects and toggles a node; left or h collapses it, right or l expands it.
 */
#include "internal/tui/components/tree.h"

namespace nimbo::components {

const TreeKeyMap TreeKeys = {
    .Up = {.keys = {"up", "k"}, .help_key = "↑/k", .help_desc = "up"},
    .Down = {.keys = {"down", "j"}, .help_key = "↓/j", .help_desc = "down"},
    .Select = {.keys = {"enter"}, .help_key = "enter", .help_desc = "select/toggle"},
    .Collapse = {.keys = {"left", "h"}, .help_key = "←/h", .help_desc = "collapse"},
    .Expand = {.keys = {"right", "l"}, .help_key = "→/l", .help_desc = "expand"},
    .Cancel = {.keys = {"esc"}, .help_key = "esc", .help_desc = "cancel"},
};

}  // namespace nimbo::components
