/*
 * Produces random bytes, identifiers, SHA-256 digests and HMACs through OpenSSL, and converts
 * bytes to lowercase hex and to and from padded standard Base64. RandomBytes is the source of
 * randomness that RandomHex, NewUUID and ShortID build on, and NewUUID cuts HexEncode's output
 * into dashed groups. A failure in randomness or digesting aborts the process instead of returning
 * an error. Base64Decode alone reports failure: it returns false and leaves its output as it was.
 */
#include "internal/platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace nimbo::platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Maps a character of the standard alphabet to its 6-bit value: 'A'..'Z' give 0..25, 'a'..'z' give
// 26..51 ('g' gives 32), and digits give 52..61. Any other character gives -1, including '=', '-'
// and '\n', and Base64Decode rejects the text on -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A zero-length request returns the empty string without calling OpenSSL or the kernel.
  if (n == 0) return out;
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(p, static_cast<int>(n)) == 1) return out;
  // The kernel's generator is the fallback; identifiers and nonces made from
  // predictable bytes would be worse than stopping.
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop advances `got` until all n are
    // filled. EINTR retries and any other error aborts.
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string NewUUID() {
  // Byte 6 becomes hex digits 12 and 13, so its high nibble 4 starts the third group. Byte 8
  // becomes digits 16 and 17, so its top bits 10 make the fourth group start with 8, 9, a or b.
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  // 16 bytes give 32 hex digits, and dashes after 8, 12, 16 and 20 digits make 36 characters.
  std::string hex = HexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

// The first 8 characters come from bytes 0 to 3, which are fully random; the version and variant
// bits and the first dash lie beyond them.
std::string ShortID() { return NewUUID().substr(0, 8); }

// Returns the raw digest bytes, with the length EVP_Digest reports (32 for SHA-256), not hex.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();  // only fails on allocation failure
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

// Each byte becomes two characters, high nibble first: 0xff gives "ff" and 0x10 gives "10". Empty
// input gives an empty string.
std::string HexEncode(std::string_view raw) {
  std::string out;
  out.resize(raw.size() * 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    out[2 * i] = kHexDigits[c >> 4];
    out[2 * i + 1] = kHexDigits[c & 0x0F];
  }
  return out;
}

std::string Base64Encode(std::string_view raw) {
  if (raw.empty()) return "";
  // Four characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock writes.
  // For example, 4 bytes need 4*2+1 = 9.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  // n excludes the NUL, so the resize drops it: "foob" gives the 8 characters "Zm9vYg==".
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decodes into a local string and assigns `out` only after every group passes, so any rejection
// leaves `out` unchanged.
bool Base64Decode(std::string_view text, std::string& out) {
  // Strict: whole groups of four, padding only at the very end, no line
  // breaks or other characters.
  if (text.size() % 4 != 0) return false;
  std::string res;
  res.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts as padding only in the final group and only at positions 2 or 3, so at most two
      // padding characters are allowed. Elsewhere '=' reaches Base64Value and is rejected.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A non-padding character after '=' in the same group is rejected, as in "Zg=a".
      if (pad > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    // Packs the four 6-bit values into 24 bits. For "Zg==", 25<<18 | 32<<12 is 0x660000, and its
    // top byte 0x66 is 'f'. One padding character yields two bytes and two yield one.
    uint32_t group = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                     (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    res.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (pad < 2) res.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) res.push_back(static_cast<char>(group & 0xFF));
  }
  out = std::move(res);
  return true;
}

}  // namespace nimbo::platform
