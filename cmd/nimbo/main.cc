// Entry point of the nimbo executable.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/nimbo/commands.h"
#include "cmd/nimbo/terminal_streams.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Whatever a command prints to a terminal is shown, never obeyed.
  nimbo::cli::TerminalStreams streams;
  return nimbo::cli::Main(args, {std::cout, std::cerr});
}
