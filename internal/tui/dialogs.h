// The rows of the dialogs and the command palette, the fixed tables they are
// copied from, and the small pure helpers of their drawing.
//
// The tables are copied fresh whenever a dialog opens (the dialog keeps the
// copy), so nothing here is ever changed in place. Each dialog is a value of
// its own (provider_dialog.h ... help_screen.h) with its state, its Update
// (which returns an Outcome), its Follow (which builds its lines once per
// change and sizes its window) and its View (drawn from those lines); the
// Model holds the one that is open.
//
//   std::vector<Command> rows = allCommands();
//   int w = clampWidth(width, kPaletteMaxWidth);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/term/msg.h"
#include "internal/platform/time.h"

namespace nimbo::tui {

// The screens. The chat screen is home; help and the session list are full
// screens; the others are dialogs drawn over the chat screen.
enum class View {
  kChat,
  kHelp,
  kSessions,
  kProviders,
  kModels,
  kAgents,
  kSettings,
  kCommandPalette,
};

// A palette row. Keybind and Slash are display text only: they bind nothing.
struct Command {
  std::string ID;
  std::string Title;
  std::string Category;
  std::string Keybind;
  std::string Slash;
};

// A provider-dialog row; Connected is set when the dialog opens.
struct ProviderInfo {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  bool Connected = false;
};

// A model-dialog row.
struct ModelItem {
  std::string ID;
  std::string Name;
  std::string Provider;
  int64_t Context = 0;
  bool Selected = false;
};

// A settings row; an empty action makes a row that does nothing.
struct SettingItem {
  std::string label;
  std::string value;
  std::string action;
};

// What a key in a dialog asks for. A dialog reads the model and changes
// only itself; the model applies the outcome (Model::apply), so what a
// choice does and where a dialog goes back to are decided in one place.
namespace outcome {
struct Stay {  // the dialog stays open
  term::Cmd cmd;  // its list's command, if any
};
struct Close {  // back to where the dialog was opened from
  int64_t selected = 0;  // its position: the settings dialog opens on it again
};
struct BackToChat {};
struct Open {  // another dialog, which comes back here (from the settings)
  View view;
};
struct Provider {
  ProviderInfo row;
  int64_t selected = 0;
};
struct Model {
  ModelItem item;
  int64_t selected = 0;
};
struct Agent {
  std::string name;
  int64_t selected = 0;
};
struct Run {  // a palette row
  Command command;
};
struct OpenSession {
  std::string id;
};
struct DeleteSession {
  std::string id;
};
struct Toggle {  // a settings row that changes in place: "theme", "streaming"
  std::string setting;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Stay, outcome::Close, outcome::BackToChat, outcome::Open,
                             outcome::Provider, outcome::Model, outcome::Agent, outcome::Run,
                             outcome::OpenSession, outcome::DeleteSession, outcome::Toggle>;

// The thirteen palette rows, in the palette's order.
std::vector<Command> allCommands();
// The twenty provider rows, none connected.
std::vector<ProviderInfo> providerTable();
// The agent names the dialogs and cycling know, fixed: "coder", "planner",
// "explorer", "researcher".
const std::vector<std::string>& agentNames();

// Dialog widths for a window `width` columns wide: the maximum when the
// window is wider than it by more than 10, else the window less 10, and 20
// on a window of 30 columns or fewer; never so wide that the box (two
// columns wider) leaves the window: on a window of two columns or less, 0.
inline constexpr int kProviderMaxWidth = 56;
inline constexpr int kModelMaxWidth = 66;
inline constexpr int kAgentMaxWidth = 50;
inline constexpr int kSettingsMaxWidth = 55;
inline constexpr int kPaletteMaxWidth = 60;
int clampWidth(int64_t width, int maxWidth);

// A point's age as "just now", "5m ago", "3h ago" or "2d ago", against
// `clock`'s now.
std::string timeAgo(const platform::Time& t,
                    const platform::Clock& clock = platform::SystemClock());

}  // namespace nimbo::tui
