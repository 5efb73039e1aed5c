#include "cmd/nimbo/terminal_streams.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

namespace nimbo::cli {
namespace {

// What a command prints reaches the terminal as it is written, CRLF line
// ends as they are; only a character or CR whose meaning the next byte
// decides waits for it.
TEST(SanitizingBufTest, WritesAtOnceButForWhatTheNextByteDecides) {
  struct Case {
    const char* write;
    const char* shown;  // all that reached the terminal after the write
  } steps[] = {
      {"one\r", "one"},
      {"\ntwo\rthree\xe4\xb8", "one\r\ntwo␍three"},
      {"\xad\r", "one\r\ntwo␍three中"},
      {"\x1b[2J", "one\r\ntwo␍three中␍␛[2J"},
  };
  std::stringbuf sink;
  SanitizingBuf buf(&sink);
  std::ostream os(&buf);
  for (const auto& s : steps) {
    os << s.write << std::flush;
    EXPECT_EQ(sink.str(), s.shown) << ::testing::PrintToString(std::string(s.write));
  }
  // Byte by byte (the single-character path) it is the same.
  for (char c : std::string_view("\r\nz\r")) os.put(c);
  buf.Finish();
  EXPECT_EQ(sink.str(), "one\r\ntwo␍three中␍␛[2J\r\nz␍");
}

}  // namespace
}  // namespace nimbo::cli
