// Shared by the fuzz targets that read bytes as they arrive: the same bytes
// fed in pieces of random sizes, to be compared with them fed at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace nimbo::fuzz {

// Calls `feed` with consecutive pieces of `bytes`, 1 to 16 bytes long (now
// and then a longer one), sizes drawn from `seed`; stops when it returns
// false.
inline void FeedInPieces(std::string_view bytes, uint32_t seed,
                         const std::function<bool(std::string_view)>& feed) {
  uint32_t rng = seed * 2654435761u + 1;
  for (size_t at = 0; at < bytes.size();) {
    rng = rng * 1103515245u + 12345u;
    size_t n = 1 + (rng >> 16) % 16;
    if ((rng & 0xF) == 0) n += (rng >> 8) % 512;
    if (!feed(bytes.substr(at, n))) return;
    at += n;
  }
}

}  // namespace nimbo::fuzz
