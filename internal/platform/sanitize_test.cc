#include "internal/platform/sanitize.h"

#include <gtest/gtest.h>

namespace nimbo::platform {
namespace {

TEST(SanitizeTest, ControlsMadeVisible) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain", "hello, 世界", "hello, 世界"},
      {"newline and tab kept", "a\n\tb", "a\n\tb"},
      {"OSC 52 clipboard", "\x1b]52;c;aGk=\x07", "␛]52;c;aGk=␇"},
      {"OSC window title", "\x1b]0;pwned\x1b\\", "␛]0;pwned␛\\"},
      {"CSI cursor move", "\x1b[2J\x1b[H", "␛[2J␛[H"},
      {"carriage return", "100%\rdone", "100%␍done"},
      {"NUL and backspace", std::string_view("a\0b\x08", 4), "a␀b␈"},
      {"DEL", "x\x7fy", "x␡y"},
      {"C1 CSI in UTF-8", "\xc2\x9b" "31m", "␛[31m"},
      {"C1 OSC in UTF-8", "\xc2\x9d" "0;t\xc2\x9c", "␛]0;t␛\\"},
      {"stray C1 byte", "a\x9b" "b", "a␛[b"},
      {"overlong ESC", "\xc0\x9b", "\xc0␛["},  // not decoded as a control
      {"other invalid bytes kept", "\xff\xfe", "\xff\xfe"},
      {"U+00A0 is not C1", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.want) << c.name;
    EXPECT_EQ(IsSanitized(c.in), c.in == c.want) << c.name;
    EXPECT_TRUE(IsSanitized(Sanitize(c.in))) << c.name;
  }
}

}  // namespace
}  // namespace nimbo::platform
