// The conversation: message blocks, tool lines, footers and the live text.
//
// Rendering a message (Markdown, highlighting, wrapping) is the expensive
// part of drawing: each message's block is laid out once by the
// Conversation (conversation.h), which keeps it while what it depends on
// stays; a streamed text event re-renders only the live text after them.
#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/config/models.h"
#include "internal/engine/assembly.h"
#include "internal/platform/ansi.h"
#include "internal/platform/cluster.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

namespace {

// What marks a cancel in the conversation.
constexpr std::string_view kCancelMark = "⊘";

const std::unordered_map<std::string, ToolIcon>& toolIcons() {
  static const std::unordered_map<std::string, ToolIcon> icons = {
      {"glob", {"✱", "#F9E2AF"}},       {"grep", {"✱", "#F9E2AF"}},
      {"read", {"→", "#89B4FA"}},       {"ls", {"→", "#89B4FA"}},
      {"bash", {"$", "#A6E3A1"}},       {"write", {"←", "#CBA6F7"}},
      {"edit", {"←", "#CBA6F7"}},       {"patch", {"←", "#CBA6F7"}},
      {"webfetch", {"%", "#89B4FA"}},   {"task", {"#", "#CBA6F7"}},
      {"todo", {"☐", "#A6E3A1"}},       {"todo_read", {"☐", "#A6E3A1"}},
      {"todo_write", {"☐", "#A6E3A1"}},
  };
  return icons;
}

// "%v": a string as it is, any other JSON value in its JSON text.
std::optional<std::string> field(const platform::Json& input, const char* name) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(name);
  if (it == input.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// A summary is one line: line breaks and tabs become blanks.
std::string flatten(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return s;
}

std::string cut(std::string_view s, size_t limit, size_t keep) {
  if (s.size() <= limit) return std::string(s);
  return std::string(cutBytes(s, keep)) + "...";
}

// The first file a unified diff names: the "+++" side, or the "---" side of
// a deletion; "a/" and "b/" prefixes and diff -u's tab-separated timestamp
// dropped.
std::string firstDiffFile(std::string_view diff) {
  std::string removed;
  for (std::string_view line : platform::Split(diff, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool plus = line.starts_with("+++ ");
    if (!plus && !line.starts_with("--- ")) continue;
    std::string_view name = line.substr(4);
    name = name.substr(0, name.find('\t'));
    if (name.starts_with("a/") || name.starts_with("b/")) name.remove_prefix(2);
    if (!plus) {
      removed = std::string(name);
      continue;
    }
    if (name != "/dev/null") return std::string(name);
    if (!removed.empty()) return removed;
  }
  return removed;
}

std::string titleCase(std::string_view s) {
  std::string out(s);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = (c == ' ' || c == '-' || c == '_');
  }
  return out;
}

}  // namespace

int conversationWidth(int64_t w) { return static_cast<int>(std::max<int64_t>(w - 6, 20)); }

// The block styles pad their text by two columns after the bar.
int markdownWidth(int64_t w) { return conversationWidth(w) - 2; }

ToolIcon getToolIcon(std::string_view tool) {
  auto it = toolIcons().find(std::string(tool));
  if (it != toolIcons().end()) return it->second;
  return {"⚙", "#6C7086"};
}

std::string formatToolInput(std::string_view tool, const platform::Json& input) {
  if (!input.is_object()) return "";
  std::optional<std::string> v;
  std::string out;
  if (tool == "read" || tool == "edit" || tool == "write") {
    v = field(input, "path");
    if (v) out = *v;
  } else if (tool == "patch") {
    if (auto diff = field(input, "patch")) out = firstDiffFile(*diff);
  } else if (tool == "ls") {
    v = field(input, "path");
    if (!v) v = field(input, "directory");
    if (v) out = *v;
  } else if (tool == "glob" || tool == "grep") {
    if (auto pattern = field(input, "pattern")) {
      out = "\"" + *pattern + "\"";
      if (auto where = field(input, "path")) out += " in " + *where;
    }
  } else if (tool == "bash") {
    if (auto cmd = field(input, "command")) out = cut(flatten(*cmd), 60, 57);
  } else if (tool == "task") {
    if (auto prompt = field(input, "prompt")) {
      std::string s = flatten(*prompt);
      if (auto agent = field(input, "agent"); agent && !agent->empty()) s = *agent + ": " + s;
      out = cut(s, 50, 47);
    }
  } else if (tool == "webfetch") {
    v = field(input, "url");
    if (v) out = *v;
  }
  return flatten(std::move(out));
}

std::string truncateOutput(std::string_view text, int n) {
  std::vector<std::string> lines = platform::Split(text, "\n");
  if (static_cast<int>(lines.size()) <= n) return std::string(text);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += lines[static_cast<size_t>(i)];
  }
  out += '\n';
  out += styles().dim.Render(
      fmt::format("... {} more lines (Click to expand)", static_cast<int>(lines.size()) - n));
  return out;
}

