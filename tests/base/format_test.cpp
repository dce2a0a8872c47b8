/*
 * Pins down how base turns numbers into text and back, mostly through tables of inputs with their
 * exact expected output. The real-number forms follow Python's repr and rounding of the exact
 * binary value, while format accepts a set of printf directives with its own rules for mixed types
 * and characters. One test switches the process to a locale with a decimal comma to show that
 * neither writing nor parsing follows it, and then puts the process-wide settings back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"

namespace {

struct ReprCase {
    double x;
    const char* text;
};

TEST(Format, ReprMatchesPythonTable) {
    const double inf = std::numeric_limits<double>::infinity();
    // Expected are the fewest digits that read back as the same double. The switch to an exponent
    // is covered on both sides: 0.0001 is written out but 1e-5 gives "1e-05", and
    // 9999999999999998.0 is written out but 1e16 gives "1e+16". The sign is kept for zero and
    // dropped for nan.
    const ReprCase cases[] = {
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e16, "1e+16"},
        {1e-5, "1e-05"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {5e-324, "5e-324"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {1e22, "1e+22"},
        {1.5e300, "1.5e+300"},
        {0.0001, "0.0001"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {-1.25e-7, "-1.25e-07"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {12345.678, "12345.678"},
        {0.1 + 0.2, "0.30000000000000004"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nan(""), "nan"},
        {-std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::repr(c.x), c.text) << c.text;
}

TEST(Format, FixedRoundsExactBinaryValue) {
    // Only values that binary holds exactly can be true halves: 0.375 lies midway between 0.37 and
    // 0.38 and goes to the even digit 8. A negative number that rounds to zero keeps its sign, and
    // a negative count of decimals acts as 0, so 0.5 with -3 gives "0".
    struct C {
        double x;
        int n;
        const char* text;
    } cases[] = {
        {2.675, 2, "2.67"},   // 2.67499999... in binary
        {0.125, 2, "0.12"},   // exact half -> even
        {0.375, 2, "0.38"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {-2.5, 0, "-2"},
        {-0.04, 1, "-0.0"},
        {0.1, 20, "0.10000000000000000555"},
        {1e20, 3, "100000000000000000000.000"},
        {123.456, 1, "123.5"},
        {-1.0, 3, "-1.000"},
        {0.5, -3, "0"},
        {std::numeric_limits<double>::infinity(), 2, "inf"},
        {std::nan(""), 2, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::fixed(c.x, c.n), c.text) << c.text;
    // The double nearest to 1e300 is not exactly that power of ten. Its 301 digits are written
    // from the stored value, which is why other digits follow the zeros instead of padding.
    EXPECT_EQ(base::fixed(1e300, 0).size(), 301u);
    EXPECT_EQ(base::fixed(1e300, 0).substr(0, 20), "10000000000000000525");
}

TEST(FormatE2E, LocaleDoesNotChangeNumbers) {
    // A desktop locale with a decimal comma (GTK sets it) must not leak into any written
    // number. The locale is compiled for the test into a temporary folder.
    base::TempDir td("bv_locale_");
    auto r = base::run({"localedef", "-i", "es_ES", "-f", "UTF-8", (td.path() / "es_ES.UTF-8").string()});
    // Success is judged by the compiled folder being there, not by the exit status of the command.
    // Without it the test is skipped, since no comma locale could be set.
    if (!r.started || !std::filesystem::exists(td.path() / "es_ES.UTF-8"))
        GTEST_SKIP() << "cannot compile a comma locale here";
    // The text is copied because setenv may invalidate the pointer from getenv. From then on the
    // pointer only tells whether the variable was set, so that an unset one is not restored as
    // empty.
    const char* old_locpath = std::getenv("LOCPATH");
    std::string saved_locpath = old_locpath ? old_locpath : "";
    ::setenv("LOCPATH", td.path().c_str(), 1);
    // The returned string belongs to the library and the next setlocale call may overwrite it, so
    // it is copied for the restore at the end.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "es_ES.UTF-8"), nullptr);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", 0.5);
    EXPECT_STREQ(buf, "0,5");  // the trap is really set

    EXPECT_EQ(base::fixed(0.5, 2), "0.50");
    EXPECT_EQ(base::repr(0.5), "0.5");
    // 1.25 is an exact half at one decimal and goes to the even digit, giving "1.2".
    EXPECT_EQ(base::format("%.1f|%g|%e|%s", 1.25, 0.5, 0.5, 2.5), "1.2|0.5|5.000000e-01|2.5");
    double d = 0;
    EXPECT_TRUE(base::parse_double("0.75", d));
    EXPECT_EQ(d, 0.75);
    EXPECT_FALSE(base::parse_double("0,75", d));
    EXPECT_TRUE(base::parse_double("1e400", d));

    std::setlocale(LC_ALL, saved.c_str());
    if (old_locpath) ::setenv("LOCPATH", saved_locpath.c_str(), 1);
    else ::unsetenv("LOCPATH");
}

TEST(Format, Itos) {
    EXPECT_EQ(base::itos(0), "0");
    EXPECT_EQ(base::itos(-42), "-42");
    // The smallest int64_t has no positive counterpart in its type, so negating it before writing
    // the digits would overflow.
    EXPECT_EQ(base::itos(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

TEST(Format, PrintfSubsetTable) {
    using base::format;
    EXPECT_EQ(format("%d", 42), "42");
    EXPECT_EQ(format("%i|%u", -7, 7u), "-7|7");
    // The width counts the sign, and the zeros go between it and the digits: one sign, three zeros
    // and the 3 make five characters.
    EXPECT_EQ(format("%05d", -3), "-0003");
    EXPECT_EQ(format("%02d:%02d", 5, 7), "05:07");
    EXPECT_EQ(format("%-5d|", 3), "3    |");
    EXPECT_EQ(format("%+d % d", 5, 5), "+5  5");
    EXPECT_EQ(format("%.3d", 5), "005");
    EXPECT_EQ(format("%d", -2.7), "-2");  // reals truncate toward zero
    EXPECT_EQ(format("%d", 2.7), "2");
    EXPECT_EQ(format("%x %X %#x", 255, 255, 255), "ff FF 0xff");
    // A negative value is written as a sign and its magnitude, where C's printf would show the
    // two's complement bits.
    EXPECT_EQ(format("%x", -255), "-ff");
    EXPECT_EQ(format("%f", 1.5), "1.500000");
    EXPECT_EQ(format("%.2f", 2.675), "2.67");
    EXPECT_EQ(format("%5.1f|", 3.14159), "  3.1|");
    EXPECT_EQ(format("%-7.2f|", 3.14159), "3.14   |");
    EXPECT_EQ(format("%08.3f", -3.14159), "-003.142");
    EXPECT_EQ(format("%.1f", 7), "7.0");  // integers accepted by real directives
    EXPECT_EQ(format("%e", 0.0), "0.000000e+00");
    EXPECT_EQ(format("%+.1e", 12345.0), "+1.2e+04");
    EXPECT_EQ(format("%g", 1e-5), "1e-05");
    EXPECT_EQ(format("%g", 123456789.0), "1.23457e+08");
    EXPECT_EQ(format("%.3g", 0.0001234), "0.000123");
    EXPECT_EQ(format("%G", 1e-10), "1E-10");
    // The width applies to infinities too: "-inf" is padded from 4 to 5 characters.
    EXPECT_EQ(format("%f %5.1f", std::nan(""), -std::numeric_limits<double>::infinity()),
              "nan  -inf");
    EXPECT_EQ(format("%s", "texto"), "texto");
    EXPECT_EQ(format("%s|%s", 3, 0.1), "3|0.1");  // reals as repr
    EXPECT_EQ(format("%s", 2.0), "2.0");
    EXPECT_EQ(format("%-10s|", "ab"), "ab        |");
    EXPECT_EQ(format("%5s|", "héllo"), "héllo|");  // width counts characters, not bytes
    EXPECT_EQ(format("%6s|", "año"), "   año|");
    EXPECT_EQ(format("%.2s|", "ñandú"), "ña|");   // precision never cuts inside a character
    EXPECT_EQ(format("100%% %s", std::string("listo")), "100% listo");
    EXPECT_EQ(format("%s - %s %d.wav", "boda", "mejorado Brisvane", 2),
              "boda - mejorado Brisvane 2.wav");
    EXPECT_EQ(format("sin directivas"), "sin directivas");
}

TEST(Format, PrintfErrors) {
    using base::format;
    // Arguments must match the directives exactly in number: too few throw here and just below,
    // and one left over throws as well.
    EXPECT_THROW(format("%d"), std::invalid_argument);
    EXPECT_THROW(format("%d %d", 1), std::invalid_argument);
    EXPECT_THROW(format("%d", 1, 2), std::invalid_argument);
    EXPECT_THROW(format("%q", 1), std::invalid_argument);
    // A '%' that ends the text starts a directive with no conversion letter; a literal one has to
    // be written "%%".
    EXPECT_THROW(format("50%", 1), std::invalid_argument);
    EXPECT_THROW(format("%d", "x"), std::invalid_argument);
    EXPECT_THROW(format("%f", "x"), std::invalid_argument);
    // %d accepts a real and truncates it, but %x does not take one.
    EXPECT_THROW(format("%x", 1.5), std::invalid_argument);
}

TEST(Format, ParseDouble) {
    // Spaces around the number are allowed, but the rest must be a number in full. Values out of
    // range still count as parsed: 1e400 gives infinity and 1e-400 gives 0. Hexadecimal is
    // refused, although strtod would read it.
    struct C {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"0.5", true, 0.5},     {" 12 ", true, 12.0},  {"-3.25", true, -3.25},
        {"+1e3", true, 1000.0}, {".5", true, 0.5},     {"5.", true, 5.0},
        {"1e400", true, std::numeric_limits<double>::infinity()},
        {"-1e400", true, -std::numeric_limits<double>::infinity()},
        {"1e-400", true, 0.0},  {"inf", true, std::numeric_limits<double>::infinity()},
        {"", false, 0},         {"  ", false, 0},      {"0,5", false, 0},
        {"1.5x", false, 0},     {"--1", false, 0},     {"+-1", false, 0},
        {"0x10", false, 0},     {"1 2", false, 0},     {"abc", false, 0},
    };
    for (const auto& c : cases) {
        double v = -99;
        EXPECT_EQ(base::parse_double(c.text, v), c.ok) << c.text;
        // For refused text only the return value is checked, so these tests promise nothing about
        // what v holds then.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // nan is unequal even to itself, so it cannot go through the EXPECT_EQ of the table and is
    // checked apart.
    double v = 0;
    ASSERT_TRUE(base::parse_double("nan", v));
    EXPECT_TRUE(std::isnan(v));
}

TEST(Format, ParseInt) {
    // Both ends of the int64_t range are accepted and one past the maximum is refused, while
    // parse_double turns an overflow into infinity. A decimal point is refused even when the value
    // is whole, as in "1.0".
    struct C {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"42", true, 42},
        {" -7\n", true, -7},
        {"+8", true, 8},
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", false, 0},
        {"1.0", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"12a", false, 0},
        {"--1", false, 0},
    };
    for (const auto& c : cases) {
        int64_t v = -99;
        EXPECT_EQ(base::parse_int(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
