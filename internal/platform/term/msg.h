// Messages and commands of the terminal program loop.
//
// A Msg carries any copyable value: the loop's own messages below and the
// application's message structs alike. The application reads them back by
// type. A Cmd runs off the UI thread, on one of the loop's long-lived
// workers, and returns one message (or an empty Msg for none).
//
//   struct DoneMsg { std::string text; };
//   Cmd c = [] { return Msg(DoneMsg{"ok"}); };
//   if (auto* d = msg.As<DoneMsg>()) ...
//   if (auto* k = msg.As<KeyMsg>(); k && k->name == "ctrl+c") return Quit();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace nimbo::term {

// A type-erased, cheaply copyable, immutable message. Default-constructed it
// is empty ("no message").
class Msg {
 public:
  Msg() = default;
  template <typename T, typename D = std::decay_t<T>,
            typename = std::enable_if_t<!std::is_same_v<D, Msg>>>
  Msg(T&& value)  // NOLINT: implicit by design, so `return KeyMsg{...};` works
      : holder_(std::make_shared<Holder<D>>(std::forward<T>(value))) {}

  bool Empty() const { return holder_ == nullptr; }
  explicit operator bool() const { return holder_ != nullptr; }

  template <typename T>
  bool Is() const {
    return holder_ && holder_->Type() == typeid(T);
  }
  // The carried value when it is a T, else nullptr.
  template <typename T>
  const T* As() const {
    if (!Is<T>()) return nullptr;
    return &static_cast<const Holder<T>*>(holder_.get())->value;
  }
  const std::type_info& Type() const { return holder_ ? holder_->Type() : typeid(void); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const std::type_info& Type() const = 0;
  };
  template <typename T>
  struct Holder final : Base {
    template <typename U>
    // Made once from the value a Msg is given, never copied (held by
    // shared_ptr), so no copy is hidden.
    explicit Holder(U&& v)  // NOLINT(bugprone-forwarding-reference-overload)
        : value(std::forward<U>(v)) {}
    const std::type_info& Type() const override { return typeid(T); }
    T value;
  };
  std::shared_ptr<const Base> holder_;
};

// A command: run on a worker thread; returns one message or an empty Msg.
// An empty std::function is "no command". A command may outlive the loop;
// the loop never waits for it and drops what it returns then. A command
// that waits (for a queue, a process) holds its worker meanwhile, so the
// loop starts another worker only when every one it has is busy.
using Cmd = std::function<Msg()>;

// A key press. `name` is the key's name: "enter", "ctrl+j", "esc", "tab",
// "shift+tab", "ctrl+tab", "backspace", "up", "pgdown", "ctrl+left",
// "ctrl+shift+p", "alt+enter", "alt+1", " " for space; typed text is the
// character itself ("a", "J", "é"), one message per character.
struct KeyMsg {
  std::string name;
  // True when the key is a typed character (name holds its UTF-8 bytes,
  // possibly with an "alt+" prefix when `alt` is set).
  bool text = false;
  bool alt = false;
  const std::string& String() const { return name; }
  // Typed text: `text` is set, or the name is one printable character
  // (so KeyMsg{"a"} built by hand counts too; every named key is longer).
  bool IsText() const;
};

// A mouse report. Rows and columns count from 0 at the top left.
struct MouseMsg {
  enum class Button {
    kNone,
    kLeft,
    kMiddle,
    kRight,
    kWheelUp,
    kWheelDown,
    kWheelLeft,
    kWheelRight
  };
  enum class Action { kPress, kRelease, kMotion };
  int x = 0;  // column
  int y = 0;  // row
  Button button = Button::kNone;
  Action action = Action::kPress;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool IsWheel() const {
    return button == Button::kWheelUp || button == Button::kWheelDown ||
           button == Button::kWheelLeft || button == Button::kWheelRight;
  }
};

// Text pasted into the terminal (bracketed paste, CR and CRLF turned into
// "\n"), or read from the system clipboard by a text area.
struct PasteMsg {
  std::string text;
  // The paste was longer than could be kept: `text` is only its start.
  bool cut = false;
};

// The terminal's size: sent once at start and after every resize, and
// again when the widths the terminal draws characters with became known
// (cluster.h), since every row laid out before may be laid out otherwise.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// The terminal's answer to a cursor-position query (CSI 6n), from 1 at the
// top left. The loop asks at start and takes the answers itself; a model
// sees none. Only a row from 2 on is read as one: "CSI 1 ; m R" is F3 with
// modifiers.
struct CursorReportMsg {
  int row = 0;
  int col = 0;
};

// SIGTERM or SIGHUP arrived. Update sees it on the UI thread just before the
// loop quits (whatever Update returns), so the application can cancel a
// running turn and wait for it to wind down.
struct TerminateMsg {
  int signal = 0;
};

// Asks the loop to quit. Returned by the Quit command.
struct QuitMsg {};

// Commands run concurrently; their messages arrive in completion order.
// Empty entries are dropped; none left gives no command, one left is that
// command itself.
Cmd Batch(std::vector<Cmd> cmds);
// Commands run one after another: each starts once the previous one's
// message has been handed to Update. Empty entries are dropped.
Cmd Sequence(std::vector<Cmd> cmds);
// After `d`, the message `fn` makes of the time it fired. The loop keeps it
// as a timer of its own: no thread sleeps for it.
Cmd Tick(std::chrono::milliseconds d, std::function<Msg(std::chrono::steady_clock::time_point)> fn);
// A command that holds no thread while it waits: `start` runs on the UI
// thread and hands `deliver` on to whatever will have the message (a queue
// that calls it when a message comes, on the thread that brings it).
// `deliver` is called at most once; its message reaches Update as any
// command's does.
Cmd Await(std::function<void(std::function<void(Msg)> deliver)> start);
// Quits the loop.
Cmd Quit();

// The messages Batch and Sequence commands return when called directly;
// the loop unpacks them.
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};

// What Batch, Sequence, Tick and Await make. The loop recognises them and
// runs them itself (a batch's commands started at once, a tick as a timer,
// an await started on the UI thread); called directly they are plain
// commands: the batch and the sequence return their message, the tick
// sleeps and returns its message.
struct BatchCmd {
  std::vector<Cmd> cmds;
  Msg operator()() const { return BatchMsg{cmds}; }
};
struct SequenceCmd {
  std::vector<Cmd> cmds;
  Msg operator()() const { return SequenceMsg{cmds}; }
};
struct TickCmd {
  std::chrono::milliseconds delay;
  std::function<Msg(std::chrono::steady_clock::time_point)> fn;
  Msg operator()() const;
};
// What Await makes; called directly it waits for its message.
struct AwaitCmd {
  std::function<void(std::function<void(Msg)>)> start;
  Msg operator()() const;
};

}  // namespace nimbo::term
