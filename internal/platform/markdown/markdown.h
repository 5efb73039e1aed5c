// Markdown to terminal text, on cmark-gfm.
//
// A Renderer turns a Markdown document (GitHub flavour: tables,
// strikethrough, autolinks, task lists) into lines no wider than its wrap
// width, in one of the named styles. Fenced code blocks are coloured by the
// highlighter (highlight.h) when its module is available.
//
//   auto r = markdown::Renderer::Create({.width = 78, .style = "auto"});
//   if (!r) ...;                       // an unknown style name
//   auto text = (*r)->Render(message); // Result<std::string>
//
// A Renderer is immutable after creation and may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace nimbo::markdown {

struct Options {
  // Wrap width in columns; 0 or below means no wrapping.
  int width = 0;
  // "dark", "light", "dracula", "notty" (no escape sequences at all) or
  // "auto": "notty" when stdout is not a terminal, else "dark" or "light"
  // from the background found by ProbeBackground (dark when never probed).
  std::string style = "auto";
};

// What the background probe read from the terminal: its answers and, among
// them, whatever was typed meanwhile (keys typed before the interface
// opened), read with the terminal's line translation on. The interface
// decodes these bytes before its own reads, so no key is lost; the answers
// in them read as no key.
struct ProbeInput {
  std::string bytes;
  // The device attributes answer that ends the probe had not come whole by
  // its time-out: it is still to come on the input stream.
  bool answerOwed = false;
};

// The terminal's background, asked once (OSC 11 on /dev/tty, COLORFGBG as
// a fallback) and cached. Call it before the interface starts reading
// input: the answer arrives on the input stream. Later calls return the
// cached answer. A terminal that does not answer within `timeout_ms` counts
// as dark. What it read goes to `input` when given.
bool ProbeBackground(int timeout_ms = 100, ProbeInput* input = nullptr);
// The cached answer (true = dark); dark when ProbeBackground never ran.
bool BackgroundIsDark();
// Sets the cached answer (tests).
void SetBackgroundDark(bool dark);

// Whether a terminal's answer to the background query (OSC 11,
// "ESC ] 11 ; rgb:RRRR/GGGG/BBBB ST") names a dark colour; nullopt when
// `reply` holds no such answer.
std::optional<bool> DarkFromReply(std::string_view reply);

// The style "auto" resolves to right now ("notty", "dark" or "light").
std::string ResolveStyle(std::string_view style);

// Units of work (bytes scanned before parsing, tree nodes visited, bytes
// written) that rendering on the calling thread has done so far; tests hold
// rendering to a bound on work rather than on time.
uint64_t RenderWorkDone();

class Renderer {
 public:
  // A renderer with the given options; an unknown style is an error
  // ("unknown markdown style: %s").
  static Result<std::unique_ptr<Renderer>> Create(const Options& options);
  // A renderer with no options: no wrapping, style "auto".
  static std::unique_ptr<Renderer> Default();

  // The document rendered. Never throws; a failure of the parser is an error.
  // Untrusted text may be given as it is: every text taken from the parsed
  // document (character references decoded) is sanitised, so the only
  // escapes in the result are the renderer's own SGR sequences; raw HTML is
  // not shown. Time and output are linear in the text: nesting is drawn
  // 64 blocks and 16 inline levels deep at most (deeper text as plain text
  // at that indentation), and a block holding more of a form than the
  // parser handles in linear time (very wide tables, say) is shown as plain
  // text, unparsed.
  Result<std::string> Render(std::string_view markdown) const;

  int width() const { return width_; }
  // The resolved style ("dark", "light", "dracula" or "notty").
  const std::string& style() const { return style_; }

 private:
  Renderer(int width, std::string style) : width_(width), style_(std::move(style)) {}
  int width_;
  std::string style_;
};

}  // namespace nimbo::markdown
