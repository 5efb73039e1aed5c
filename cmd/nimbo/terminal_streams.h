// What the process writes to a terminal, made safe to show.
//
// Commands print model answers, tool names, error texts from services,
// session titles and file names. On a terminal such text could carry
// sequences that set the clipboard, retitle the window or clear the screen,
// bidirectional controls, a lone CR that lets what follows overwrite the
// line, or bytes that make the terminal swallow the next character (CRLF
// line ends are harmless there and pass as they are); in a pipe or a file scripts rely on the bytes
// exactly as they are. So standard output and standard error each go through the sanitiser
// ("\n" and "\t" kept) when, and only when, they are a terminal. All of what
// the commands write there passes it: none of it is styled by us (the
// interface writes to the terminal itself, not through these streams), so
// no command can forget to sanitise a text it prints.
//
//   int main(...) {
//     cli::TerminalStreams streams;
//     return cli::Main(args, {std::cout, std::cerr});
//   }
#pragma once

#include <memory>
#include <streambuf>

#include "internal/platform/sanitize.h"

namespace nimbo::cli {

// A stream buffer that sanitises what goes through it to `to` (CRLF kept).
// Unbuffered: every write and flush reaches `to` at once, but for a UTF-8
// character cut between two writes, held until its rest comes, and a CR
// that ends a write, held until the next byte (or Finish).
class SanitizingBuf : public std::streambuf {
 public:
  explicit SanitizingBuf(std::streambuf* to) : to_(to) {}
  ~SanitizingBuf() override { Finish(); }
  // Writes what is held; later writes start afresh.
  void Finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool Put(std::string_view s);
  std::streambuf* to_;
  platform::StreamSanitizer sanitizer_{platform::LineEnds::kKeepCrLf};
};

// Puts a SanitizingBuf under std::cout and std::cerr for as long as it
// lives, each only when its file descriptor is a terminal.
class TerminalStreams {
 public:
  TerminalStreams();
  ~TerminalStreams();
  TerminalStreams(const TerminalStreams&) = delete;
  TerminalStreams& operator=(const TerminalStreams&) = delete;

 private:
  std::streambuf* saved_out_ = nullptr;
  std::streambuf* saved_err_ = nullptr;
  std::unique_ptr<SanitizingBuf> out_;
  std::unique_ptr<SanitizingBuf> err_;
};

}  // namespace nimbo::cli
