/*
 * Defines the one key map every table shares: each action lists the keys that trigger it, plus the
 * key label and the description that help shows. Moving and scrolling accept both the arrow keys
 * and the letters h, j, k and l.
 */
#include "internal/tui/components/table.h"

namespace nimbo::components {

const TableKeyMap TableKeys = {
    .Up = {.keys = {"up", "k"}, .help_key = "↑/k", .help_desc = "up"},
    .Down = {.keys = {"down", "j"}, .help_key = "↓/j", .help_desc = "down"},
    .ScrollLeft = {.keys = {"left", "h"}, .help_key = "←/h", .help_desc = "scroll left"},
    .ScrollRight = {.keys = {"right", "l"}, .help_key = "→/l", .help_desc = "scroll right"},
    .Select = {.keys = {"enter"}, .help_key = "enter", .help_desc = "select"},
    .Sort = {.keys = {"s"}, .help_key = "s", .help_desc = "sort"},
    .Cancel = {.keys = {"esc"}, .help_key = "esc", .help_desc = "cancel"},
};

}  // namespace nimbo::components
