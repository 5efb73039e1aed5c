// The Gemini and Vertex AI clients' readers under random replies: no crash;
// a reply that reads is an assistant reply of text and tool calls only,
// whose calls carry distinct identifiers (each tool result must find its
// call) and object inputs; and the Vertex stream reader hands out the same
// chunks, with distinct call identifiers, and ends the same way whether
// the body comes at once or in pieces.
//
// The first input byte picks the reader and seeds the piece sizes. The
// stream reader is private to its source file, which is compiled into this
// target to reach it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/chunks.h"
#include "fuzz/feed.h"
#include "internal/provider/google.h"
#include "internal/provider/google_vertex.cc"  // NOLINT: the stream reader is file-private

namespace {

using namespace nimbo::provider;

void CheckReply(const nimbo::Result<MessageResponse>& r) {
  if (!r) return;
  if (r->Role != Role::kAssistant) std::abort();
  std::set<std::string> ids;
  for (const ContentBlock& b : r->Content) {
    if (b.Type == BlockType::kToolUse) {
      if (b.ID.empty() || !ids.insert(b.ID).second) std::abort();
      if (b.Input && !b.Input->is_object()) std::abort();
    } else if (b.Type != BlockType::kText) {
      std::abort();
    }
  }
}

std::string Stream(std::string_view body, bool split, uint32_t seed) {
  std::string out;
  std::set<std::string> ids;
  StreamCallback callback = [&](const StreamChunk& c) -> nimbo::Status {
    nimbo::fuzz::Describe(out, c);
    if (c.ContentBlock && c.ContentBlock->Type == BlockType::kToolUse &&
        !ids.insert(c.ContentBlock->ID).second) {
      std::abort();
    }
    return nimbo::Ok();
  };
  VertexStreamReader reader(callback, "model");
  bool going = true;
  if (split) {
    nimbo::fuzz::FeedInPieces(body, seed,
                              [&](std::string_view p) { return going = reader.Feed(p); });
  } else {
    going = reader.Feed(body);
  }
  if (going) reader.Finish();
  if (!reader.readError() && !reader.callbackError()) (void)reader.Close();
  if (reader.readError()) out += "|read " + reader.readError()->What();
  out += reader.complete() ? "|complete" : "|partial";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t seed = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (seed % 3) {
    case 0:
      CheckReply(GoogleProvider::parseResponse(body, "model"));
      break;
    case 1:
      CheckReply(GoogleVertexProvider::parseResponse(body, "model"));
      break;
    default:
      if (Stream(body, false, seed) != Stream(body, true, seed)) std::abort();
  }
  return 0;
}
