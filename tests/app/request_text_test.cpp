/*
 * Checks the functions that take apart the text of an HTTP request and word parts of the reply, by
 * calling them directly with no server running. Most tests walk a table of inputs and expected
 * results, and a failing row prints its input, so a new rule is best added as a row. The tests
 * share no state and can run in any order. The rows mostly pin the edges: empty text, repeated
 * names, odd spacing, numbers too large and near misses of accepted forms.
 */
#include "app/request_text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using app::ByteRange;

TEST(RequestText, HostTest) {
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},      {"localhost", true},       {"localhost:47811", true},
        {"127.0.0.1:1", true},    {"localhost:", true},      {"LOCALHOST", false},
        {"[::1]:47811", false},   {"", false},               {" localhost", false},
        {"localhost.evil", false}, {"127.0.0.2", false},     {"evil.com:127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::host_ok(c.host), c.ok) << c.host;
}

// The first cookie with exactly the wanted name wins, and its value runs from the first "=" to the
// end of the piece, so "dvk=a=b=c" gives "a=b=c". An absent cookie and an empty one both give an
// empty string, so callers cannot tell them apart.
TEST(RequestText, CookieLookup) {
    struct Case {
        const char* header;
        const char* value;
    } cases[] = {
        {"", ""},
        {"dvk=abc", "abc"},
        {"a=1; dvk=tok", "tok"},
        {"dvk=first; dvk=second", "first"},
        {"dvk=a=b=c", "a=b=c"},
        {"dvk = tok", ""},            // the name is "dvk " then
        {"  dvk=tok  ;x=1", "tok"},   // pieces are trimmed at both ends
        {"dvk", ""},                  // no "=": all name, empty value
        {"xdvk=1; dvkx=2", ""},
        {"dvk=\"quoted\"", "\"quoted\""},
    };
    for (const auto& c : cases) EXPECT_EQ(app::cookie_value(c.header, "dvk"), c.value) << c.header;
}

