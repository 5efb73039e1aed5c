// The Responses API stream reader (ResponsesStreamReader) under random
// bodies, as a broken proxy or a hostile endpoint gives them: it does not
// crash, and it hands out the same chunks, ends the same way (complete or
// not, stopped or not) and reports the same failure and read error whether
// the body arrives at once or in pieces of any size.
//
// The first input byte seeds the piece sizes and says whether the callback
// fails at its seventh chunk; the rest is the body. A tool call without a
// "call_id" gets a random identifier, so identifiers of that form are
// compared by their form alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/chunks.h"
#include "fuzz/feed.h"
#include "internal/provider/responses.h"

namespace {

using namespace nimbo::provider;

// "call_" and 24 lowercase hex digits: what generateToolCallID makes.
bool MadeUp(std::string_view id) {
  constexpr std::string_view kPrefix = "call_";
  if (id.size() != kPrefix.size() + 24 || !id.starts_with(kPrefix)) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Read(std::string_view body, bool split, uint32_t seed) {
  std::string out;
  int handled = 0;
  const StreamCallback callback = [&](const StreamChunk& c) -> nimbo::Status {
    StreamChunk seen = c;
    if (seen.ContentBlock && MadeUp(seen.ContentBlock->ID)) seen.ContentBlock->ID = "call_*";
    nimbo::fuzz::Describe(out, seen);
    // Now and then a handler that fails, to check that both feeds stop at
    // the same chunk with its error.
    if (++handled == 7 && (seed & 1)) return nimbo::Fail(nimbo::Error("handler gave up"));
    return nimbo::Ok();
  };
  ResponsesStreamReader reader(callback);
  bool going = true;
  if (split) {
    nimbo::fuzz::FeedInPieces(body, seed,
                              [&](std::string_view p) { return going = reader.Feed(p); });
  } else {
    going = reader.Feed(body);
  }
  if (going) reader.Finish();
  out += reader.stopped() ? "|stopped" : "|read";
  out += reader.complete() ? "|complete" : "|partial";
  if (reader.failure()) out += "|failure " + reader.failure()->What();
  if (reader.readError()) out += "|read error " + reader.readError()->What();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t seed = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (Read(body, false, seed) != Read(body, true, seed)) std::abort();
  return 0;
}