namespace {

// `text` drawn in `s` for a block that gives its text `inner` columns. It is
// wrapped to them first: a style fills every short line to its widest one,
// and blanks past the block's width would wrap into rows of their own.
std::string fitted(const style::Style& s, std::string_view text, int inner) {
  return s.Render(style::Wrap(style::ExpandTabs(text), inner));
}

// A highlighted code block boxed to fit `inner` columns: long lines wrap
// inside the box instead of pushing its right border onto the next line.
std::string codeBox(const components::SyntaxHighlighter& hl, const components::CodeBlock& b,
                    int inner) {
  const int boxWidth = std::max(inner, 8);
  const style::Style box = style::Style()
                               .BorderStyle(style::RoundedBorder())
                               .BorderForeground("#6C7086")
                               .Foreground("#CDD6F4")
                               .Padding(1, 2)
                               .Width(boxWidth - 2);
  return box.Render(hl.Highlight(platform::Sanitize(b.Code), b.Language));
}

struct BlockInputs {
  const components::SyntaxHighlighter* hl;
  const components::MarkdownRenderer* md;
  int width;  // the conversation width; a block's text gets width - 2
  // Tool-call identifier -> how its result says it ended.
  const CallResults* results;
};

void renderUserMessage(std::string& out, int width, const session::Message& m) {
  if (m.Content.empty() && m.Parts.empty()) return;
  const Styles& st = styles();
  const int inner = width - 2;
  std::string text;
  if (!m.Content.empty()) text = fitted(st.user, platform::Sanitize(m.Content), inner);
  for (const session::Part& p : m.Parts) {
    if (p.Type != session::PartType::kToolResult) continue;
    text += '\n';
    switch (callEnd(p)) {
      case CallEnd::kCancelled:
        text += st.dim.Render(std::string(kCancelMark) + " cancelled");
        break;
      case CallEnd::kFailed:
        text += st.error.Render("✗") + " " + st.dim.Render("result");
        break;
      default:
        text += st.success.Render("✓") + " " + st.dim.Render("result");
        break;
    }
    if (!p.Content.empty()) {
      text += '\n';
      text += fitted(st.dim, truncateOutput(platform::Sanitize(p.Content), 8), inner);
    }
  }
  out += st.userBlock.Width(width).Render(text);
  out += '\n';
}

// A note of the interface's own, such as the list of themes.
void renderNotice(std::string& out, int width, const session::Message& m) {
  out += styles().dim.PaddingLeft(2).Width(width).Render(platform::Sanitize(m.Content));
  out += '\n';
}

void renderAssistantMessage(std::string& out, const BlockInputs& in, const session::Message& m) {
  const Styles& st = styles();
  const int width = in.width;
  const int inner = width - 2;
  if (!m.Content.empty()) {
    std::string content = platform::Sanitize(m.Content);
    std::vector<components::CodeBlock> blocks;
    if (in.md != nullptr && in.hl != nullptr) blocks = components::FindCodeBlocks(content);
    if (!blocks.empty()) {
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        const std::string fenced = "```" + it->Language + "\n" + it->Code + "\n```";
        const size_t at = content.find(fenced);
        if (at == std::string::npos) continue;
        content.replace(at, fenced.size(), "\n" + codeBox(*in.hl, *it, inner) + "\n");
      }
    } else if (in.md != nullptr && content.find_first_of("#*->") != std::string::npos) {
      components::Rendered r = in.md->Render(content);
      if (!r.error) content = std::move(r.text);
    }
    out += '\n';
    out += st.assistantBlock.Width(width).Render(fitted(st.assistant, content, inner));
    out += '\n';
  }
  for (const session::Part& p : m.Parts) {
    if (p.Type == session::PartType::kToolUse) {
      const ToolIcon icon = getToolIcon(p.ToolName);
      std::string line = "   " +
                         style::Style().Foreground(style::Color(icon.color)).Render(icon.icon) +
                         " " + st.accent.Render(platform::Sanitize(p.ToolName));
      const std::string summary = formatToolInput(p.ToolName, p.ToolInput);
      if (!summary.empty()) line += " " + st.dim.Render(platform::Sanitize(summary));
      // The stored call stays pending; its result, when the session holds
      // one, tells how it ended.
      using session::CallStatus;
      CallStatus status = p.Status.value();
      if (auto r = in.results->find(p.ToolID); !p.ToolID.empty() && r != in.results->end()) {
        status = r->second == CallEnd::kCancelled ? CallStatus::kCancelled
                 : r->second == CallEnd::kFailed  ? CallStatus::kError
                                                  : CallStatus::kCompleted;
      }
      switch (status) {
        case CallStatus::kPending:
        case CallStatus::kRunning:
          line += " " + st.tool.Render("⟳");
          break;
        case CallStatus::kCompleted:
          line += " " + st.success.Render("✓");
          break;
        case CallStatus::kError:
          line += " " + st.error.Render("✗");
          break;
        case CallStatus::kCancelled:
          line += " " + st.dim.Render(std::string(kCancelMark) + " cancelled");
          break;
        case CallStatus::kNone:
        case CallStatus::kOther:
          break;
      }
      out += line;
      out += '\n';
    } else if (p.Type == session::PartType::kReasoning && !p.Content.empty()) {
      out += st.reasoningBlock.Width(width).Render(
          fitted(st.dim, "Thinking: " + platform::Sanitize(p.Content), inner));
      out += '\n';
    } else if (p.Type == session::PartType::kError) {
      out += st.assistantBlock.Width(width).Render(
          fitted(st.error, "Error: " + platform::Sanitize(p.Content), inner));
      out += '\n';
    }
  }
  // Beside the answer, why it ended early: cancelled by the user, or cut,
  // refused or filtered by the service, as long as the session keeps it.
  if (m.FinishReason == session::StopReason::kInterrupted) {
    out += st.assistantBlock.Width(width).Render(
        fitted(st.dim, std::string(kCancelMark) + " Cancelled", inner));
    out += '\n';
  } else if (std::optional<std::string> notice = engine::StopNotice(m.FinishReason.Text())) {
    out += st.assistantBlock.Width(width).Render(
        fitted(st.error, "⚠ " + platform::Sanitize(*notice), inner));
    out += '\n';
  }
}

}  // namespace

