// The auth command's interactive login menu, and logout.
//
//   Status st = config::Login();    // menu on stdout, answers from stdin
//   Status st = config::Logout();   // removes the credentials file
//
// Login lets the user pick one model service (or all in turn), reads each
// key with echo off and stores the keys in the credentials file (auth.h);
// a single chosen service also becomes the default provider through a
// "provider:" line of ~/.config/nimbo/nimbo.yaml. For Copilot it first
// asks `gh auth token` (given 3 seconds). The menu does not run the Copilot
// device-code login: that is the separate `auth copilot` command.
//
// Nothing already stored is lost: a skipped key keeps its stored value, a
// credentials file that cannot be read or parsed stops the login before
// anything is asked (the file is left as it is), and a failed key read
// ends the login without writing anything.
//
// Keys and answers are read with platform::ReadHiddenLine and ReadLineFd
// (terminal.h): echo off for keys, restored however the read ends, and
// nothing consumed past an answer's line break.
//
// Called on the command's thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace nimbo::config {

struct LoginIO {
  int in_fd = 0;              // answers and keys; standard input by default
  std::ostream* out = nullptr;  // nullptr: standard output
};

// The menu. Errors: "failed to read API key: ...", "failed to read token:
// ...", "failed to save credentials: ...", or the unusable credentials file.
Status Login();
Status Login(const LoginIO& io);

// Deletes the credentials file; a missing one is reported and is no error.
// The Copilot token file and the settings stay.
Status Logout();
Status Logout(std::ostream& out);

// platform::ReadHiddenLine, the line trimmed of white space. Fails when
// the input is no terminal ("inappropriate ioctl for device") and at end of
// input before anything was typed ("EOF").
Result<std::string> readHiddenInput(std::string_view prompt);
Result<std::string> readHiddenInput(int fd, std::ostream& out, std::string_view prompt);

// Sets the "provider:" line of nimbo.yaml in the configuration directory
// (created 0755 when missing): the first line that starts with "provider:"
// after indentation is replaced, or the line is appended when the text holds
// "provider:" nowhere; text that holds it only inside other lines is left
// as it is.
Status saveDefaultProvider(const std::string& provider);

}  // namespace nimbo::config
