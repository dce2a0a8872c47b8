/*
 * Checks the exact text that base::dumps writes and what base::loads accepts, with Python's json
 * module as the model. Values are built in memory or parsed from text, then dumped and compared as
 * whole strings, so spacing, key order and number format all count. The braces after a value give
 * two options: whether to escape non-ASCII characters, and the indent, where -1 keeps one line.
 * Reading is strict and reports failures as InvalidInput, while writing repairs or replaces what
 * JSON cannot hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"

namespace {

using base::json;

// Covers the shapes that affect layout: nesting, null, an empty object, an empty array and a
// string with characters to escape. The slash must come out unescaped.
json sample() {
    json v = json::object();
    v["a"] = 1;
    v["b"] = json::array({1, 2.5, json{{"c", nullptr}}});
    v["d"] = json::object();
    v["e"] = json::array();
    v["f"] = "x/y\"z\\";
    return v;
}

TEST(Json, DumpsOneLineLikePython) {
    EXPECT_EQ(base::dumps(sample()),
              R"({"a": 1, "b": [1, 2.5, {"c": null}], "d": {}, "e": [], "f": "x/y\"z\\"})");
}

TEST(Json, DumpsIndentedLikePython) {
    json v = sample();
    v.erase("f");
    EXPECT_EQ(base::dumps(v, {true, 2}),
              "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"c\": null\n    }\n"
              "  ],\n  \"d\": {},\n  \"e\": []\n}");
    // An indent of 0 still breaks the line after each element and just adds no spaces. Empty
    // containers stay closed on one line at any depth.
    EXPECT_EQ(base::dumps(json::parse("[1,[2,[]]]"), {true, 0}), "[\n1,\n[\n2,\n[]\n]\n]");
    EXPECT_EQ(base::dumps(json::object(), {true, 4}), "{}");
    EXPECT_EQ(base::dumps(json::array(), {true, 4}), "[]");
}

TEST(Json, KeepsInsertionOrder) {
    json v;
    v["zeta"] = 1;
    v["alfa"] = 2;
    v["mu"] = 3;
    EXPECT_EQ(base::dumps(v), R"({"zeta": 1, "alfa": 2, "mu": 3})");
    EXPECT_EQ(base::dumps(base::loads(R"({"b": 1, "a": 2})")), R"({"b": 1, "a": 2})");
}

TEST(Json, NumbersTable) {
    const double inf = std::numeric_limits<double>::infinity();
    // A float with a whole value keeps its .0, so 1.0 and the integer 0 remain distinguishable
    // when read back. NaN and the infinities have no JSON form and become null. Both ends of the
    // 64-bit range must print without passing through a double.
    json v = json::array({1.0, 1e16, 1e-5, -0.0, 0.1, 100.0, std::nan(""), inf, -inf, 0, -5,
                          static_cast<uint64_t>(18446744073709551615ull),
                          std::numeric_limits<int64_t>::min(), true, false});
    EXPECT_EQ(base::dumps(v),
              "[1.0, 1e+16, 1e-05, -0.0, 0.1, 100.0, null, null, null, 0, -5, "
              "18446744073709551615, -9223372036854775808, true, false]");
}

TEST(Json, EscapesLikePythonEnsureAscii) {
    std::string s = "ñ€😀";
    // The length is given because the first byte is zero and would otherwise end the string at
    // once. The emoji before it lies above U+FFFF and needs two escapes: 0x1F600 becomes d83d and
    // de00.
    s += std::string("\x00\x1f\x7f\n\r\t\b\f", 8);
    EXPECT_EQ(base::dumps(json(s)),
              R"("\u00f1\u20ac\ud83d\ude00\u0000\u001f\u007f\n\r\t\b\f")");
    // Without ASCII escaping, control characters below 0x20 are still escaped, but 0x7f goes out
    // as a raw byte.
    EXPECT_EQ(base::dumps(json(s), {false, -1}),
              std::string("\"ñ€😀\\u0000\\u001f\x7f\\n\\r\\t\\b\\f\""));
    // Keys are escaped the same way.
    json o;
    o["canción"] = "sí";
    EXPECT_EQ(base::dumps(o), R"({"canci\u00f3n": "s\u00ed"})");
    EXPECT_EQ(base::dumps(o, {false, -1}), R"({"canción": "sí"})");
}

TEST(Json, InvalidUtf8IsRepairedOnOutput) {
    // The literal is split because b is a hexadecimal digit and would be read as part of the \xff
    // escape. The bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(base::dumps(json(std::string("a\xff" "b"))), R"("a\ufffdb")");
    std::string out = base::dumps(json(std::string("a\xff" "b")), {false, -1});
    EXPECT_TRUE(base::utf8_valid(out));
    EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, LoadsRoundTrip) {
    std::string text = R"({"n": 3, "r": 2.5, "s": "\u00f1", "l": [true, null], "o": {"x": -1}})";
    json v = base::loads(text);
    EXPECT_TRUE(v["n"].is_number_integer());
    EXPECT_TRUE(v["r"].is_number_float());
    EXPECT_EQ(v["s"].get<std::string>(), "ñ");
    EXPECT_EQ(base::dumps(v), text);
    EXPECT_TRUE(base::loads("1.0").is_number_float());
    EXPECT_EQ(base::dumps(base::loads("1.0")), "1.0");
}

// Python's reader takes NaN and the infinities as numbers; strings holding those words stay text.
TEST(Json, LoadsNanAndInfinityLikePython) {
    const json v = base::loads(R"({"fps": NaN, "l": [1, Infinity, -Infinity, 2.5, NaN], "s": "NaN Infinity", )"
                               R"("o": {"k": -Infinity}, "n": -3})");
    EXPECT_TRUE(std::isnan(v["fps"].get<double>()));
    const json& l = v["l"];
    EXPECT_EQ(l[0], 1);
    EXPECT_EQ(l[1].get<double>(), HUGE_VAL);
    EXPECT_EQ(l[2].get<double>(), -HUGE_VAL);
    EXPECT_EQ(l[3].get<double>(), 2.5);
    EXPECT_TRUE(std::isnan(l[4].get<double>()));
    EXPECT_EQ(v["s"], "NaN Infinity");
    EXPECT_EQ(v["o"]["k"].get<double>(), -HUGE_VAL);
    EXPECT_EQ(v["n"], -3);
    EXPECT_TRUE(std::isnan(base::loads("NaN").get<double>()));
    // The escaped quote does not close the string, so the NaN after it is still text; losing track
    // there would corrupt the element.
    EXPECT_EQ(base::loads(R"(["a\"NaN", Infinity])")[1].get<double>(), HUGE_VAL);
    // The trip is one-way: numbers read from NaN or Infinity are written as null.
    EXPECT_EQ(base::dumps(v["l"]), "[1, null, null, 2.5, null]");
}

TEST(Json, ScalarTextOfRequestValues) {
    // Strings are returned without quotes and numbers in dumped form, so 1e22 gains a plus sign.
    // Null, booleans and containers give no text, which differs from the empty string.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"("25")", "25"}, {R"("")", ""},       {"25", "25"},          {"-3", "-3"},
        {"18446744073709551615", "18446744073709551615"},            {"29.97", "29.97"},
        {"25.0", "25.0"},  {"1e22", "1e+22"},   {"NaN", "nan"},        {"null", std::nullopt},
        {"true", std::nullopt}, {"[25]", std::nullopt}, {"{}", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(base::scalar_text(base::loads(text)), want) << text;
}

TEST(Json, LoadsRejectsMalformed) {
    // The special words must match exactly and stand alone: lower case, a sign before NaN or a
    // digit touching it is refused. Invalid UTF-8 is refused here although dumps would repair it.
    for (const char* bad : {"", "{", "[1,]", "{'a': 1}", "nul", "{\"a\" 1}", "[1] 2",
                            "\"\xff\"", "nan", "-NaN", "[1NaN]", "Infinityx", "+Infinity", "[NaN"}) {
        try {
            base::loads(bad);
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const base::InvalidInput& e) {
            EXPECT_STREQ(e.what(), "JSON no válido");
        }
    }
}

TEST(Json, LoadsRefusesAbsurdNesting) {
    // The brackets are balanced, so depth is the sole reason to refuse this text. A depth of 200
    // must still pass.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_THROW(base::loads(deep), base::InvalidInput);
    std::string ok(200, '[');
    ok += std::string(200, ']');
    EXPECT_NO_THROW(base::loads(ok));
}

}  // namespace
