// The conversation: message blocks, tool lines, footers and the live text.
//
// Rendering a message (Markdown, highlighting, wrapping) is the expensive
// part of drawing, so each stored message's block is kept with a key made of
// everything it depends on; the stored messages are joined once into a
// prefix, and a streamed text event re-renders only the live text after it.
#include <algorithm>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/platform/ansi.h"
#include "internal/platform/sanitize.h"
#include "internal/platform/strings.h"
#include "internal/tui/styles.h"
#include "internal/tui/tui.h"

namespace nimbo::tui {

namespace {

const std::unordered_map<std::string, ToolIcon>& toolIcons() {
  static const std::unordered_map<std::string, ToolIcon> icons = {
      {"glob", {"✱", "#F9E2AF"}},      {"grep", {"✱", "#F9E2AF"}},
      {"read", {"→", "#89B4FA"}},      {"ls", {"→", "#89B4FA"}},
      {"bash", {"$", "#A6E3A1"}},      {"write", {"←", "#CBA6F7"}},
      {"edit", {"←", "#CBA6F7"}},      {"patch", {"←", "#CBA6F7"}},
      {"webfetch", {"%", "#89B4FA"}},  {"task", {"#", "#CBA6F7"}},
      {"todo", {"☐", "#A6E3A1"}},      {"todo_read", {"☐", "#A6E3A1"}},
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

void mix(size_t& h, size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
void mix(size_t& h, std::string_view s) { mix(h, std::hash<std::string_view>{}(s)); }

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
  out += styles().dim.Render(fmt::format("... {} more lines (Click to expand)",
                                         static_cast<int>(lines.size()) - n));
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
  // Tool-call identifier -> whether its result failed.
  const std::unordered_map<std::string, bool>* results;
};

void renderUserMessage(std::string& out, size_t index, int width, const session::Message& m) {
  if (m.Content.empty() && m.Parts.empty()) return;
  const Styles& st = styles();
  const int inner = width - 2;
  std::string text;
  if (!m.Content.empty()) text = fitted(st.user, platform::Sanitize(m.Content), inner);
  for (const session::Part& p : m.Parts) {
    if (p.Type != "tool_result") continue;
    text += '\n';
    text += p.IsError ? st.error.Render("✗") : st.success.Render("✓");
    text += ' ';
    text += st.dim.Render("result");
    if (!p.Content.empty()) {
      text += '\n';
      text += fitted(st.dim, truncateOutput(platform::Sanitize(p.Content), 8), inner);
    }
  }
  if (index > 0) out += '\n';
  out += st.userBlock.Width(width).Render(text);
  out += '\n';
}

// A note of the interface's own, such as the list of themes.
void renderNotice(std::string& out, size_t index, int width, const session::Message& m) {
  if (index > 0) out += '\n';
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
    if (p.Type == "tool_use") {
      const ToolIcon icon = getToolIcon(p.ToolName);
      std::string line = "   " + style::Style().Foreground(style::Color(icon.color)).Render(icon.icon) + " " +
                         st.accent.Render(platform::Sanitize(p.ToolName));
      const std::string summary = formatToolInput(p.ToolName, p.ToolInput);
      if (!summary.empty()) line += " " + st.dim.Render(platform::Sanitize(summary));
      // The stored call stays "pending"; its result, when the session holds
      // one, tells how it ended.
      std::string status = p.Status;
      if (auto r = in.results->find(p.ToolID); !p.ToolID.empty() && r != in.results->end()) {
        status = r->second ? "error" : "completed";
      }
      if (status == "pending" || status == "running") {
        line += " " + st.tool.Render("⟳");
      } else if (status == "completed") {
        line += " " + st.success.Render("✓");
      } else if (status == "error") {
        line += " " + st.error.Render("✗");
      }
      out += line;
      out += '\n';
    } else if (p.Type == "reasoning" && !p.Content.empty()) {
      out += st.reasoningBlock.Width(width).Render(
          fitted(st.dim, "Thinking: " + platform::Sanitize(p.Content), inner));
      out += '\n';
    } else if (p.Type == "error") {
      out += st.assistantBlock.Width(width).Render(
          fitted(st.error, "Error: " + platform::Sanitize(p.Content), inner));
      out += '\n';
    }
  }
}

size_t messageKey(const session::Message& m, size_t index, int width, std::string_view theme,
                  const std::unordered_map<std::string, bool>& results) {
  size_t h = 0;
  mix(h, m.Role);
  mix(h, m.Content);
  mix(h, static_cast<size_t>(width));
  mix(h, theme);
  mix(h, static_cast<size_t>(index > 0));
  for (const session::Part& p : m.Parts) {
    mix(h, p.Type);
    mix(h, p.Content);
    mix(h, p.ToolName);
    mix(h, p.Status);
    mix(h, static_cast<size_t>(p.IsError));
    if (!p.ToolInput.is_null()) mix(h, p.ToolInput.dump());
    if (auto r = results.find(p.ToolID); !p.ToolID.empty() && r != results.end()) {
      mix(h, static_cast<size_t>(r->second) + 2);
    }
  }
  return h;
}

// Sizes and flags only: enough to notice a message replaced, added or
// finished without hashing every text on every streamed word.
size_t quickKey(const session::Message& m) {
  size_t h = 0;
  mix(h, m.Role.size());
  mix(h, m.Content.size());
  mix(h, static_cast<size_t>(m.TokensIn + 31 * m.TokensOut));
  for (const session::Part& p : m.Parts) {
    mix(h, p.Type.size());
    mix(h, p.Content.size());
    mix(h, p.Status.size());
    mix(h, static_cast<size_t>(p.IsError));
  }
  return h;
}

}  // namespace

// The footers name the current agent and model and vanish during a turn.
size_t Model::footerState() const {
  size_t h = isStreaming ? 1 : 2;
  mix(h, Agent);
  mix(h, Model_);
  return h;
}

bool Model::messagesChanged() const {
  if (blocks_.size() != messages.size()) return true;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (blocks_[i].quick != quickKey(messages[i])) return true;
  }
  return false;
}

std::string Model::renderFooter(const RenderedBlock& b) const {
  if (isStreaming || !b.footerable) return "";
  const Styles& st = styles();
  std::string f = "   " + style::Style().Foreground("#CBA6F7").Render("▣") + " " +
                  style::Style().Foreground("#CDD6F4").Render(titleCase(platform::Sanitize(Agent))) +
                  st.dim.Render(" · " + shortModel(platform::Sanitize(Model_)));
  if (b.tokensIn > 0 || b.tokensOut > 0) {
    f += st.dim.Render(fmt::format(" · {}→{} tokens", b.tokensIn, b.tokensOut));
  }
  return f + "\n";
}

void Model::rebuildPrefix() {
  const int w = conversationWidth(width);
  std::unordered_map<std::string, bool> results;
  for (const session::Message& m : messages) {
    for (const session::Part& p : m.Parts) {
      if (p.Type == "tool_result" && !p.ToolID.empty()) results[p.ToolID] = p.IsError;
    }
  }
  const std::string themeName = currentTheme ? currentTheme->Name : "";
  const BlockInputs in{syntaxHighlighter.get(), markdownRenderer.get(), w, &results};

  // Blocks are reused by key wherever the message sits now, so a reload
  // that appends a turn's messages renders only those.
  std::unordered_map<size_t, RenderedBlock*> old;
  for (RenderedBlock& b : blocks_) old.emplace(b.key, &b);
  std::vector<RenderedBlock> fresh;
  fresh.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const session::Message& m = messages[i];
    RenderedBlock b;
    b.key = messageKey(m, i, w, themeName, results);
    b.quick = quickKey(m);
    if (auto it = old.find(b.key); it != old.end()) {
      b.body = std::move(it->second->body);
      old.erase(it);
    } else if (m.Role == "user") {
      renderUserMessage(b.body, i, w, m);
    } else if (m.Role == "assistant") {
      renderAssistantMessage(b.body, in, m);
    } else if (m.Role == kNoticeRole) {
      renderNotice(b.body, i, w, m);
    }
    b.footerable = m.Role == "assistant" && !m.Content.empty();
    b.tokensIn = m.TokensIn;
    b.tokensOut = m.TokensOut;
    fresh.push_back(std::move(b));
  }
  blocks_ = std::move(fresh);

  prefix_.clear();
  for (const RenderedBlock& b : blocks_) {
    prefix_ += b.body;
    prefix_ += renderFooter(b);
  }
  renderedFooterState_ = footerState();
  prefixStale_ = false;
}

std::string Model::renderLive() const {
  if (!isStreaming || streamingText.empty()) return "";
  const Styles& st = styles();
  const std::string live = platform::Sanitize(streamingText) + st.dim.Render("▊");
  return st.assistantBlock.Width(conversationWidth(width)).Render(live) + "\n";
}

void Model::updateViewport(bool follow) {
  // A user who scrolled up keeps their place while an answer streams in.
  const bool atBottom = viewport.AtBottom();
  if (prefixStale_ || renderedFooterState_ != footerState() || messagesChanged()) {
    rebuildPrefix();
  }
  // Every block ends its last line; the empty line after it is not content,
  // and at the bottom of a short window it would take a row of text.
  std::string content = prefix_ + renderLive();
  if (content.ends_with('\n')) content.pop_back();
  viewport.SetContent(content);
  if (follow || atBottom) viewport.GotoBottom();
}

}  // namespace nimbo::tui