std::string renderMessageBlock(const session::Message& m, const BlockLook& look,
                               const CallResults& results) {
  std::string out;
  const BlockInputs in{look.hl, look.md, look.width, &results};
  if (m.Role == session::Role::kUser) {
    renderUserMessage(out, look.width, m);
  } else if (m.Role == session::Role::kAssistant) {
    renderAssistantMessage(out, in, m);
  } else if (m.Role == session::Role::kNotice) {
    renderNotice(out, look.width, m);
  }
  return out;
}

std::string renderFooterHead(const FooterLook& footer) {
  const Styles& st = styles();
  return "   " + style::Style().Foreground("#CBA6F7").Render("▣") + " " +
         style::Style().Foreground("#CDD6F4").Render(titleCase(platform::Sanitize(footer.agent))) +
         st.dim.Render(" · " + shortModel(platform::Sanitize(footer.model)));
}

std::string renderFooterTokens(int64_t in, int64_t out, double cost) {
  if (in <= 0 && out <= 0) return "";
  std::string text = fmt::format(" · {}→{} tokens", in, out);
  if (cost > 0) text += " · " + config::FormatCost(cost);
  return styles().dim.Render(text);
}

BlockLook Model::blockLook() const {
  return {.width = conversationWidth(width),
          .theme = currentTheme ? currentTheme->Name : "",
          .hl = syntaxHighlighter.get(),
          .md = markdownRenderer.get(),
          .profile = style::CurrentProfile(),
          .widths = platform::TerminalWidthsGeneration()};
}

