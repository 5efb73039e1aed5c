/*
 * Checks the crypto helpers against fixed expectations: the shape and uniqueness of UUIDs and
 * short IDs, hex lengths, published digest vectors, Base64 round trips, and the inputs strict
 * decoding must refuse.
 */
#include "internal/platform/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace nimbo::platform {
namespace {

TEST(CryptoTest, UUIDIsVersion4Variant1) {
  // The third group must start with 4 and the fourth with 8, 9, a or b, matching the bits NewUUID
  // forces.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // All 200 identifiers must be distinct. A repeat would mean the random bytes do not vary.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(std::regex_match(ShortID(), std::regex("[0-9a-f]{8}")));
}

TEST(CryptoTest, RandomHex) {
  EXPECT_TRUE(std::regex_match(RandomHex(12), std::regex("[0-9a-f]{24}")));
  EXPECT_NE(RandomHex(16), RandomHex(16));
  // Zero bytes give an empty string, not an error.
  EXPECT_EQ(RandomBytes(0), "");
}

TEST(CryptoTest, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The explicit length keeps the leading NUL byte, which a plain C string would end at.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(CryptoTest, Base64RoundTripAndStrictDecode) {
  // RFC 4648 vectors.
  struct Case {
    const char* raw;
    const char* text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    // Seeding `out` with "junk" shows that decoding replaces the contents instead of appending to
    // them.
    std::string out = "junk";
    ASSERT_TRUE(Base64Decode(c.text, out)) << c.text;
    EXPECT_EQ(out, c.raw);
  }
  std::string binary("\x00\x01\xfe\xff", 4);
  std::string back;
  ASSERT_TRUE(Base64Decode(Base64Encode(binary), back));
  EXPECT_EQ(back, binary);

  // Each input breaks one rule: length not a multiple of four ("Zg", "Zg=", "Zm9v\n"), '=' too
  // early ("Z==="), padding before the last group ("Zg==Zg=="), a character outside the alphabet
  // ("Zm-v"), or data after padding ("Zg=a").
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zg=a"}) {
    std::string out = "kept";
    EXPECT_FALSE(Base64Decode(bad, out)) << bad;
    // A rejected decode must leave the caller's string as it was.
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace nimbo::platform
