// Numbers no other caller in the process is given, for telling one object's
// messages from another's (a spinner's ticks, an event queue's events).
//
//   const uint64_t id = platform::NextSerial();  // never 0; thread-safe
#pragma once

#include <cstdint>

namespace nimbo::platform {

uint64_t NextSerial();

}  // namespace nimbo::platform
