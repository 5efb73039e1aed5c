// Entry point of the nimbo executable.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/nimbo/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return nimbo::cli::Main(args, {std::cout, std::cerr});
}