// The query is split at "&" before decoding, and a pair with an empty value is dropped while one
// with an empty name is kept. A plus becomes a space before percent codes are decoded, so "%2B1"
// stays "+1". Broken codes such as "%zz" stay as written, a byte that is not valid UTF-8 becomes
// the replacement character, and text after "#" is ignored.
TEST(RequestText, QueryPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* target;
        Pairs pairs;
    } cases[] = {
        {"/entrar", {}},
        {"/entrar?", {}},
        {"/entrar?c=abc", {{"c", "abc"}}},
        {"/entrar?c=", {}},
        {"/entrar?c", {}},
        {"/entrar?c=1&c=2", {{"c", "1"}, {"c", "2"}}},
        {"/x?a=b+c&d=%C3%B1", {{"a", "b c"}, {"d", "\xC3\xB1"}}},
        {"/x?a=%2B1", {{"a", "+1"}}},
        {"/x?a=1#frag&b=2", {{"a", "1"}}},
        {"/x?a=%zz%4", {{"a", "%zz%4"}}},
        {"/x?a=%FF", {{"a", "\xEF\xBF\xBD"}}},
        {"/x?a=1;b=2", {{"a", "1;b=2"}}},
        {"/x?=v", {{"", "v"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_query(c.target), c.pairs) << c.target;
    EXPECT_EQ(app::query_value("/entrar?x=1&c=a&c=b", "c"), "a");
    EXPECT_EQ(app::query_value("/entrar?x=1", "c"), "");
}

// Both ends of a range are inclusive, so 1000 bytes run from 0 to 999. An end beyond the file is
// cut to the last byte, even when the number is too large for 64 bits. "-300" means the last 300
// bytes: 1000 - 300 gives 700 to 999. Of several ranges the first is taken. No range results from
// malformed text, a start at or past the size, a reversed pair or an empty file.
TEST(RequestText, ByteRanges) {
    using R = std::optional<ByteRange>;
    struct Case {
        const char* header;
        uint64_t size;
        R range;
    } cases[] = {
        {"", 1000, std::nullopt},
        {"bytes=0-", 1000, ByteRange{0, 999}},
        {"bytes=100-199", 1000, ByteRange{100, 199}},
        {"bytes=900-5000", 1000, ByteRange{900, 999}},
        {"bytes=-300", 1000, ByteRange{700, 999}},
        {"bytes=-5000", 1000, ByteRange{0, 999}},
        {"bytes=0-99,200-299", 1000, ByteRange{0, 99}},
        {"bytes= 5 - 9 ", 1000, ByteRange{5, 9}},
        {"bytes=0-99999999999999999999999999", 1000, ByteRange{0, 999}},
        {"bytes=abc-", 1000, std::nullopt},
        {"bytes=5", 1000, std::nullopt},
        {"bytes=1-2-3", 1000, std::nullopt},
        {"bytes=-", 1000, std::nullopt},
        {"items=0-10", 1000, std::nullopt},
        {"Bytes=0-10", 1000, std::nullopt},
        {"bytes=1000-", 1000, std::nullopt},
        {"bytes=500-100", 1000, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=0-0", 1000, ByteRange{0, 0}},
        {"bytes=0-", 0, std::nullopt},
        {"bytes=-10", 0, std::nullopt},
        {"bytes=0x10-20", 1000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_range(c.header, c.size), c.range) << c.header << " / " << c.size;
}

// The type follows the last extension of the last path part, whatever its case. Leading dots do
// not start an extension, so ".wav" and "..wav" count as bare names and get the general type.
TEST(RequestText, MediaTypes) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/o/a.jpg", "image/jpeg"},      {"/o/a.JPEG", "image/jpeg"}, {"/o/a.png", "image/png"},
        {"/o/a.WAV", "audio/wav"},       {"/o/a.mp3", "audio/mpeg"},  {"/o/a.m4a", "audio/mp4"},
        {"/o/a.json", "application/octet-stream"}, {"/o/wav", "application/octet-stream"},
        {"/o/.wav", "application/octet-stream"},   {"/o/..wav", "application/octet-stream"},
        {"/o.wav/x", "application/octet-stream"},  {"/o/a.tar.wav", "audio/wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::media_type(c.path), c.type) << c.path;
}

// Works on the text alone. Exactly two leading slashes are kept, while three or more become one. A
// ".." at the root is dropped, but in a relative path one with nothing left to cancel stays:
// "a/../.." gives "..".
TEST(RequestText, NormalisedPaths) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},          {"/", "/"},          {"//", "//"},       {"///", "/"},
        {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"a/../..", ".."},
        {"//a/b", "//a/b"}, {"./a", "a"},        {"/a/./", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::normpath(c.in), c.out) << c.in;
    // Read when the test runs, because abspath puts the working folder in front of relative paths
    // and gives that folder for an empty one.
    std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(app::abspath(""), cwd);
    EXPECT_EQ(app::abspath("x/../y"), cwd + "/y");
    EXPECT_EQ(app::abspath("/tmp//f.wav"), "/tmp/f.wav");
}

// Text with non-ASCII bytes is unequal even to itself, so a token has to be plain ASCII to be
// accepted.
TEST(RequestText, TokensCompareOnlyAscii) {
    EXPECT_TRUE(app::token_equal("abc", "abc"));
    EXPECT_FALSE(app::token_equal("abd", "abc"));
    EXPECT_FALSE(app::token_equal("", "abc"));
    EXPECT_FALSE(app::token_equal("ab", "abc"));
    EXPECT_FALSE(app::token_equal("\xC3\xB1", "\xC3\xB1"));
}

TEST(RequestText, StatusPhrasesAndDates) {
    EXPECT_EQ(app::reason_phrase(303), "See Other");
    EXPECT_EQ(app::reason_phrase(409), "Conflict");
    // The number counts seconds from the start of 1970: 9075 whole days, which lead to Sunday 6
    // November 1994, and 31777 seconds more, which are 8 h 49 min 37 s.
    EXPECT_EQ(app::http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
