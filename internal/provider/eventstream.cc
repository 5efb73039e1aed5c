/*
 * Decodes the event-stream framing incrementally. Feed appends the arriving bytes to a buffer.
 * Drain validates each prelude, waits until a whole message is buffered, checks its checksum,
 * parses its headers and hands the message to the handler; Feed then drops the consumed bytes. Any
 * error goes through Stop, which keeps it in failed_, so every later Feed or Finish returns it
 * again. Finish reports a message that was begun but never completed.
 */
#include "internal/provider/eventstream.h"

#include <fmt/core.h>

#include <array>
#include <utility>

namespace nimbo::provider {

namespace {

// A prelude is two 4-byte lengths and their 4-byte CRC, so the smallest message, with no headers
// and no payload, is a prelude plus the trailing CRC: 16 bytes.
constexpr size_t kPreludeBytes = 12;
constexpr size_t kCrcBytes = 4;
constexpr size_t kMinMessage = kPreludeBytes + kCrcBytes;

// Entry i is byte i shifted through all eight bit steps, which lets Crc32 consume a whole byte
// with one lookup; the table is built at compile time.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Casting through unsigned char first keeps bytes of 0x80 and above from sign-extending into the
// high bits.
uint32_t BigEndian32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

uint16_t BigEndian16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 |
                               static_cast<unsigned char>(p[1]));
}

// The fixed size of a value of this type, or -1 for the length-prefixed
// ones and -2 for an unknown type.
int FixedSize(uint8_t type) {
  switch (static_cast<EventStreamValueType>(type)) {
    case EventStreamValueType::kBoolTrue:
    case EventStreamValueType::kBoolFalse:
      return 0;
    case EventStreamValueType::kByte:
      return 1;
    case EventStreamValueType::kShort:
      return 2;
    case EventStreamValueType::kInt:
      return 4;
    case EventStreamValueType::kLong:
    case EventStreamValueType::kTimestamp:
      return 8;
    case EventStreamValueType::kUUID:
      return 16;
    case EventStreamValueType::kBytes:
    case EventStreamValueType::kString:
      return -1;
  }
  return -2;
}

// Each bound check compares against the bytes remaining (size minus i), so no sum can overflow.
// Example: the string header 1,'n',7,0,2,'a','b' gives name_len 1, type 7 (length-prefixed),
// length 2, value "ab", and i ends at 7.
Result<std::vector<EventStreamHeader>> ParseHeaders(std::string_view block) {
  std::vector<EventStreamHeader> out;
  size_t i = 0;
  auto overrun = [] { return Fail("event stream: header runs past the header block"); };
  while (i < block.size()) {
    EventStreamHeader h;
    size_t name_len = static_cast<unsigned char>(block[i++]);
    // The +1 covers the type byte read just below, so it can never be read past the end.
    if (block.size() - i < name_len + 1) return overrun();
    h.name.assign(block.substr(i, name_len));
    i += name_len;
    uint8_t type = static_cast<uint8_t>(block[i++]);
    int fixed = FixedSize(type);
    if (fixed == -2)
      return Failf("event stream: header {} has unknown value type {}", h.name, type);
    h.type = static_cast<EventStreamValueType>(type);
    size_t len = 0;
    if (fixed >= 0) {
      len = static_cast<size_t>(fixed);
    } else {
      if (block.size() - i < 2) return overrun();
      len = BigEndian16(block.data() + i);
      i += 2;
    }
    // Fixed-size values are checked here too, so a cut-off int or UUID fails the same way a string
    // does.
    if (block.size() - i < len) return overrun();
    h.value.assign(block.substr(i, len));
    i += len;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

uint32_t Crc32(std::string_view data, uint32_t crc) {
  crc = ~crc;
  // The register is inverted before and after, so a returned value can be passed back as crc to
  // continue over more data.
  for (unsigned char c : data) crc = kCrcTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// A header of another type with the same name is skipped, so a byte-array header never hides a
// later string header.
std::string_view EventStreamMessage::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name && h.type == EventStreamValueType::kString) return h.value;
  }
  return {};
}

EventStreamDecoder::EventStreamDecoder(Handler handler, size_t max_message)
    : handler_(std::move(handler)), max_(max_message) {}

Status EventStreamDecoder::Stop(Error err) {
  failed_ = err;
  return nimbo::Fail(std::move(err));
}

// Erasing only after Drain returns keeps Drain's pointers into buf_ valid, and shifts the buffer
// once per Feed rather than once per message.
Status EventStreamDecoder::Feed(std::string_view data) {
  if (failed_) return nimbo::Fail(*failed_);
  buf_.append(data);
  Status st = Drain();
  // Only the unfinished message stays behind.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return st;
}

Status EventStreamDecoder::Drain() {
  while (buf_.size() - pos_ >= kPreludeBytes) {
    const char* p = buf_.data() + pos_;
    const uint32_t total = BigEndian32(p);
    const uint32_t headers_len = BigEndian32(p + 4);
    // The lengths are only trusted once the prelude checks out; until then
    // a corrupt length could make us wait for bytes that never come.
    if (Crc32(std::string_view(p, 8)) != BigEndian32(p + 8)) {
      return Stop(Error("event stream: prelude checksum mismatch"));
    }
    // Checking the minimum first keeps total - kMinMessage below from wrapping around.
    if (total < kMinMessage) {
      return Stop(
          Errorf("event stream: message length {} is below the minimum of {}", total, kMinMessage));
    }
    if (total > max_) {
      return Stop(Errorf("event stream: message of {} bytes exceeds the limit of {}", total, max_));
    }
    if (headers_len > total - kMinMessage) {
      return Stop(Errorf("event stream: headers length {} exceeds the message length {}",
                         headers_len, total));
    }
    // Only the prelude is known good here; waiting buffers at most max_ bytes.
    if (buf_.size() - pos_ < total) return Ok();

    const std::string_view frame(p, total);
    if (Crc32(frame.substr(0, total - kCrcBytes)) != BigEndian32(p + total - kCrcBytes)) {
      return Stop(Error("event stream: message checksum mismatch"));
    }
    auto headers = ParseHeaders(frame.substr(kPreludeBytes, headers_len));
    if (!headers) return Stop(headers.error());
    EventStreamMessage m;
    m.headers = std::move(*headers);
    // The payload lies between the headers and the trailing CRC: with total 40 and headers_len 10
    // it starts at 22 and is 14 bytes long.
    m.payload.assign(frame.substr(kPreludeBytes + headers_len, total - kMinMessage - headers_len));
    pos_ += total;
    if (auto st = handler_(m); !st) return Stop(st.error());
  }
  return Ok();
}

// Any 12 buffered bytes have already passed Drain's prelude checks, so the total reported below
// comes from a validated prelude.
Status EventStreamDecoder::Finish() {
  if (failed_) return nimbo::Fail(*failed_);
  const size_t left = buf_.size() - pos_;
  if (left == 0) return Ok();
  if (left < kPreludeBytes) {
    return Stop(Errorf("event stream: truncated message: {} bytes of its prelude", left));
  }
  return Stop(Errorf("event stream: truncated message: {} of {} bytes", left,
                     BigEndian32(buf_.data() + pos_)));
}

}  // namespace nimbo::provider
