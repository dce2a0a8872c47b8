// Ed25519 verification against published vectors, OpenSSL-made signatures and malformed input;
// the URL-safe Base64 decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/crypto.h"
#include "base/json.h"
#include "update/firmas.h"
#include "update/permiso.h"

using testfirmas::hex;
using testfirmas::unhex;
using update::_b64;
using update::ed25519_ok;

namespace {

// L, the group order, little-endian.
const std::string kL = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// Adds two little-endian numbers from the low byte up, as in ff 00 + 01 00: the first sum is 256,
// which stores 00 and carries 1, giving 00 01. The result keeps the length of a and a carry out of
// the last byte is dropped; b must be at least as long as a. A valid S and L are both below 2^253,
// so their sum fits in 32 bytes.
std::string add_le(std::string a, const std::string& b) {
    int carry = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int s = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]) + carry;
        a[i] = static_cast<char>(s & 0xFF);
        carry = s >> 8;
    }
    return a;
}

struct Vector {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

}  // namespace

// The fixture must first reproduce the published key and signature, which shows that the signer
// used by the other tests is sound. Then single bits are flipped in one input at a time while the
// other two stay right. The first vector has an empty message, so its message loop does not run.
TEST(Ed25519, Rfc8032VectorsVerifyAndEveryFlippedBitFails) {
    for (const auto& v : kRfc) {
        const std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
        // The vectors themselves, as OpenSSL makes them from the secret seed.
        testfirmas::Clave k(unhex(v.seed));
        ASSERT_EQ(hex(k.publica()), v.pub);
        ASSERT_EQ(hex(k.firmar(msg)), v.sig);
        EXPECT_TRUE(ed25519_ok(pub, msg, sig)) << v.pub;
        // The 64 bytes give 512 flips, over both halves of the signature, R and S. Bit 10, for
        // example, is in byte 1 with mask 1 << 2 = 4.
        for (size_t bit = 0; bit < sig.size() * 8; ++bit) {
            std::string s = sig;
            s[bit / 8] = static_cast<char>(s[bit / 8] ^ (1 << (bit % 8)));
            EXPECT_FALSE(ed25519_ok(pub, msg, s)) << "signature bit " << bit;
        }
        for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
            std::string m = msg;
            m[bit / 8] = static_cast<char>(m[bit / 8] ^ (1 << (bit % 8)));
            EXPECT_FALSE(ed25519_ok(pub, m, sig)) << "message bit " << bit;
        }
        // Steps of 7 try 37 of the 256 key bits, 0 to 252. As 7 and 8 share no factor, the flips
        // still reach each of the eight positions within a byte.
        for (size_t bit = 0; bit < 256; bit += 7) {
            std::string p = pub;
            p[bit / 8] = static_cast<char>(p[bit / 8] ^ (1 << (bit % 8)));
            EXPECT_FALSE(ed25519_ok(p, msg, sig)) << "key bit " << bit;
        }
    }
}

TEST(Ed25519, WycheproofVectors) {
    const std::filesystem::path ref = std::filesystem::path(BV_REFERENCE_DIR) / "wycheproof_ed25519_test.json";
    if (!std::filesystem::exists(ref)) GTEST_SKIP() << "no reference file " << ref;
    std::ifstream in(ref);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    base::json doc = base::json::parse(text);
    int n = 0;
    for (const auto& g : doc["testGroups"]) {
        const std::string pub = unhex(g["publicKey"]["pk"].get<std::string>());
        for (const auto& t : g["tests"]) {
            // Anything but "valid" counts as a signature to refuse.
            const bool want = t["result"] == "valid";
            EXPECT_EQ(ed25519_ok(pub, unhex(t["msg"].get<std::string>()), unhex(t["sig"].get<std::string>())),
                      want)
                << "tcId " << t["tcId"] << " " << t["comment"];
            ++n;
        }
    }
    // Guards against a passing run that checked too little: a reference file with missing groups
    // would otherwise go unnoticed.
    EXPECT_EQ(n, 151);
}

