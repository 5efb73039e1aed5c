// The event-stream framing of Bedrock's streamed replies, and the Bedrock
// client's reader on top of it, under random bodies: no crash; the decoder
// hands out the same messages and ends the same way whether the body comes
// at once or in pieces; a message framed from given headers and payload
// (both checksums right) decodes to those headers and that payload; and the
// client's reader gives the same chunks and errors for both feeds.
//
// Random bytes rarely carry two right checksums, so the body is built: the
// input after its first byte is cut at "\xff\xfe" into messages, each cut
// at its first "\xff" into headers and payload. The headers are either
// "name=value" pairs separated by ";" (written as string headers) or raw
// header bytes, by the first byte, which also seeds the piece sizes and may
// flip one byte of the body.
//
// The client's reader is private to its source file, which is compiled
// into this target to reach it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/chunks.h"
#include "fuzz/feed.h"
#include "internal/provider/bedrock.cc"  // NOLINT: the stream reader is file-private
#include "internal/provider/eventstream.h"
#include "internal/provider/eventstream_test_support.h"

namespace {

using namespace nimbo::provider;
namespace est = nimbo::provider::eventstreamtest;

std::vector<std::string_view> Cut(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

void DescribeMessage(std::string& out, const EventStreamMessage& m) {
  for (const EventStreamHeader& h : m.headers) {
    out += h.name + ":" + std::to_string(static_cast<int>(h.type)) + "=" + h.value + ";";
  }
  out += "|" + m.payload + '\x1e';
}

std::string Decode(std::string_view body, bool split, uint32_t seed,
                   std::vector<EventStreamMessage>* got) {
  std::string out;
  EventStreamDecoder dec([&](const EventStreamMessage& m) -> nimbo::Status {
    DescribeMessage(out, m);
    if (got != nullptr) got->push_back(m);
    return nimbo::Ok();
  });
  nimbo::Status st = nimbo::Ok();
  if (split) {
    nimbo::fuzz::FeedInPieces(body, seed,
                              [&](std::string_view p) { return (st = dec.Feed(p)).has_value(); });
  } else {
    st = dec.Feed(body);
  }
  if (st) st = dec.Finish();
  out += st ? "|ok" : "|" + st.error().What();
  return out;
}

std::string Read(std::string_view body, bool split, uint32_t seed) {
  std::string out;
  StreamCallback callback = [&](const StreamChunk& c) -> nimbo::Status {
    nimbo::fuzz::Describe(out, c);
    return nimbo::Ok();
  };
  StreamReader reader(callback, "model");
  bool going = true;
  if (split) {
    nimbo::fuzz::FeedInPieces(body, seed,
                              [&](std::string_view p) { return going = reader.Feed(p); });
  } else {
    going = reader.Feed(body);
  }
  reader.Finish();
  if (reader.cut()) out += "|cut " + reader.cut()->What();
  if (reader.streamError()) out += "|stream " + reader.streamError()->What();
  if (reader.callbackError()) out += "|callback " + reader.callbackError()->What();
  out += reader.complete() ? "|complete" : "|partial";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t seed = data[0];
  const bool raw_headers = (seed & 2) != 0;
  const bool corrupt = (seed & 0x1C) == 0x1C;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string body;
  std::vector<EventStreamMessage> framed;
  for (std::string_view record : Cut(input, "\xff\xfe")) {
    const size_t at = record.find('\xff');
    const std::string_view head = record.substr(0, at);
    const std::string_view payload =
        at == std::string_view::npos ? std::string_view() : record.substr(at + 1);
    std::string headers;
    EventStreamMessage m{.headers = {}, .payload = std::string(payload)};
    if (raw_headers) {
      headers = head;
    } else {
      for (std::string_view pair : Cut(head, ";")) {
        const size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
        if (name.empty() || name.size() > 255 || value.size() > 0xFFFF) continue;
        headers += est::RawHeader(name, 7, value);
        m.headers.push_back({std::string(name), EventStreamValueType::kString, std::string(value)});
      }
    }
    body += est::Frame(headers, payload);
    framed.push_back(std::move(m));
  }
  if (corrupt && !body.empty()) body[(seed * 7919u) % body.size()] ^= 0x20;

  std::vector<EventStreamMessage> got;
  const std::string whole = Decode(body, false, seed, &got);
  if (whole != Decode(body, true, seed, nullptr)) std::abort();
  if (!raw_headers && !corrupt) {
    if (got.size() != framed.size()) std::abort();
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].payload != framed[i].payload ||
          got[i].headers.size() != framed[i].headers.size()) {
        std::abort();
      }
      for (size_t k = 0; k < got[i].headers.size(); ++k) {
        if (got[i].headers[k].name != framed[i].headers[k].name ||
            got[i].headers[k].value != framed[i].headers[k].value ||
            got[i].headers[k].type != EventStreamValueType::kString) {
          std::abort();
        }
      }
    }
  }
  if (Read(body, false, seed) != Read(body, true, seed)) std::abort();
  return 0;
}
