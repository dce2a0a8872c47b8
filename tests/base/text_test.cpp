/*
 * Pins down text handling by comparing it with fixed tables: repair, validation, decoding and
 * encoding of UTF-8, case mapping, trimming, code point classes and slicing by code point. The
 * tests are independent and share no state. One rule runs through them: malformed bytes become
 * U+FFFD instead of raising an error, and a replaced run counts as a single code point for
 * lengths. Several expectations follow Python's behaviour, so a change that looks harmless in C++
 * can still break agreement with it.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace {

TEST(Text, Utf8RepairMatchesPythonReplace) {
    // Expected values from bytes.decode("utf-8", "replace"): one U+FFFD per maximal
    // malformed prefix.
    const std::string R = "\xEF\xBF\xBD";
    struct C {
        std::string in, out;
    } cases[] = {
        {"a\xff" "b", "a" + R + "b"},
        {"\xe2\x82" "a", R + "a"},
        {"\xed\xa0\x80", R + R + R},           // encoded surrogate
        {"\xc0\x80", R + R},                   // overlong
        {"\xf4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
        {"\xe0\x80", R + R},
        {"\xf0\x9f\x98", R},                   // cut emoji
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\x80", R},
        {"\xc3", R},
        {"ñandú", "ñandú"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::utf8_repair(c.in), c.out);
        // A string is valid exactly when repair has nothing to change, so the expected validity
        // comes from comparing the two columns instead of a third one.
        EXPECT_EQ(base::utf8_valid(c.in), c.in == c.out);
        EXPECT_TRUE(base::utf8_valid(base::utf8_repair(c.in)));
    }
}

TEST(Text, Utf8DecodeEncode) {
    EXPECT_EQ(base::to_u32("añ€😀"), std::u32string(U"añ€😀"));
    EXPECT_EQ(base::to_u32("a\xff"), std::u32string(U"a\uFFFD"));
    std::string s;
    for (char32_t c : std::u32string(U"añ€😀")) base::append_utf8(s, c);
    EXPECT_EQ(s, "añ€😀");
    // Surrogates and values above 0x10FFFF have no UTF-8 form. Both are encoded as U+FFFD, so the
    // output stays valid for any input tried here.
    std::string bad;
    base::append_utf8(bad, 0xD800);
    base::append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

namespace {

TEST(Text, FullCaseMappings) {
    struct C {
        const char* in;
        const char* lo;
        const char* up;
    } cases[] = {
        {"ß", "ß", "SS"},
        {"ẞ", "ß", "ẞ"},
        {"İ", "i̇", "İ"},           // dotted capital I: lower gains a combining dot
        {"ŉ", "ŉ", "ʼN"},
        {"ﬁ", "ﬁ", "FI"},
        {"ΟΔΟΣ Σ", "οδος σ", "ΟΔΟΣ Σ"},  // final sigma
        {"Ñandú ÁÉÍ", "ñandú áéí", "ÑANDÚ ÁÉÍ"},
        {"Iı", "iı", "II"},          // no Turkish rules
        {"", "", ""},
        {"😀a", "😀a", "😀A"},
    };
    // Results may differ in length from the input, as with ß giving SS, so the mapping cannot work
    // in place. In "ΟΔΟΣ Σ" the first sigma ends a word and becomes ς, while the second has no
    // letter before it and becomes σ.
    for (const auto& c : cases) {
        EXPECT_EQ(base::lower(c.in), c.lo) << c.in;
        EXPECT_EQ(base::upper(c.in), c.up) << c.in;
    }
    EXPECT_EQ(base::lower("A\xff"), "a\xEF\xBF\xBD");
}

TEST(Text, StripUsesUnicodeWhiteSpace) {
    EXPECT_EQ(base::strip("\u3000\u00a0 hola\t\n\u2029"), "hola");
    EXPECT_EQ(base::strip("\x1c" "x\x1f"), "x");         // Python counts these as spaces
    EXPECT_EQ(base::strip("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not
    EXPECT_EQ(base::lstrip("  a b  "), "a b  ");
    EXPECT_EQ(base::rstrip("  a b  "), "  a b");
    EXPECT_EQ(base::strip(" \u0085\u1680\u202f "), "");
    EXPECT_EQ(base::strip(""), "");
}

TEST(Text, CodePointClasses) {
    // Every code point Python's str.isspace() accepts, and no other below U+3001.
    const char32_t spaces[] = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                               0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                               0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                               0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    // The index k moves through the table in step with c, so the table must stay in ascending
    // order. A value out of order would never match, and k would stick there for the rest of the
    // scan.
    size_t k = 0;
    for (char32_t c = 0; c <= 0x3000; ++c) {
        bool expect = k < std::size(spaces) && spaces[k] == c;
        if (expect) ++k;
        EXPECT_EQ(base::is_space_cp(c), expect) << std::hex << static_cast<unsigned>(c);
    }
    struct W {
        char32_t c;
        bool word;
    } words[] = {
        {U'a', true},     {U'Z', true},      {U'_', true},      {U'5', true},
        {0xaa, true},     {0xb2, true},      {0xbd, true},      {0x4e00, true},
        {0x2167, true},   {0x663, true},     {U'ñ', true},      {0x301, false},
        {0x203f, false},  {0x903, false},    {U'-', false},     {U' ', false},
        {0x1F600, false}, {0x110000, false},
    };
    for (const auto& w : words)
        EXPECT_EQ(base::is_word_cp(w.c), w.word) << std::hex << static_cast<unsigned>(w.c);
}

TEST(Text, CodePointLengthsAndSlices) {
    const std::string s = "a😀bñ€";
    // The five code points take 12 bytes, so byte counts would fail here. Negative positions count
    // from the end and are then clamped: -3 becomes 2, giving "bñ€", and -100 becomes 0. A start
    // beyond the end gives an empty string.
    EXPECT_EQ(base::cp_len(s), 5u);
    EXPECT_EQ(base::cp_len(""), 0u);
    EXPECT_EQ(base::cp_len("a\xff"), 2u);
    struct C {
        long a, b;
        const char* out;
    } cases[] = {
        {-3, 5, "bñ€"}, {1, -1, "😀bñ"}, {-100, 2, "a😀"}, {3, 1, ""},
        {2, 100, "bñ€"}, {0, 0, ""},     {-1, 5, "€"},      {5, 9, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::cp_slice(s, c.a, c.b), c.out) << c.a << ":" << c.b;
    EXPECT_EQ(base::cp_slice(s, -2), "ñ€");
    EXPECT_EQ(base::cp_slice(s, 1), "😀bñ€");
    EXPECT_EQ(base::cp_left(s, 2), "a😀");
    EXPECT_EQ(base::cp_left(s, 99), s);
    EXPECT_EQ(base::cp_left(s, 0), "");
}

TEST(Text, StrictStepDecoderAndAsciiLower) {
    struct Case {
        std::string bytes;
        bool ok;
        char32_t cp;
        size_t next;
    } cases[] = {
        {"a", true, U'a', 1},
        {"\xC3\xB1x", true, U'ñ', 2},
        {"\xF0\x9F\x8E\xAC", true, 0x1F3AC, 4},
        {"\xC0\xAF", false, 0xFFFD, 1},          // overlong
        {"\xED\xA0\x80", false, 0xFFFD, 1},      // surrogate
        {"\xF4\x90\x80\x80", false, 0xFFFD, 1}, // beyond U+10FFFF
        {"\xE2\x82", false, 0xFFFD, 2},          // cut short
    };
    // On failure the decoder still moves forward, past the longest prefix that could have begun a
    // character, so a loop over bad input ends. E2 82 is such a prefix and takes 2 bytes; in ED A0
    // the second byte cannot follow the first, so only 1 is taken.
    for (const Case& c : cases) {
        size_t i = 0;
        char32_t cp = 0;
        EXPECT_EQ(base::utf8_next(c.bytes, i, cp), c.ok) << c.bytes;
        EXPECT_EQ(cp, c.cp) << c.bytes;
        EXPECT_EQ(i, c.next) << c.bytes;
    }
    EXPECT_EQ(base::ascii_lower("Open.SPOTIFY.com/ÁÉ"), "open.spotify.com/ÁÉ");
    EXPECT_EQ(base::ascii_lower('Q'), 'q');
    EXPECT_EQ(base::ascii_lower('-'), '-');
}

}  // namespace
