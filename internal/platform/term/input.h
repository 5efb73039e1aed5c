// Decoding terminal input into key, mouse and paste messages.
//
// Bytes read from the terminal go through a pre-filter that groups a
// bracketed paste into one PasteMsg and decodes SGR mouse reports; the rest
// feeds a libtermkey instance that knows the terminal's key sequences
// (both extended forms of modified keys included: `CSI 27;m;k~` and
// `CSI k;m u`). A sequence cut short by a read is held until more bytes
// come; an ESC that stays alone for the escape wait becomes "esc".
//
//   InputDecoder d("xterm-256color");
//   for (Msg& m : d.Feed(bytes)) loop.Send(m);
//   if (auto w = d.Pending()) poll(..., *w) ... else if timed out: d.Flush()
//
// Not thread-safe; one reader thread owns it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/term/msg.h"

namespace nimbo::term {

class InputDecoder {
 public:
  // `term` is the terminal type (TERM); empty means the environment's.
  explicit InputDecoder(std::string term = "",
                        std::chrono::milliseconds escape_wait = std::chrono::milliseconds(25));
  ~InputDecoder();
  InputDecoder(const InputDecoder&) = delete;
  InputDecoder& operator=(const InputDecoder&) = delete;

  // Decodes what `bytes` completes; bytes that may begin a longer sequence
  // are kept for the next call.
  std::vector<Msg> Feed(std::string_view bytes);
  // How long to wait for more bytes before Flush, when something is held.
  std::optional<std::chrono::milliseconds> Pending() const;
  // No more bytes came in time: what is held is decoded as it stands (a
  // lone ESC is "esc").
  std::vector<Msg> Flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbo::term
