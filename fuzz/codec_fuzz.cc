// The session file's decoders under random bytes, as a hand edit, a torn
// copy or a hostile file in the session directory gives them: neither
// crashes; the fast decoder takes a text only where the reference decoder
// reads the same record; and whatever decodes is written back in a form
// that both decoders read as that record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/session/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo::session;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Session fast;
  const bool took = DecodeFast(text, fast);
  const auto reference = DecodeReference(text);
  if (took && (!reference || !(*reference == fast))) std::abort();
  if (!reference) return 0;
  const auto written = EncodeSessionFile(*reference, nullptr);
  if (!written) return 0;  // a value the file form cannot hold (NaN, too deep)
  const auto again = DecodeReference(*written);
  if (!again || !(*again == *reference)) std::abort();
  Session fastAgain;
  if (DecodeFast(*written, fastAgain) && !(fastAgain == *reference)) std::abort();
  return 0;
}
