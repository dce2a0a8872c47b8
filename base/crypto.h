// Hashes, random bytes, URL-safe Base64 and constant-time comparison over libcrypto.
#pragma once
#include <string>
#include <string_view>

namespace base {

std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha512_raw(std::string_view data);
std::string random_bytes(size_t n);              // cryptographic
std::string b64url_encode(std::string_view data);  // with "=" padding, as Python's urlsafe_b64encode
std::string b64url_decode(std::string_view text);  // padding optional; throws InvalidInput on bad text
std::string token_urlsafe(size_t nbytes);          // Python secrets.token_urlsafe: no padding
bool const_time_equal(std::string_view a, std::string_view b);

}  // namespace base
