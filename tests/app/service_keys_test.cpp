/*
 * Checks the text rules for service keys: how a JSON body value becomes text, which texts pass as
 * a key for each of three services, and how a stored key is shown. The AudD check trims its input
 * and counts Unicode characters, while the Spotify and YouTube checks take the text exactly as
 * given, so a blank at either end is refused. Each test works through its own examples and shares
 * only a helper that builds keys of an exact length. No state is kept, so the tests can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/service_keys.h"

namespace {

using base::json;

// Repeats s n times, giving an empty string for n of zero or less. The length in bytes is n times
// that of s, so 16 copies of a two-byte letter make 32 bytes.
std::string rep(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST(ServiceKeys, AuddKeyFormat) {
    // Accepted are 16 to 80 characters after trimming, made of letters, digits and hyphens with at
    // least one that is not a hyphen. The rows at 15, 16, 80 and 81 fix both ends.
    struct Case {
        std::string key;
        bool ok;
    } cases[] = {
        {rep("a", 15), false},
        {rep("a", 16), true},
        {rep("a", 80), true},
        {rep("a", 81), false},
        {rep("-", 16), false},                       // nothing left without the hyphens
        {"abcd-1234-efgh-5678", true},               // hyphens count toward the length
        {"  " + rep("b", 16) + "\t\n", true},        // trimmed before counting
        {" " + rep("b", 15) + " ", false},
        {rep("a", 8) + " " + rep("a", 8), false},    // a blank inside
        {rep("a", 8) + "." + rep("a", 8), false},
        {rep("a", 8) + "_" + rep("a", 8), false},
        {rep("\u00f1", 16), true},                   // letters in the Unicode sense, counted as characters
        {rep("\u00f1", 81), false},
        {rep("\u0663", 16), true},                   // Arabic-Indic digits
        {rep("a", 15) + "!", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::clave_audd_valida(c.key), c.ok) << c.key;
}

TEST(ServiceKeys, SpotifyClientIdFormat) {
    // Exactly 32 hexadecimal digits, in either case or mixed.
    struct Case {
        std::string cid;
        bool ok;
    } cases[] = {
        {rep("0123456789abcdef", 2), true},
        {rep("0123456789ABCDEF", 2), true},
        {"0123456789abcdefABCDEF0123456789", true},
        {rep("a", 31), false},
        {rep("a", 33), false},
        {rep("a", 31) + "g", false},
        {" " + rep("a", 32), false},
        {rep("a", 32) + " ", false},
        {rep("a", 30) + "\u00e1", false},  // 32 bytes, not 32 digits
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::clave_spotify_valida(c.cid), c.ok) << c.cid;
}

TEST(ServiceKeys, YoutubeKeyFormat) {
    const std::string p(app::PREFIJO_YOUTUBE);
    // The lengths in the table build on a four-character prefix, so the test stops here if it
    // changes. After the prefix, 30 to 40 characters are accepted, and the rows at 29 and 41 lie
    // just outside.
    ASSERT_EQ(p.size(), 4u);
    std::string lower;
    // tolower is undefined for negative values, hence the unsigned cast. The lowered prefix shows
    // that case matters.
    for (char c : p) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string key;
        bool ok;
    } cases[] = {
        {p + rep("a", 30), true},
        {p + rep("Z9_-", 10), true},
        {p + rep("a", 29), false},
        {p + rep("a", 41), false},
        {p + rep("a", 20) + "." + rep("a", 10), false},
        {p + rep("a", 20) + "+" + rep("a", 10), false},
        {p + rep("a", 20) + "/" + rep("a", 10), false},
        {p + rep("a", 20) + "=" + rep("a", 10), false},
        {lower + rep("a", 30), false},
        {"XXXX" + rep("a", 30), false},
        {" " + p + rep("a", 30), false},
        {p + rep("a", 30) + " ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::clave_youtube_valida(c.key), c.ok) << c.key;
}

TEST(ServiceKeys, BodyValueTextForm) {
    // Null, false, zero and empty containers all become the empty text, the same as no key. Other
    // numbers become their digits, so a format check can then judge them like any text.
    struct Case {
        json v;
        std::string text;
    } cases[] = {
        {json(), ""},
        {false, ""},
        {0, ""},
        {0.0, ""},
        {"", ""},
        {json::array(), ""},
        {json::object(), ""},
        {"  abc\t", "abc"},
        {"\u00a0abc\u2003", "abc"},  // Unicode white space
        {12345, "12345"},
        {1.5, "1.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::texto_clave(c.v), c.text) << c.v.dump();
}

TEST(ServiceKeys, MaskedForm) {
    EXPECT_EQ(app::enmascarar(""), "");
    EXPECT_EQ(app::enmascarar("abc"), "\u2026abc");
    EXPECT_EQ(app::enmascarar("abcd"), "\u2026abcd");
    // Only the last four characters follow the ellipsis; a text of four or fewer is shown whole.
    // In the accented example below, counting four bytes from the end would give "ndú", because ú
    // takes two.
    EXPECT_EQ(app::enmascarar("0123456789abcdef"), "\u2026cdef");
    // Characters, not bytes: a multi-byte letter is never cut.
    EXPECT_EQ(app::enmascarar("clave-ñandú"), "\u2026andú");
}

}  // namespace
