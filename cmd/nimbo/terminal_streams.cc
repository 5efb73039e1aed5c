/*
 * Sends std::cout and std::cerr through a sanitising buffer for as long as a TerminalStreams
 * lives, each only when its descriptor is a terminal. Each write is fed to the sanitizer and its
 * output passed straight to the saved buffer; teardown writes out held bytes, then restores that
 * buffer.
 */
#include "cmd/nimbo/terminal_streams.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include "internal/platform/terminal.h"

namespace nimbo::cli {

bool SanitizingBuf::Put(std::string_view s) {
  // A short write by the target counts as failure.
  return to_->sputn(s.data(), static_cast<std::streamsize>(s.size())) ==
         static_cast<std::streamsize>(s.size());
}

void SanitizingBuf::Finish() {
  Put(sanitizer_.Finish());
  to_->pubsync();
}

SanitizingBuf::int_type SanitizingBuf::overflow(int_type c) {
  // EOF here is a flush request, not a byte, so it reports success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return Put(sanitizer_.Feed(std::string_view(&ch, 1))) ? c : traits_type::eof();
}

std::streamsize SanitizingBuf::xsputn(const char* s, std::streamsize n) {
  // Returning 0 on failure makes the stream set badbit.
  return Put(sanitizer_.Feed(std::string_view(s, static_cast<size_t>(n)))) ? n : 0;
}

int SanitizingBuf::sync() { return to_->pubsync(); }

TerminalStreams::TerminalStreams() {
  if (platform::IsTerminal(STDOUT_FILENO)) {
    saved_out_ = std::cout.rdbuf();
    out_ = std::make_unique<SanitizingBuf>(saved_out_);
    std::cout.rdbuf(out_.get());
  }
  if (platform::IsTerminal(STDERR_FILENO)) {
    saved_err_ = std::cerr.rdbuf();
    err_ = std::make_unique<SanitizingBuf>(saved_err_);
    std::cerr.rdbuf(err_.get());
  }
}

TerminalStreams::~TerminalStreams() {
  if (out_) {
    std::cout.flush();
    // Finish before restoring the saved buffer, so a held CR or split UTF-8 character still
    // reaches the terminal.
    out_->Finish();
    std::cout.rdbuf(saved_out_);
  }
  if (err_) {
    err_->Finish();
    std::cerr.rdbuf(saved_err_);
  }
}

}  // namespace nimbo::cli
