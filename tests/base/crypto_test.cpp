/*
 * Checks the digest, base64url, randomness and comparison helpers of base against fixed answers
 * and against one another. Encoded text is fed back through the decoder, and tokens are decoded to
 * confirm how many random bytes they carry. Raw digests go through a local hex printer so that
 * they can be compared with printable text. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/text.h"

namespace {

// Writes two lowercase digits per byte, high half first, so the byte 0x0a gives "0a". Reading each
// byte as unsigned char keeps c >> 4 within 0..15; a negative char would index before the table.
std::string hex(const std::string& raw) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

TEST(Crypto, DigestsKnownAnswers) {
    EXPECT_EQ(base::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(base::sha256_hex("ñ"),
              "024bb90888ca89a15a19e9bdd8c712bfb070465fce1ef25e43c170ea44fc5e5f");
    EXPECT_EQ(base::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(base::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    std::string s512 = base::sha512_raw("abc");
    EXPECT_EQ(s512.size(), 64u);
    EXPECT_EQ(hex(s512),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Crypto, Base64UrlLikePython) {
    struct C {
        std::string raw, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "-_-_"},
        {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\xfe\xff", 12), "AAECAwQFBgcICf7_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::b64url_encode(c.raw), c.text);
        EXPECT_EQ(base::b64url_decode(c.text), c.raw) << c.text;
        // Without a '=' find returns npos and substr keeps the whole text, so "Zg==" becomes "Zg"
        // while "Zm9v" stays as it is.
        std::string bare = c.text.substr(0, c.text.find('='));
        EXPECT_EQ(base::b64url_decode(bare), c.raw) << bare;  // padding optional
    }
    EXPECT_EQ(base::b64url_decode("+/+/"), "\xfb\xff\xbf");  // standard alphabet read too
}

TEST(Crypto, Base64UrlRejectsBadText) {
    // A lone last character carries only 6 bits, less than a byte, so "Z" and "Zm9vY" cannot be
    // decoded. Padding may be left out, but when present it must complete the group of four and
    // end the text.
    for (const char* bad : {"Z", "Zm9vY", "Zg=", "Zg===", "Z===", "Zm 9v", "Zm9v!", "=", "Zm8=Zm8="}) {
        try {
            base::b64url_decode(bad);
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const base::InvalidInput& e) {
            EXPECT_TRUE(base::utf8_valid(e.what()));
        }
    }
}

TEST(Crypto, RandomAndTokens) {
    EXPECT_EQ(base::random_bytes(0), "");
    EXPECT_EQ(base::random_bytes(37).size(), 37u);
    EXPECT_NE(base::random_bytes(32), base::random_bytes(32));
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = base::token_urlsafe(18);  // 18 bytes -> 24 characters, no padding
        ASSERT_EQ(t.size(), 24u);
        // Only the URL alphabet may appear, so '+', '/' and '=' all fail here.
        EXPECT_EQ(t.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(base::b64url_decode(t).size(), 18u);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
    // 32 bytes are 256 bits, which at 6 bits per character need 43 characters.
    EXPECT_EQ(base::token_urlsafe(32).size(), 43u);  // padding stripped
}

TEST(Crypto, ConstTimeEqual) {
    EXPECT_TRUE(base::const_time_equal("token", "token"));
    EXPECT_TRUE(base::const_time_equal("", ""));
    EXPECT_FALSE(base::const_time_equal("token", "tokem"));
    EXPECT_FALSE(base::const_time_equal("token", "token2"));
    EXPECT_FALSE(base::const_time_equal("", "x"));
    // The explicit length keeps the zero byte and what follows it. Built from the bare literals,
    // both strings would be just "a" and the differing last byte below would go unseen.
    EXPECT_TRUE(base::const_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(base::const_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
