// A small program on the terminal layer, for its end-to-end tests and the
// idle benchmark: an input box and a line per kind of event. "ctrl+x"
// throws from Update to exercise the restore on a failing model.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "internal/platform/term/program.h"
#include "internal/platform/term/textarea.h"

namespace {

using namespace nimbo::term;

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The input box's first row: below the five lines of View's report.
constexpr int kInputRow = 5;

class Demo : public Model {
 public:
  Demo() {
    input_.SetPlaceholder("type here");
    input_.SetHeight(3);
    input_.SetWidth(40);
  }
  Cmd Init() override {
    input_.Focus();
    return nullptr;
  }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = msg.As<KeyMsg>()) {
      key_ = k->name;
      if (k->name == "ctrl+c") return Quit();
      if (k->name == "ctrl+x") throw std::runtime_error("boom");
    } else if (const auto* p = msg.As<PasteMsg>()) {
      paste_ = p->text;
    } else if (const auto* w = msg.As<WindowSizeMsg>()) {
      size_ = fmt::format("{}x{}", w->width, w->height);
      input_.SetWidth(w->width - 2);
    } else if (const auto* m = msg.As<MouseMsg>()) {
      mouse_ = fmt::format("{},{} b{} a{}", m->x, m->y, static_cast<int>(m->button),
                           static_cast<int>(m->action));
    } else if (msg.Is<TerminateMsg>()) {
      terminated = true;
    }
    return input_.Update(msg);
  }
  std::string View() override {
    return fmt::format("pid: {}\nsize: {}\nkey: [{}]\npaste: [{}]\nmouse: {}\n{}", getpid(), size_,
                       key_, Escape(paste_), mouse_, input_.View());
  }
  std::optional<CursorPos> Cursor() override {
    auto c = input_.Cursor();
    if (c) c->row += kInputRow;
    return c;
  }
  bool terminated = false;

 private:
  TextArea input_;
  std::string size_, key_, paste_, mouse_;
};

}  // namespace

int main() {
  Demo demo;
  auto st = Run(demo);
  if (!st) {
    std::fprintf(stderr, "TUI error: %s\n", st.error().What().c_str());
    return 1;
  }
  std::printf("bye\n");
  return demo.terminated ? 3 : 0;
}
