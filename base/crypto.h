// Hashes, random bytes, URL-safe Base64 and constant-time comparison over libcrypto.
// Secrets and tokens of the program come from here only.
#pragma once
#include <string>
#include <string_view>

namespace base {

// Lower-case hexadecimal SHA-256 / SHA-1 of the bytes; the 64 raw bytes of SHA-512.
std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha512_raw(std::string_view data);
// n cryptographic random bytes; throws std::runtime_error when the generator fails.
std::string random_bytes(size_t n);
// With "=" padding, as Python's urlsafe_b64encode.
std::string b64url_encode(std::string_view data);
// Padding optional; "+" and "/" read like "-" and "_"; any other character, a misplaced "=" or
// an impossible length throws InvalidInput("texto base64 no válido").
std::string b64url_decode(std::string_view text);
// Python secrets.token_urlsafe(nbytes): URL-safe Base64 of nbytes random bytes, no padding.
std::string token_urlsafe(size_t nbytes);
// Equality whose time depends only on the lengths (hmac.compare_digest).
bool const_time_equal(std::string_view a, std::string_view b);

}  // namespace base
