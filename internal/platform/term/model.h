// What an application gives the program loop (program.h): its Init, Update
// and View. Apart from Run so that the loop's own parts (loop.h, the
// headless driver) name it without the terminal's program.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/term/msg.h"
#include "internal/platform/term/screen.h"

namespace nimbo::term {

// The application's side of the loop. All three are called on the UI thread
// only. An exception escaping them ends the loop with an error after the
// terminal is restored.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
  // Where the terminal's cursor stands in the frame View just drew (an
  // input's insertion point); none hides it. Called right after View.
  virtual std::optional<CursorPos> Cursor() { return std::nullopt; }
};

}  // namespace nimbo::term