// The fixed seed makes message lengths and bytes the same on each run. Round 0 uses the empty
// message, the others 0 to 299 bytes. Two default Clave objects must hold different keys, or the
// last check of a round fails.
TEST(Ed25519, OpenSslSignaturesOfRandomMessagesVerify) {
    std::mt19937 rng(11);
    for (int i = 0; i < 12; ++i) {
        testfirmas::Clave k;
        std::string msg(i == 0 ? 0 : rng() % 300, '\0');
        for (char& c : msg) c = static_cast<char>(rng());
        const std::string sig = k.firmar(msg);
        EXPECT_TRUE(ed25519_ok(k.publica(), msg, sig)) << i;
        // Same point [S]B, but S is no longer below the group order.
        std::string big = sig.substr(0, 32) + add_le(sig.substr(32), kL);
        // The curve equation still holds for S + L, so only a range check on S can refuse it.
        // Without that check one message would have several accepted signatures.
        EXPECT_FALSE(ed25519_ok(k.publica(), msg, big)) << i;
        // Another key.
        EXPECT_FALSE(ed25519_ok(testfirmas::Clave().publica(), msg, sig)) << i;
    }
}

TEST(Ed25519, WrongLengthsAndBadPointsGiveFalse) {
    testfirmas::Clave k;
    const std::string msg = "lista";
    const std::string sig = k.firmar(msg), pub = k.publica();
    // The unaltered triple has to pass first, so that each false below is due to the part that was
    // replaced.
    ASSERT_TRUE(ed25519_ok(pub, msg, sig));
    struct Case {
        const char* what;
        std::string pub, sig;
    };
    // y = p (non-canonical 1... no: p itself), y = p + 1 (canonical 1 with an extra p), x = 0 with
    // the sign bit set (y = 1), and y = 2, which has no x on the curve.
    const std::string y_p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    // The field prime p is 2^255 - 19, with lowest byte 0xed. This value is one more and would
    // reduce to y = 1, a real point, so it must be refused for its encoding alone.
    const std::string y_p1 = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    // The top bit of the last byte is the sign of x. At y = 1 the only x is 0, which has no
    // negative, so a set sign has no meaning.
    const std::string y1_neg = unhex("0100000000000000000000000000000000000000000000000000000000000080");
    const std::string y2 = unhex("0200000000000000000000000000000000000000000000000000000000000000");
    // Apart from the empty row, each case spoils one thing. The first 32 signature bytes are R and
    // the rest S, so the R cases keep the good S half.
    const Case cases[] = {
        {"31-byte key", pub.substr(0, 31), sig},
        {"33-byte key", pub + "x", sig},
        {"63-byte signature", pub, sig.substr(0, 63)},
        {"65-byte signature", pub, sig + "x"},
        {"empty", "", ""},
        {"key y = p", y_p, sig},
        {"key y = p + 1", y_p1, sig},
        {"key x = 0 with sign", y1_neg, sig},
        {"key off the curve", y2, sig},
        {"R y = p", pub, y_p + sig.substr(32)},
        {"R x = 0 with sign", pub, y1_neg + sig.substr(32)},
        {"R off the curve", pub, y2 + sig.substr(32)},
        {"S all ones", pub, sig.substr(0, 32) + std::string(32, '\xff')},
    };
    for (const auto& c : cases) EXPECT_FALSE(ed25519_ok(c.pub, msg, c.sig)) << c.what;
}

TEST(Base64Lista, DecodesWithAndWithoutPaddingAndRefusesBadText) {
    struct Ok {
        const char* in;
        std::string out;
    };
    // Padding may be absent, partial or full. In "-_8" the characters stand for 62, 63 and 60,
    // bits 111110 111111 111100: the first 16 are fb ff and the two left over are zero.
    const Ok ok[] = {
        {"", ""},       {"YQ", "a"},     {"YQ=", "a"},     {"YQ==", "a"},
        {"YWI", "ab"},  {"YWI=", "ab"},  {"YWJj", "abc"},  {"-_8", "\xfb\xff"},
    };
    for (const auto& c : ok) EXPECT_EQ(_b64(c.in), c.out) << c.in;
    // "Y" and "YWJjZ" leave one character over, whose 6 bits cannot fill a byte. "YQ===" has one
    // "=" too many, and the last two hold characters outside the alphabet.
    for (const char* bad : {"Y", "YWJjZ", "YQ===", "Y\xc3\xa1", "YQ.="})
        EXPECT_ANY_THROW(_b64(bad)) << bad;
}
