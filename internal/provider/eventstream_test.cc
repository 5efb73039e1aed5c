/*
 * Tests the event-stream decoder on messages built by helpers whose bit-by-bit CRC is independent
 * of the decoder's table. They cover known CRC values and continuation. They check that one body
 * decodes the same whole, byte by byte and cut at every offset, and that a message is handed out
 * as soon as its last byte arrives. Each kind of corruption must give its own error after the
 * earlier good message was delivered, and must leave the decoder failed. The size limit must apply
 * at the prelude, and a handler error must end decoding.
 */
#include "internal/provider/eventstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/provider/eventstream_test_support.h"

namespace nimbo::provider {
namespace {

using namespace eventstreamtest;
using ::testing::HasSubstr;

// The handler captures this, so a Collected must outlive any decoder that holds its handler; every
// message is copied into messages.
struct Collected {
  std::vector<EventStreamMessage> messages;
  EventStreamDecoder::Handler Handler() {
    return [this](const EventStreamMessage& m) -> Status {
      messages.push_back(m);
      return Ok();
    };
  }
};

// Feeds `data` cut at the given offsets, then finishes.
Status FeedSplit(EventStreamDecoder& d, std::string_view data, const std::vector<size_t>& cuts) {
  // Cuts must be ascending and no greater than data.size(); each piece runs from the previous cut
  // to this one, and the remainder after the last cut is fed before Finish.
  size_t at = 0;
  for (size_t cut : cuts) {
    if (auto st = d.Feed(data.substr(at, cut - at)); !st) return st;
    at = cut;
  }
  if (auto st = d.Feed(data.substr(at)); !st) return st;
  return d.Finish();
}

TEST(Crc32Test, KnownValuesAndContinuation) {
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(rng());
  // A thousand pseudo-random bytes compare the table-driven CRC with the independent bitwise one.
  EXPECT_EQ(Crc32(data), BitwiseCrc32(data));
  // Continuing from the CRC of the first 300 bytes must give the CRC of the whole.
  EXPECT_EQ(Crc32(data.substr(300), Crc32(data.substr(0, 300))), Crc32(data));
}

TEST(EventStreamDecoderTest, MessagesSurviveAnySplit) {
  const std::string headers_of_every_type =
      RawHeader("t", 0, "") + RawHeader("f", 1, "") + RawHeader("byte", 2, "\x7f") +
      RawHeader("short", 3, std::string("\x01\x02", 2)) +
      RawHeader("int", 4, std::string("\x00\x00\x01\x00", 4)) +
      RawHeader("long", 5, std::string(8, '\x01')) +
      RawHeader("bytes", 6, std::string("\x00\xff", 2)) + RawHeader(":message-type", 7, "event") +
      RawHeader("ts", 8, std::string(8, '\x02')) + RawHeader("uuid", 9, std::string(16, '\x03'));
  // Four messages: a typical chunk event, one header of every value type with a payload holding a
  // zero byte, the empty 16-byte frame, and an exception.
  const std::string body =
      EventFrame(R"({"bytes":"eyJ0eXBlIjoicGluZyJ9"})") +
      Frame(headers_of_every_type, std::string_view("payload \x00 bytes", 15)) +
      Frame("", "") +  // the smallest message there is
      ExceptionFrame("throttlingException", "slow down");

  // The same assertions run however the body was split; how names the split in each failure.
  auto check = [&](const Collected& c, const std::string& how) {
    ASSERT_EQ(c.messages.size(), 4u) << how;
    EXPECT_EQ(c.messages[0].Header(":event-type"), "chunk") << how;
    EXPECT_EQ(c.messages[0].Header(":message-type"), "event") << how;
    EXPECT_EQ(c.messages[0].payload, R"({"bytes":"eyJ0eXBlIjoicGluZyJ9"})") << how;

    const auto& hs = c.messages[1].headers;
    ASSERT_EQ(hs.size(), 10u) << how;
    EXPECT_EQ(hs[0].type, EventStreamValueType::kBoolTrue);
    EXPECT_EQ(hs[1].type, EventStreamValueType::kBoolFalse);
    EXPECT_EQ(hs[2].value, "\x7f");
    EXPECT_EQ(hs[3].value, std::string("\x01\x02", 2));
    EXPECT_EQ(hs[4].value, std::string("\x00\x00\x01\x00", 4));
    EXPECT_EQ(hs[5].value, std::string(8, '\x01'));
    EXPECT_EQ(hs[6].value, std::string("\x00\xff", 2));
    EXPECT_EQ(hs[8].type, EventStreamValueType::kTimestamp);
    EXPECT_EQ(hs[9].value, std::string(16, '\x03'));
    EXPECT_EQ(c.messages[1].Header(":message-type"), "event");
    EXPECT_EQ(c.messages[1].Header("bytes"), "") << "not a string header";
    EXPECT_EQ(c.messages[1].payload, std::string_view("payload \x00 bytes", 15));

    EXPECT_TRUE(c.messages[2].headers.empty());
    EXPECT_TRUE(c.messages[2].payload.empty());
    EXPECT_EQ(c.messages[3].Header(":exception-type"), "throttlingException");
    EXPECT_EQ(c.messages[3].payload, R"({"message":"slow down"})");
  };

  {
    Collected c;
    EventStreamDecoder d(c.Handler());
    ASSERT_TRUE(FeedSplit(d, body, {}));
    check(c, "whole");
  }
  {
    Collected c;
    EventStreamDecoder d(c.Handler());
    std::vector<size_t> cuts;
    // A cut after every byte makes each Feed carry a single byte, so every prelude and frame is
    // completed across many calls.
    for (size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
    ASSERT_TRUE(FeedSplit(d, body, cuts));
    check(c, "byte by byte");
  }
  // One cut at every offset, which lands in turn inside each prelude, header, payload and
  // checksum.
  for (size_t cut = 1; cut < body.size(); ++cut) {
    Collected c;
    EventStreamDecoder d(c.Handler());
    ASSERT_TRUE(FeedSplit(d, body, {cut})) << cut;
    check(c, "cut at " + std::to_string(cut));
  }
}

TEST(EventStreamDecoderTest, MessageIsHandledAsSoonAsItIsWhole) {
  Collected c;
  EventStreamDecoder d(c.Handler());
  const std::string a = EventFrame("a"), b = EventFrame("b");
  // Five bytes of the second frame are fewer than a prelude, so Drain stops without error and they
  // wait for the next Feed.
  ASSERT_TRUE(d.Feed(a + b.substr(0, 5)));
  ASSERT_EQ(c.messages.size(), 1u);
  ASSERT_TRUE(d.Feed(b.substr(5)));
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_TRUE(d.Finish());
}

TEST(EventStreamDecoderTest, CorruptMessagesAreErrors) {
  const std::string good = EventFrame(R"({"bytes":"e30="})");
  // The prelude CRC is made correct around chosen lengths, so the length checks that follow it are
  // reached.
  auto with_prelude = [](uint32_t total, uint32_t headers_len, std::string rest) {
    std::string out;
    PutBE32(out, total);
    PutBE32(out, headers_len);
    PutBE32(out, BitwiseCrc32(out));
    return out + rest;
  };
  // Toggling a single bit is a change any CRC-32 detects.
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // In good, offset 9 lies in the prelude CRC, 3 in the total length, size-6 in the payload,
  // size-1 in the message CRC and 14 inside the first header's name.
  const std::vector<Case> cases = {
      {"prelude checksum", flip(good, 9), "prelude checksum mismatch"},
      {"length changed under its checksum", flip(good, 3), "prelude checksum mismatch"},
      {"payload byte", flip(good, good.size() - 6), "message checksum mismatch"},
      {"message checksum", flip(good, good.size() - 1), "message checksum mismatch"},
      {"header byte", flip(good, 14), "message checksum mismatch"},
      {"headers longer than the message", with_prelude(20, 5, std::string(8, 'x')),
       "headers length 5 exceeds the message length 20"},
      {"length below the minimum", with_prelude(15, 0, "xxx"),
       "message length 15 is below the minimum of 16"},
      {"over the limit", with_prelude(1024 * 1024 + 1, 0, ""),
       "message of 1048577 bytes exceeds the limit of 1048576"},
      {"header past its block", Frame(std::string("\x09:abc", 5), "{}"),
       "header runs past the header block"},
      {"string value past its block", Frame(RawHeader("n", 7, "value").substr(0, 6), "{}"),
       "header runs past the header block"},
      {"unknown value type", Frame(RawHeader("n", 10, ""), "{}"),
       "header n has unknown value type 10"},
      {"truncated message", good.substr(0, good.size() - 1),
       fmt::format("truncated message: {} of {} bytes", good.size() - 1, good.size())},
      {"truncated prelude", good.substr(0, 7), "truncated message: 7 bytes of its prelude"},
  };
  // FeedSplit sends everything in one Feed and then calls Finish, so the two truncation cases fail
  // only at Finish.
  for (const auto& c : cases) {
    Collected got;
    EventStreamDecoder d(got.Handler());
    // A good message first: what came before the damage is still handed out.
    auto st = FeedSplit(d, good + c.body, {});
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().What(), HasSubstr("event stream: " + c.error)) << c.name;
    EXPECT_EQ(got.messages.size(), 1u) << c.name;
    // Once failed, the decoder stays failed.
    EXPECT_FALSE(d.Feed(good)) << c.name;
    EXPECT_FALSE(d.Finish()) << c.name;
    EXPECT_EQ(got.messages.size(), 1u) << c.name;
  }
}

TEST(EventStreamDecoderTest, OversizedMessageFailsAtItsPrelude) {
  Collected c;
  EventStreamDecoder d(c.Handler(), 64);
  const std::string big = EventFrame(std::string(100, 'x'));
  // Only the 12-byte prelude is fed, so the limit must be enforced before any of the 100-byte
  // payload is buffered.
  auto st = d.Feed(big.substr(0, 12));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("exceeds the limit of 64"));
}

TEST(EventStreamDecoderTest, HandlerErrorStopsDecoding) {
  int calls = 0;
  EventStreamDecoder d([&](const EventStreamMessage&) -> Status {
    ++calls;
    return Fail("enough");
  });
  // Both frames arrive in one Feed; the handler's error must stop the loop before the second
  // message and come back unchanged.
  auto st = d.Feed(EventFrame("a") + EventFrame("b"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "enough");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace nimbo::provider
