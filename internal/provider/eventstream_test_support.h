// Event-stream messages written the way Bedrock writes them, for the tests
// of the decoder and of the Bedrock client. The checksum here is computed
// bit by bit, apart from the decoder's table-driven one, so that a fault in
// either shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/crypto.h"
#include "internal/platform/json.h"

namespace nimbo::provider::eventstreamtest {

inline uint32_t BitwiseCrc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// One header in wire form: name, value type, value bytes (length-prefixed
// for types 6 and 7).
inline std::string RawHeader(std::string_view name, uint8_t type, std::string_view value) {
  std::string h;
  h += static_cast<char>(name.size());
  h += name;
  h += static_cast<char>(type);
  if (type == 6 || type == 7) {
    h += static_cast<char>((value.size() >> 8) & 0xFF);
    h += static_cast<char>(value.size() & 0xFF);
  }
  h += value;
  return h;
}

// A whole message from header bytes and a payload, both checksums right.
inline std::string Frame(std::string_view headers, std::string_view payload) {
  std::string out;
  PutBE32(out, static_cast<uint32_t>(16 + headers.size() + payload.size()));
  PutBE32(out, static_cast<uint32_t>(headers.size()));
  PutBE32(out, BitwiseCrc32(out));
  out += headers;
  out += payload;
  PutBE32(out, BitwiseCrc32(out));
  return out;
}

inline std::string StringHeaders(const std::vector<std::pair<std::string, std::string>>& hs) {
  std::string out;
  for (const auto& [name, value] : hs) out += RawHeader(name, 7, value);
  return out;
}

// An "event" message with the given payload.
inline std::string EventFrame(std::string_view payload) {
  return Frame(StringHeaders({{":event-type", "chunk"},
                              {":content-type", "application/json"},
                              {":message-type", "event"}}),
               payload);
}

// A "chunk" event carrying one Anthropic stream event in "bytes", with the
// padding member the service adds.
inline std::string ChunkFrame(std::string_view event_json) {
  return EventFrame(R"({"bytes":")" + platform::Base64Encode(event_json) + R"(","p":"abcdefgh"})");
}

inline std::string ExceptionFrame(std::string_view type, std::string_view message) {
  return Frame(StringHeaders({{":exception-type", std::string(type)},
                              {":content-type", "application/json"},
                              {":message-type", "exception"}}),
               platform::Marshal(platform::Json{{"message", message}}));
}

}  // namespace nimbo::provider::eventstreamtest
