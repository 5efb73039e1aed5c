// Identifiers, random bytes, hashing and encodings (OpenSSL).
#pragma once

#include <string>
#include <string_view>

namespace nimbo::platform {

std::string RandomBytes(size_t n);     // cryptographically secure
std::string RandomHex(size_t n);       // 2n lowercase hex digits
std::string NewUUID();                 // random version 4, lowercase 8-4-4-4-12
std::string ShortID();                 // first 8 characters of NewUUID()

std::string Sha256(std::string_view data);  // raw 32 bytes
std::string HmacSha256(std::string_view key, std::string_view data);  // raw
std::string HexEncode(std::string_view raw);  // lowercase
std::string Base64Encode(std::string_view raw);
bool Base64Decode(std::string_view text, std::string& out);  // standard alphabet, padded

}  // namespace nimbo::platform
