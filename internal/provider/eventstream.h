// The AWS event-stream framing that Bedrock's streaming replies use
// ("application/vnd.amazon.eventstream").
//
// Each message is
//
//   total length (4, big-endian) | headers length (4) | prelude CRC-32 (4)
//   headers | payload | message CRC-32 (4)
//
// where the prelude CRC covers the first 8 bytes and the message CRC
// everything before it. A header is a 1-byte name length, the name, a 1-byte
// value type and the value (strings and byte arrays carry a 2-byte length).
//
// EventStreamDecoder is fed the body in whatever pieces the network gives
// and hands out each message once its last byte has arrived. Both checksums
// are verified: a body that is not what the service sent must not be read
// as events.
//
//   EventStreamDecoder dec([&](const EventStreamMessage& m) -> Status {
//     if (m.Header(":message-type") == "event") Use(m.payload);
//     return Ok();
//   });
//   for (auto piece : body) if (auto st = dec.Feed(piece); !st) return st;
//   return dec.Finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace nimbo::provider {

inline constexpr size_t kEventStreamMaxMessage = 1024 * 1024;

// CRC-32 as zlib and the event-stream format compute it (reflected
// polynomial 0xEDB88320). `crc` continues an earlier value.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

enum class EventStreamValueType : uint8_t {
  kBoolTrue = 0,
  kBoolFalse = 1,
  kByte = 2,
  kShort = 3,
  kInt = 4,
  kLong = 5,
  kBytes = 6,
  kString = 7,
  kTimestamp = 8,
  kUUID = 9,
};

struct EventStreamHeader {
  std::string name;
  EventStreamValueType type = EventStreamValueType::kString;
  // Strings and byte arrays: their content. Numbers, timestamps and UUIDs:
  // their raw big-endian bytes. Booleans: empty.
  std::string value;
};

struct EventStreamMessage {
  std::vector<EventStreamHeader> headers;
  std::string payload;

  // The value of the first string header of that name; empty when absent.
  std::string_view Header(std::string_view name) const;
};

class EventStreamDecoder {
 public:
  // Returning an error stops decoding; Feed passes it back unchanged.
  using Handler = std::function<Status(const EventStreamMessage&)>;

  explicit EventStreamDecoder(Handler handler, size_t max_message = kEventStreamMaxMessage);

  // Body bytes in any pieces. A message is handled as soon as it is whole.
  // Fails on a corrupt or oversized message, or with the handler's error;
  // after a failure further calls fail the same way.
  Status Feed(std::string_view data);
  // End of the body: fails when a message was begun and not finished.
  Status Finish();

 private:
  Status Stop(Error err);
  // Decodes whole messages at the front of the buffer.
  Status Drain();

  Handler handler_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;  // start of the first undecoded byte in buf_
  std::optional<Error> failed_;
};

}  // namespace nimbo::provider
