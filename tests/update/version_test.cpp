// The version comparison of the update check.
#include <gtest/gtest.h>

#include "update/comprobar.h"

using update::_v;

namespace {
// Checks how version text is cut into pieces of digits and how the resulting lists compare. One
// test prints parsed versions through show, which ends each piece with a comma and writes an empty
// digit string as 0, so "2..7" reads "2,0,7,0,". The other compares parsed values directly,
// including versions given as JSON numbers or null.
std::string show(const update::Version& v) {
    std::string s;
    for (const auto& p : v) s += (p.digitos.empty() ? "0" : p.digitos) + ",";
    return s;
}
}  // namespace

TEST(VersionComparable, PiecesOfAnyForm) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Short versions are filled up to four pieces and longer ones keep their own. Pieces stay as
    // text without leading zeros, so the long run of nines cannot overflow an integer.
    const Case cases[] = {
        {"2.6.3", "2,6,3,0,"},
        {"2.7.0-beta", "2,7,0,0,"},
        {"2..7", "2,0,7,0,"},
        {"", "0,0,0,0,"},
        {" 2.6 ", "2,6,0,0,"},
        {"1.2.3.4.5", "1,2,3,4,5,"},
        {"v3.rc10", "3,10,0,0,"},
        {"2.\xc2\xb2", "2,0,0,0,"},                   // superscript two: not a decimal number
        {"2.\xd9\xa3", "2,3,0,0,"},                   // Arabic-Indic three
        {"1.0099999999999999999999999", "1,99999999999999999999999,0,0,"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(_v(c.in)), c.want) << c.in;
}

TEST(VersionComparable, Order) {
    EXPECT_EQ(_v("2.6.3"), _v("2.6.3.0"));
    EXPECT_LT(_v("2.6.9"), _v("2.6.10"));
    EXPECT_LT(_v("1.2.3.4"), _v("1.2.3.4.5"));
    EXPECT_LT(_v("1.2.3.4.0"), _v("1.2.3.4.5"));
    EXPECT_GT(_v("1.2.3.4.0"), _v("1.2.3.4"));  // the longer tuple wins a tie of its start
    // Twenty nines against a 21-digit number: plain text order would put "9" after "1", so the
    // count of digits has to decide first.
    EXPECT_LT(_v("9.99999999999999999999"), _v("9.100000000000000000000"));
    EXPECT_EQ(_v(base::json(2.7)), _v("2.7"));
    EXPECT_EQ(_v(base::json(3)), _v("3"));
    EXPECT_EQ(_v(base::json(nullptr)), _v(""));
}
