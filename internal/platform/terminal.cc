#include "internal/platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace nimbo::platform {

bool IsTerminal(int fd) { return isatty(fd) == 1; }

Result<std::string> ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line)) {
    if (line.empty()) return Fail("EOF");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> ReadHiddenLine(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  termios old {};
  bool restore = false;
  if (IsTerminal(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0) {
    termios noecho = old;
    noecho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    noecho.c_lflag |= ECHONL;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &noecho) == 0) restore = true;
  }
  auto line = ReadLine();
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  return line;
}

}  // namespace nimbo::platform
