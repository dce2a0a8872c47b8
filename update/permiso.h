// Ed25519 signature verification (pure Ed25519, no context, no prehash), written on unbounded
// integers, and the URL-safe Base64 decoder used for both halves of the signed version list.
#pragma once
#include <string>
#include <string_view>

namespace update {

// True only when firma (64 bytes: R then S) is a valid signature of mensaje (any length, empty
// included) under publica (32-byte encoded key): canonical y, S below the group order, and
// [S]B = R + [k]A without the cofactor. Every defect gives false; never throws.
bool ed25519_ok(std::string_view publica, std::string_view mensaje, std::string_view firma) noexcept;

// Bytes of URL-safe Base64 text, trailing "=" optional. Throws base::InvalidInput
// ("texto base64 no válido") when the text cannot be decoded.
std::string _b64(std::string_view s);

}  // namespace update
