/*
 * Defines the one key map for tabs: each action lists its keys, plus the label and description
 * help shows. Next and previous tab also answer to ctrl+n and ctrl+p, though help names only the
 * ctrl+tab forms. alt+1 through alt+9 jump to a tab by its number, and ctrl+w and ctrl+t close and
 * open tabs.
 */
#include "internal/tui/components/tabs.h"

namespace nimbo::components {

const TabsKeyMap TabsKeys = {
    .NextTab = {.keys = {"ctrl+tab", "ctrl+n"}, .help_key = "ctrl+tab", .help_desc = "next tab"},
    .PrevTab = {.keys = {"ctrl+shift+tab", "ctrl+p"},
                .help_key = "ctrl+shift+tab",
                .help_desc = "prev tab"},
    .Tab1 = {.keys = {"alt+1"}, .help_key = "alt+1", .help_desc = "tab 1"},
    .Tab2 = {.keys = {"alt+2"}, .help_key = "alt+2", .help_desc = "tab 2"},
    .Tab3 = {.keys = {"alt+3"}, .help_key = "alt+3", .help_desc = "tab 3"},
    .Tab4 = {.keys = {"alt+4"}, .help_key = "alt+4", .help_desc = "tab 4"},
    .Tab5 = {.keys = {"alt+5"}, .help_key = "alt+5", .help_desc = "tab 5"},
    .Tab6 = {.keys = {"alt+6"}, .help_key = "alt+6", .help_desc = "tab 6"},
    .Tab7 = {.keys = {"alt+7"}, .help_key = "alt+7", .help_desc = "tab 7"},
    .Tab8 = {.keys = {"alt+8"}, .help_key = "alt+8", .help_desc = "tab 8"},
    .Tab9 = {.keys = {"alt+9"}, .help_key = "alt+9", .help_desc = "tab 9"},
    .CloseTab = {.keys = {"ctrl+w"}, .help_key = "ctrl+w", .help_desc = "close tab"},
    .NewTab = {.keys = {"ctrl+t"}, .help_key = "ctrl+t", .help_desc = "new tab"},
};

}  // namespace nimbo::components
