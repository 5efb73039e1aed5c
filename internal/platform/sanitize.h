// Untrusted text made safe to show.
//
// Model output, tool input and output, error texts, session titles and file
// names can carry terminal control sequences (a fetched page or a command's
// output may try to set the clipboard with OSC 52, retitle the window or move
// the cursor), bidirectional controls that show a line in another order than
// it is stored, and bytes that are not UTF-8 (a terminal may swallow the
// character after them). Text is sanitised where it becomes terminal output:
// after any parsing that could decode an escape of its own (Markdown's
// "&#27;"), before our styling is added.
//
//   std::string safe = platform::Sanitize(tool_output);
//   out << style.Render(safe);
//
// Display only: the stored text never changes.
#pragma once

#include <string>
#include <string_view>

namespace nimbo::platform {

// `s` with every character a terminal would act on, or that would hide how
// the text is stored, replaced by a visible stand-in:
// - C0 controls but "\n" and "\t": their control picture (ESC "␛", CR "␍",
//   BEL "␇", ...); DEL: "␡";
// - C1 controls (U+0080..U+009F): "␛" followed by the 7-bit form (CSI
//   U+009B becomes "␛[");
// - the bidirectional embedding, override and isolate controls
//   (U+202A..U+202E, U+2066..U+2069): their abbreviation in angle brackets
//   ("⟨RLO⟩" for U+202E);
// - each byte that is not part of valid UTF-8: U+FFFD.
// Everything else is kept byte for byte; joiners and other format characters
// that only shape glyphs (U+200D in emoji sequences) stay.
std::string Sanitize(std::string_view s);

// True when Sanitize would change nothing.
bool IsSanitized(std::string_view s);

// Sanitize for a text that carries our own styling: SGR sequences
// ("ESC [" parameters "m", the only escapes our styling writes) are kept
// whole; any other escape, control or invalid byte is made visible as
// Sanitize does. The final check of a frame before it reaches the terminal.
std::string SanitizeStyled(std::string_view s);
bool IsSanitizedStyled(std::string_view s);

// Sanitize for text written to a terminal as a stream (a command's output),
// where a CR directly followed by LF is kept: the pair only ends the line,
// and text with CRLF line ends would otherwise show a mark at each. A lone
// CR, which lets what follows overwrite the line, stays visible. Not for
// text laid out in cells (the interface), where any CR would move the
// cursor behind the layout's back.
std::string SanitizeKeepingCrLf(std::string_view s);

// What a CR before LF becomes.
enum class LineEnds {
  kShowCr,    // "␍\n", as Sanitize
  kKeepCrLf,  // "\r\n", as SanitizeKeepingCrLf
};

// Sanitize (or SanitizeKeepingCrLf) for text that arrives in pieces (a
// streamed answer): a UTF-8 character cut between two pieces is held back
// until the rest comes, so it is not shown as two U+FFFD; keeping CRLF, a
// CR that ends a piece is held until the next byte shows whether LF
// follows. The pieces show as their text sanitised whole.
//
//   StreamSanitizer s;
//   for (auto piece : pieces) out << s.Feed(piece);
//   out << s.Finish();
class StreamSanitizer {
 public:
  StreamSanitizer() = default;
  explicit StreamSanitizer(LineEnds ends) : ends_(ends) {}
  std::string Feed(std::string_view piece);
  // What is still held, sanitised (an unfinished character is U+FFFD, a
  // last CR is "␍").
  std::string Finish();

 private:
  LineEnds ends_ = LineEnds::kShowCr;
  std::string held_;
};

}  // namespace nimbo::platform
