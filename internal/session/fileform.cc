// The session file's form: the few facts a reader checks bytes against
// without decoding them, and the one reading of a file whole.
#include "internal/session/fileform.h"

namespace nimbo::session::form {

std::optional<std::string_view> IdOfHead(std::string_view head) {
  if (head.size() != kIdHeadSize || !head.starts_with(kIdPrefix) || head.back() != '"') {
    return std::nullopt;
  }
  return head.substr(kIdPrefix.size(), kIdHeadSize - kIdPrefix.size() - 1);
}

std::string_view TrimTrailingSpace(std::string_view bytes) {
  // JSON's white space, as every decoder of ours skips it.
  const size_t last = bytes.find_last_not_of(" \t\n\r");
  return bytes.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

}  // namespace nimbo::session::form

namespace nimbo::session {

Result<Session> LoadSessionFile(const platform::RegularFile& f, bool* unread) {
  Result<std::string> data = f.ReadAll();
  if (unread != nullptr) *unread = !data;
  if (!data) return Fail(data.error());
  return ReadSessionFile(*data);
}

Result<Session> LoadSessionFile(const std::string& path, bool* unread) {
  auto f = platform::RegularFile::Open(path, kMaxSessionFile);
  if (!f) {
    if (unread != nullptr) *unread = true;
    return Fail(f.error());
  }
  return LoadSessionFile(*f, unread);
}

}  // namespace nimbo::session
