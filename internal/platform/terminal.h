// Terminal facts, and reading answers and secrets from a descriptor.
//
//   Result<std::string> key = ReadHiddenLine(STDIN_FILENO, std::cout, "API Key: ");
//
// Hidden input goes through the terminal's own settings: echo is switched
// off for the read and back on however the read ends, including SIGINT,
// SIGTERM, SIGHUP and SIGQUIT arriving meanwhile (the signal then takes its
// previous course). Lines are read byte by byte from the descriptor, so
// nothing typed or piped after one is consumed.
//
// Thread-safety: hidden reads are serialised process-wide.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace nimbo::platform {

bool IsTerminal(int fd);

// Prints `prompt` on `out` without a line break, reads one line from `fd`
// with echo off, prints the line break and returns the line without its
// line ending. Fails when `fd` is no terminal ("inappropriate ioctl for
// device"), at end of input before anything was typed ("EOF"), and when a
// signal whose handler lets the process live ends the read ("interrupted").
// Every secret the program asks for is read here.
Result<std::string> ReadHiddenLine(int fd, std::ostream& out, std::string_view prompt);

// One visible line from `fd`. `error` is set when the read failed or the
// input ended before anything was read ("EOF"); `line` holds what came until
// then, without its line ending.
struct LineRead {
  std::string line;
  std::optional<Error> error;
};
LineRead ReadLineFd(int fd);

// One visible line from stdin, without its newline. EOF with nothing read
// is an error ("EOF").
Result<std::string> ReadLine();

}  // namespace nimbo::platform
