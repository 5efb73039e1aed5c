// Drawing: the screen for the current view, the chat screen and the
// overlay that puts a dialog over it. Nothing here changes the model.
#include <algorithm>
#include <functional>
#include <type_traits>
#include <variant>

#include "internal/platform/ansi.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

namespace {

// `text` drawn in `s` as the welcome's lines are: two blanks in, word
// wrapped to the window, every row indented alike, so a narrow window
// keeps every word.
std::string indented(const style::Style& s, std::string_view text, int64_t width) {
  const int room = static_cast<int>(std::max<int64_t>(width - 2, 8));
  std::string out;
  for (const std::string& row : platform::Split(style::Wrap(text, room), "\n")) {
    out += s.Render("  " + row);
    out += '\n';
  }
  return out;
}

// Untrusted text as one line: controls shown, line breaks blanks.
std::string oneLineOf(std::string_view text) {
  std::string out = platform::Sanitize(text);
  for (char& c : out) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return out;
}

// Rows a window needs besides the conversation: the header and the live
// line's row, then what the layout keeps.
int fixedRows(const ChatLayout& l) {
  return 2 + (l.topRule ? 1 : 0) + (l.inputRule ? 1 : 0) + l.input + (l.hints ? 1 : 0);
}

// Enough to show a message's last line with its bottom row and footer.
constexpr int kMinConversation = 3;

}  // namespace

ChatLayout chatLayout(int64_t height) {
  ChatLayout l;
  const int h = static_cast<int>(std::clamp<int64_t>(height, 0, 1 << 20));
  while (h - fixedRows(l) < kMinConversation) {
    if (l.input > 1) {
      --l.input;
    } else if (l.hints) {
      l.hints = false;
    } else if (l.topRule) {
      l.topRule = false;
    } else if (l.inputRule) {
      l.inputRule = false;
    } else {
      break;
    }
  }
  l.conversation = std::max(h - fixedRows(l), 1);
  return l;
}

int ChatLayout::inputTop(bool streaming) const {
  return 1 + (topRule ? 1 : 0) + conversation + (streaming ? 1 : 0) + (inputRule ? 1 : 0);
}

std::string Model::View() {
  if (view() == View::kChat) return renderChat();
  // The session list and help replace the chat screen; dialogs lie over it.
  if (const auto* s = std::get_if<SessionList>(&dialog)) return s->View(*this);
  if (const auto* h = std::get_if<HelpScreen>(&dialog)) return h->View(*this);
  return std::visit(
      [&](const auto& d) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::monostate>) {
          return renderChat();
        } else {
          return renderOverlay(d.View(*this));
        }
      },
      dialog);
}

// The input stands below the rows the layout gives the chat screen.
std::optional<term::CursorPos> Model::Cursor() {
  if (view() != View::kChat || width == 0 || !focusInput) return std::nullopt;
  std::optional<term::CursorPos> at = textarea.Cursor();
  if (at) at->row += chatLayout(height).inputTop(isStreaming);
  return at;
}

// The chat screen's header, rules, live line and hints are the same from
// one frame to the next while what they show is: each is drawn once for a
// key made of everything it shows and kept (a streamed piece changes none).
const std::string& Model::drawn(Chrome part, const std::string& key,
                                const std::function<std::string()>& draw) const {
  Drawn& d = chrome_[static_cast<size_t>(part)];
  const style::Profile profile = style::CurrentProfile();
  if (!d.valid || d.profile != profile || d.key != key) {
    d.text = draw();
    d.key = key;
    d.profile = profile;
    d.valid = true;
  }
  return d.text;
}