FooterLook Model::footerLook() const {
  return {.agent = Agent, .model = Model_, .shown = !isStreaming};
}

std::string Model::conversationText() const {
  Conversation c = conversation;
  std::string text = c.Rows(blockLook(), footerLook())->Text();
  return text + renderLive();
}

namespace {

const std::string& cursorMark() {
  static const std::string mark = styles().dim.Render("▊");
  return mark;
}

// The rows `block` draws for `text`, each followed by "\n", without the
// block's top and bottom rows.
std::string blockRows(const style::Style& block, std::string_view text) {
  const std::string drawn = block.Render(text);
  const size_t first = drawn.find('\n');
  const size_t last = drawn.rfind('\n');
  if (first == std::string::npos || first == last) return "";
  return drawn.substr(first + 1, last - first);
}

}  // namespace

std::string Model::renderLive() const {
  if (!isStreaming || streamingText.empty()) return "";
  const Styles& st = styles();
  const std::string live = platform::Sanitize(streamingText) + cursorMark();
  return st.assistantBlock.Width(conversationWidth(width)).Render(live) + "\n";
}

void Model::updateViewport(bool follow) { layOut(follow, !isStreaming); }

void Model::layOut(bool follow, bool mayHold) {
  const bool atBottom = viewport.AtBottom();
  std::optional<term::Viewport::Place> place;
  std::optional<term::Viewport> shown;
  if (!follow && !atBottom) {
    place = viewport.Mark();
    if (mayHold) shown = viewport;
  }
  holding_ = false;
  rows_ = conversation.Rows(blockLook(), footerLook());
  // The messages' rows stay with the conversation; the viewport holds
  // them by reference, with the live text's rows after them.
  viewport.SetContent(rows_, renderLive());
  live_.shown = -1;
  contentLines_ = viewport.TotalLines();
  if (!place) {
    viewport.GotoBottom();
    return;
  }
  const int same = viewport.Return(*place);
  if (shown && same < static_cast<int>(place->rows.size())) {
    // What the reader reads is laid out otherwise now (an answer streamed
    // as text, stored and drawn as Markdown): it stays as it stood.
    viewport = std::move(*shown);
    holding_ = true;
  }
}

void Model::scrolled() {
  if (holding_ && viewport.AtBottom()) updateViewport(true);
}

