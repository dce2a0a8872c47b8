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
    std::string bad;
    base::append_utf8(bad, 0xD800);
    base::append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