std::string Model::renderChat() const {
  const Styles& st = styles();
  const style::Style spin = style::Style().Foreground("#CBA6F7");
  if (width == 0) {
    return headlineStyle().Render(" Nimbo ") + "  " + spin.Render(spinner.View()) +
           " Starting...\n";
  }
  const std::string status = getStatus();
  const ChatLayout layout = chatLayout(height);
  const std::string& badges =
      drawn(Chrome::kHeader,
            providerInitializing ? "connecting\n" + spinner.View() + '\n' + Provider
                                 : Provider + '\n' + Model_ + '\n' + Agent,
            [&] {
              std::string out = st.title.Render(" Nimbo ");
              if (providerInitializing) {
                out += " " + spin.Render(spinner.View()) + " " +
                       st.dim.Render("Connecting to " + platform::Sanitize(Provider) + "...");
              } else {
                out += " " + st.providerBadge.Render(platform::Sanitize(Provider)) + " " +
                       st.modelBadge.Render(shortModel(platform::Sanitize(Model_))) + " " +
                       st.agentBadge.Render(platform::Sanitize(Agent));
              }
              return out;
            });
  // The status follows the badges where it fits; a longer one takes the
  // rule below the header, whole, rather than lose its end at the edge.
  const bool statusBelow = !status.empty() && layout.topRule &&
                           platform::AnsiWidth(badges) + 2 + platform::AnsiWidth(status) > width;
  const std::string& rule = drawn(Chrome::kRule, std::to_string(width), [&] {
    return st.dim.Render(platform::Repeat("─", static_cast<size_t>(std::max<int64_t>(width, 1))));
  });

  std::string out;
  out.reserve(frameBytes_);
  out += badges;
  if (!status.empty() && !statusBelow) out += "  " + st.dim.Render(status);
  out += '\n';
  if (statusBelow) {
    const std::string shown =
        platform::AnsiTruncate(status, static_cast<int>(std::max<int64_t>(width, 1)), "…");
    const int rest = static_cast<int>(width) - platform::AnsiWidth(shown) - 1;
    out += st.dim.Render(shown +
                         (rest > 0 ? " " + platform::Repeat("─", static_cast<size_t>(rest)) : ""));
    out += '\n';
  } else if (layout.topRule) {
    out += rule;
    out += '\n';
  }

  if (conversation.empty() && !isStreaming) {
    std::string welcome =
        "\n" + headlineStyle().Render("  Welcome to Nimbo") + "\n\n" +
        indented(st.dim, "Type a message below and press Enter to start.", width) +
        indented(st.dim, "Use / for commands, Ctrl+K for model selection.", width);
    if (providerInitError) {
      // One line of what failed, one of what mends it.
      const config::MissingKey fix = missingKey ? *missingKey : config::MissingKeyFor(Provider);
      welcome += "\n" + indented(st.error, oneLineOf(providerInitError->What()), width);
      if (missingKey || !fix.login.empty()) welcome += indented(st.dim, missingKeyHint(fix), width);
    }
    term::Viewport vp = viewport;  // this drawing only
    vp.SetContent(welcome);
    vp.GotoTop();
    out += vp.View() + "\n";
  } else {
    out += viewport.View();
    out += '\n';
  }

  if (isStreaming) {
    out += drawn(Chrome::kLiveLine, spinner.View() + '\n' + currentTool, [&] {
      std::string line = spin.Render(spinner.View()) + " ";
      if (!currentTool.empty()) {
        line += "⚡ " + st.tool.Render(platform::Sanitize(currentTool));
      } else {
        line += st.dim.Render("Generating...");
      }
      return line;
    });
    out += '\n';
  }
  if (layout.inputRule) {
    out += rule;
    out += '\n';
  }
  out += textarea.View();
  if (layout.hints) {
    out += '\n';
    out += drawn(Chrome::kHints, focusInput ? "input" : "scroll", [&] {
      std::string hints = focusInput ? st.key.Render("[INPUT]") : st.dim.Render("[SCROLL]");
      hints += " ";
      static const std::pair<const char*, const char*> kHints[] = {
          {"Tab", " focus"},       {"Enter", " send"}, {"Ctrl+K", " model"}, {"Ctrl+J", " agent"},
          {"Ctrl+P", " provider"}, {"Ctrl+N", " new"}, {"/", " commands"},
      };
      bool first = true;
      for (const auto& [key, word] : kHints) {
        if (!first) hints += "  ";
        first = false;
        hints += st.key.Render(key) + word;
      }
      return st.dim.Render(hints);
    });
  }
  frameBytes_ = out.size();
  return out;
}

std::string Model::renderOverlay(std::string_view text) const {
  std::vector<std::string> bg = platform::Split(renderChat(), "\n");
  const std::vector<std::string> box = platform::Split(text, "\n");
  const int64_t n = static_cast<int64_t>(box.size());
  int64_t top = (height - n) / 2;
  if (top <= 0) top = 1;  // the header stays visible
  // A box sized to the screen may reach the last row, below the chat.
  const int64_t rows = std::min(top + n, height);
  if (static_cast<int64_t>(bg.size()) < rows) bg.resize(static_cast<size_t>(rows));
  int boxWidth = 0;
  for (const std::string& l : box) boxWidth = std::max(boxWidth, platform::AnsiWidth(l));
  const int64_t left = std::max<int64_t>((width - boxWidth) / 2, 0);
  const std::string pad(static_cast<size_t>(left), ' ');
  for (int64_t i = 0; i < n; ++i) {
    const int64_t row = top + i;
    if (row >= static_cast<int64_t>(bg.size())) break;
    bg[static_cast<size_t>(row)] = pad + box[static_cast<size_t>(i)];
  }
  return platform::JoinStrings(bg, "\n");
}

}  // namespace nimbo::tui