// The live block is drawn row by row as the general path would draw it
// whole. That holds because the block's rows are those of the wrap drawn
// one by one (style::RowPainter), the lines of the sanitized text wrap one
// by one (it carries no styling across a line break), a line's wrap can go
// on where it stopped (style::LineWrapper), and the text sanitized in
// pieces is the text sanitized whole (platform::StreamSanitizer). Only what
// came in since the last piece is wrapped, with the open row and the cursor
// mark on a copy; the stored messages are not looked at (any other change
// takes updateViewport).
void Model::updateLive() {
  if (!isStreaming || streamingText.empty() || viewport.TotalLines() != contentLines_ ||
      conversation.Rows(blockLook(), footerLook()) != rows_) {
    updateViewport();
    return;
  }
  const bool atBottom = viewport.AtBottom();
  const int w = conversationWidth(width);
  if (live_.width != w || live_.profile != style::CurrentProfile() ||
      live_.widths != platform::TerminalWidthsGeneration() ||
      streamingText.size() < live_.text.size() ||
      streamingText.compare(0, live_.text.size(), live_.text) != 0) {
    // A retry took text back, or the width changed: start the rows over.
    live_ = LiveLines{.width = w,
                      .profile = style::CurrentProfile(),
                      .widths = platform::TerminalWidthsGeneration()};
    live_.paint.emplace(styles().assistantBlock.Width(w));
    const std::string empty = live_.paint->style().Render("");
    live_.top = empty.substr(0, empty.find('\n'));
    live_.bottom = empty.substr(empty.rfind('\n') + 1);
    live_.open.emplace(live_.paint->style().TextWidth());
  }
  const style::Style& block = live_.paint->style();
  auto add = [&](const std::vector<std::string>& rows) {
    for (const std::string& r : rows) {
      live_.rows += (*live_.paint)(r);
      live_.rows += '\n';
      ++live_.count;
    }
  };
  const std::string_view fresh = std::string_view(streamingText).substr(live_.text.size());
  const std::string clean = live_.sanitizer.Feed(fresh);
  live_.text.append(fresh);
  for (size_t at = 0; at < clean.size();) {
    const size_t nl = clean.find('\n', at);
    const size_t stop = nl == std::string::npos ? clean.size() : nl;
    const std::string_view piece = std::string_view(clean).substr(at, stop - at);
    if (!live_.tabbed && piece.find('\t') != std::string_view::npos) {
      // A tab's width depends on the line's columns before it: this line
      // is drawn whole from now on.
      live_.tabbed = true;
      live_.rows.resize(live_.lineRowsBytes);
      live_.count = live_.lineRowsCount;
      if (live_.shown > live_.count) {
        live_.shown = live_.count;
        live_.shownBytes = live_.rows.size();
      }
    }
    live_.line.append(piece);
    if (!live_.tabbed) {
      live_.open->Feed(piece);
      add(live_.open->TakeRows());
    }
    at = stop;
    if (at != nl) continue;
    // The line is whole.
    if (live_.tabbed) {
      const std::string drawn = blockRows(block, live_.line);
      live_.rows += drawn;
      live_.count += static_cast<int>(std::count(drawn.begin(), drawn.end(), '\n'));
    } else {
      add(std::move(*live_.open).Finish());
    }
    ++at;
    live_.open.emplace(block.TextWidth());
    live_.line.clear();
    live_.lineRowsBytes = live_.rows.size();
    live_.lineRowsCount = live_.count;
    live_.tabbed = false;
  }
  // The open line as it shows now: with a character still arriving (as a
  // whole render sees it at the end) and the cursor mark.
  const std::string rest = platform::StreamSanitizer(live_.sanitizer).Finish() + cursorMark();
  std::string openRows;
  if (live_.tabbed) {
    openRows = blockRows(block, live_.line + rest);
  } else {
    style::LineWrapper now = *live_.open;
    now.Feed(rest);
    for (const std::string& r : std::move(now).Finish()) {
      openRows += (*live_.paint)(r);
      openRows += '\n';
    }
  }

  std::string content;
  int from = rows_ ? rows_->Count() : 0;
  if (live_.shown < 0) {
    content = live_.top + "\n" + live_.rows;
  } else {
    from += 1 + live_.shown;
    content.assign(live_.rows, live_.shownBytes);
  }
  content += openRows;
  content += live_.bottom;  // the last line, as updateViewport leaves it
  viewport.ReplaceFrom(from, content);
  live_.shown = live_.count;
  live_.shownBytes = live_.rows.size();
  contentLines_ = viewport.TotalLines();
  if (atBottom) viewport.GotoBottom();
}

}  // namespace nimbo::tui
