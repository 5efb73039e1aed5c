/*
 * Drives a model through the internal loop that Run uses, with the loop's output appended to a
 * string instead of a terminal. Every message, whether sent by the test or returned by commands,
 * goes through Deliver: first dispatch, then render, so Frame and Output reflect the last message.
 */
#include "internal/platform/term/headless.h"

#include "internal/platform/ansi.h"
#include "internal/platform/term/loop.h"

namespace nimbo::term {

struct Headless::Impl {
  // The loop writes through this callback; output is declared before loop, so it is built first
  // and outlives the loop.
  explicit Impl(Model& m) : loop(m, [this](std::string_view b) { output.append(b); }) {}
  std::string output;
  internal::Loop loop;

  void Deliver(const Msg& msg) {
    loop.Dispatch(msg);
    loop.Render();
  }
};

Headless::Headless(Model& model, int width, int height) : impl_(std::make_unique<Impl>(model)) {
  impl_->loop.Resize(width, height);
  impl_->loop.Init();
  impl_->Deliver(WindowSizeMsg{width, height});
}

Headless::~Headless() = default;

void Headless::Send(const Msg& msg) { impl_->Deliver(msg); }

void Headless::Resize(int width, int height) {
  impl_->loop.Resize(width, height);
  impl_->Deliver(WindowSizeMsg{width, height});
}

bool Headless::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // On the deadline or a quit, this returns done() rather than false.
    if (std::chrono::steady_clock::now() >= deadline || impl_->loop.Quitting()) return done();
    auto m = impl_->loop.Next(deadline);
    if (m) impl_->Deliver(*m);
  }
  return true;
}

int Headless::Drain(std::chrono::milliseconds quiet) {
  int n = 0;
  while (!impl_->loop.Quitting()) {
    // Each wait restarts the quiet window from now, so draining ends only when quiet passes with
    // no message.
    auto m = impl_->loop.Next(std::chrono::steady_clock::now() + quiet);
    if (!m) break;
    impl_->Deliver(*m);
    ++n;
  }
  return n;
}

std::optional<CursorPos> Headless::Cursor() const { return impl_->loop.LastCursor(); }

std::string Headless::Frame() const {
  std::string out;
  const auto rows = impl_->loop.screen().Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i];
  }
  return out;
}

std::string Headless::PlainFrame() const { return platform::StripAnsi(Frame()); }

const std::string& Headless::Output() const { return impl_->output; }

bool Headless::Quit() const { return impl_->loop.Quitting(); }

}  // namespace nimbo::term
