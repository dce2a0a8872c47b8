/*
 * Wraps libcrypto's digests, random generator and constant-time comparison, and adds hexadecimal
 * and URL-safe Base64 by hand. Results travel as std::string used as a byte container, so raw
 * digests and random bytes may contain zero bytes and must be handled by length. token_urlsafe
 * chains random_bytes and b64url_encode. The functions keep no state of their own between calls.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "base/errors.h"

namespace base {

namespace {

std::string digest(std::string_view data, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    // The length comes from the algorithm: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512.
    return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex(std::string_view raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    // Unsigned bytes keep the shifted index between 0 and 15; a negative char would index outside
    // the table.
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the 6-bit value of a character, or -1. "=" also gives -1, so b64url_decode rejects one in
// the middle of the text.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;  // the standard alphabet's two are read as well
    if (c == '_' || c == '/') return 63;
    return -1;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return hex(digest(data, EVP_sha256())); }
std::string sha1_hex(std::string_view data) { return hex(digest(data, EVP_sha1())); }
std::string sha512_raw(std::string_view data) { return digest(data, EVP_sha512()); }

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    size_t off = 0;
    while (off < n) {
        // RAND_bytes takes an int count, so larger requests are split. For n = 0 the loop does not
        // run and the result is empty.
        int chunk = static_cast<int>(std::min<size_t>(n - off, INT_MAX));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + off), chunk) != 1)
            throw std::runtime_error("no cryptographic random bytes available");
        off += static_cast<size_t>(chunk);
    }
    return out;
}

std::string b64url_encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form 24 bits, cut into four groups of 6: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46 and so "TWFu".
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = data.size() - i;
    // One left-over byte fills two characters and two bytes fill three; the unused low bits are
    // zero.
    if (rest == 1) {
        unsigned v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string b64url_decode(std::string_view text) {
    // Padding is optional, but when present it must complete the last group.
    size_t end = text.size();
    size_t pad = 0;
    while (end > 0 && text[end - 1] == '=') {
        --end;
        ++pad;
    }
    std::string_view body = text.substr(0, end);
    // A single left-over character holds 6 bits, less than a byte, so that length is impossible.
    // "QQ" and "QQ==" pass, while "QQ=" fails because 2 + 1 is not a multiple of 4.
    if (body.size() % 4 == 1 || pad > 2 || (pad && (body.size() + pad) % 4 != 0))
        throw InvalidInput("texto base64 no válido");
    std::string out;
    out.reserve(body.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : body) {
        int s = sextet(c);
        if (s < 0) throw InvalidInput("texto base64 no válido");
        // Old bits run off the top of the unsigned value harmlessly, since at most 4 are still
        // pending after a byte is taken.
        acc = (acc << 6) | static_cast<unsigned>(s);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string token_urlsafe(size_t nbytes) {
    // 32 bytes encode to 44 characters, one of them padding, so the token has 43.
    std::string t = b64url_encode(random_bytes(nbytes));
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
}

bool const_time_equal(std::string_view a, std::string_view b) {
    // Only the length can be learnt from the timing, as with hmac.compare_digest.
    if (a.size() != b.size()) return false;
    // Lengths are equal here, so both reads stay in bounds.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
