/*
 * Defines the one shared list key map: the arrows or k and j move, enter selects, space toggles
 * and esc cancels, each with its help label.
 */
#include "internal/tui/components/list.h"

namespace nimbo::components {

const ListKeyMap ListKeys = {
    .Up = {.keys = {"up", "k"}, .help_key = "↑/k", .help_desc = "up"},
    .Down = {.keys = {"down", "j"}, .help_key = "↓/j", .help_desc = "down"},
    .Select = {.keys = {"enter"}, .help_key = "enter", .help_desc = "select"},
    .Toggle = {.keys = {" "}, .help_key = "space", .help_desc = "toggle"},
    .Cancel = {.keys = {"esc"}, .help_key = "esc", .help_desc = "cancel"},
};

}  // namespace nimbo::components
