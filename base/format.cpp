/*
 * Turns numbers into text and text into numbers with std::to_chars and std::from_chars, which
 * ignore the process locale. vformat() walks the format string once, fills a Spec for each
 * directive, takes the next argument and passes both on; fmt_integer(), fmt_real() and the %s
 * branch build the bare text and leave the width to pad(). repr() lays out the digits of
 * shortest_digits() itself, while fixed() and fmt_real() share to_chars_prec(). The parsers trim,
 * take the sign off by hand and write their result only once the whole text has been accepted.
 */
#include "base/format.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <system_error>

namespace base {

namespace {

// Shortest round-trip digits of |x| (no sign, no point) and the decimal exponent of the
// first digit: |x| = d.ddd * 10^exp10.
void shortest_digits(double x, std::string& digits, int& exp10) {
    // The shortest scientific form of a double needs at most 23 characters without its sign, so
    // r.ec is not looked at.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    // The exponent mark is there only for a finite x; repr() deals with nan and infinity before it
    // calls this.
    size_t e = s.find('e');
    std::string_view mant = s.substr(0, e);
    digits.clear();
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    // from_chars accepts a minus but not a plus, so the plus is stepped over: "1e+16" is read from
    // "16", "1e-05" from "-05", giving -5.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
}

std::string nonfinite(double x, bool upper) {
    std::string s = std::isnan(x) ? "nan" : (x < 0 ? "-inf" : "inf");
    if (upper)
        for (char& c : s) c = static_cast<char>(c - ('a' <= c && c <= 'z' ? 32 : 0));
    return s;
}

// Real with a C printf conversion ('f', 'e', 'g') and precision, locale-independent.
std::string to_chars_prec(double x, char conv, int prec) {
    if (!std::isfinite(x)) return nonfinite(x, false);
    std::chars_format f = conv == 'f'   ? std::chars_format::fixed
                          : conv == 'e' ? std::chars_format::scientific
                                        : std::chars_format::general;
    // A negative precision counts as 0 here; fmt_real() has already turned its "not given" (-1)
    // into 6.
    if (prec < 0) prec = 0;
    // The largest double has 309 digits before the point, so 400 characters beyond the decimals
    // also hold the sign, the point and an exponent.
    std::string buf(static_cast<size_t>(prec) + 400, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, f, prec);
    if (r.ec != std::errc()) throw std::runtime_error("number formatting failed");
    buf.resize(static_cast<size_t>(r.ptr - buf.data()));
    return buf;
}

size_t utf8_cp_count(std::string_view s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of "é"
    // count once.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Byte length of the first n code points of s.
size_t utf8_prefix_bytes(std::string_view s, size_t n) {
    size_t i = 0, seen = 0;
    while (i < s.size()) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of code point n + 1, not at the last counted lead byte, so a
            // character is not split: for "aéb" and n = 2 the result is 3. When s has n code
            // points or fewer the result is s.size().
            if (seen == n) break;
            ++seen;
        }
        ++i;
    }
    return i;
}

struct Spec {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    // -1 means not given, for the width and the precision; a precision of 0 is a real value, since
    // "%.0f" and "%f" differ.
    int width = -1;
    int prec = -1;
    char conv = 0;
};

// Callers rely on this not returning: in vformat() the variable v stays unset on the branches that
// end here.
[[noreturn]] void bad(std::string_view fmt, const char* why) {
    throw std::invalid_argument(std::string("format \"") + std::string(fmt) + "\": " + why);
}

// Pads body (sign already inside) to the width; zero padding goes after the sign / "0x".
std::string pad(std::string body, const Spec& sp, bool numeric, size_t prefix_len) {
    // Numeric text is plain ASCII, so its bytes are its columns; other text is measured in code
    // points.
    size_t len = numeric ? body.size() : utf8_cp_count(body);
    if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) return body;
    size_t fill = static_cast<size_t>(sp.width) - len;
    // Tested before the zero flag, so "-" wins when both are given.
    if (sp.left) return body + std::string(fill, ' ');
    // prefix_len keeps the zeros behind the sign and base mark: "-0x1f" at width 8 has prefix_len
    // 3 and becomes "-0x0001f".
    if (sp.zero && numeric) return body.insert(prefix_len, fill, '0');
    return std::string(fill, ' ') + body;
}

std::string sign_prefix(bool neg, const Spec& sp) {
    // A minus wins over both flags, and "+" over the space.
    if (neg) return "-";
    if (sp.plus) return "+";
    if (sp.space) return " ";
    return "";
}

std::string fmt_integer(int64_t v, const Spec& sp) {
    bool neg = v < 0;
    // Negating the lowest int64 as a signed number would overflow; in unsigned arithmetic it gives
    // 2^63, its right magnitude. Hexadecimal and octal use this magnitude too, so -255 with %x is
    // "-ff".
    uint64_t mag = neg ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char buf[32];
    int base = (sp.conv == 'x' || sp.conv == 'X') ? 16 : (sp.conv == 'o' ? 8 : 10);
    auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
    std::string digits(buf, r.ptr);
    if (sp.conv == 'X')
        for (char& c : digits) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
    // For integers the precision is a minimum count of digits: 5 with "%.3d" gives "005".
    if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
        digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    std::string prefix = sign_prefix(neg, sp);
    if (sp.alt && sp.conv == 'x') prefix += "0x";
    if (sp.alt && sp.conv == 'X') prefix += "0X";
    if (sp.alt && sp.conv == 'o') prefix += "0o";
    Spec s2 = sp;
    // A given precision switches off zero padding, so 5 with "%05.3d" is two spaces and "005".
    if (sp.prec >= 0) s2.zero = false;
    return pad(prefix + digits, s2, true, prefix.size());
}

std::string fmt_real(double v, const Spec& sp) {
    // Setting bit 0x20 makes an ASCII letter lower case; a difference from the original then means
    // upper-case output.
    char lc = static_cast<char>(sp.conv | 0x20);  // 'f', 'e', 'g'
    bool upper = sp.conv != lc;
    // signbit() also sees the minus of -0.0, which v < 0 would miss, so "%.1f" writes "-0.0". The
    // sign of a nan is dropped.
    bool neg = std::signbit(v) && !std::isnan(v);
    std::string body;
    if (!std::isfinite(v)) {
        body = std::isnan(v) ? "nan" : "inf";
    } else {
        body = to_chars_prec(std::fabs(v), lc, sp.prec < 0 ? 6 : sp.prec);
        // "#" keeps the point even without decimals: 3 with "%#.0f" is "3.".
        if (sp.alt && lc == 'f' && body.find('.') == std::string::npos) body += '.';
    }
    if (upper)
        for (char& c : body) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    std::string prefix = sign_prefix(neg, sp);
    Spec s2 = sp;
    // Zeros in front of "inf" or "nan" would make no number, so the fill is spaces.
    if (!std::isfinite(v)) s2.zero = false;
    return pad(prefix + body, s2, true, prefix.size());
}

}  // namespace

std::string repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    std::string out = std::signbit(x) ? "-" : "";
    if (x == 0) return out + "0.0";
    std::string d;
    int e = 0;
    shortest_digits(x, d, e);
    // Outside 1e-4 up to 1e16 the exponent form is used, with at least two exponent digits: 1.5e-7
    // has digits "15" and e = -7, and becomes "1.5e-07".
    if (e < -4 || e >= 16) {
        out += d[0];
        if (d.size() > 1) {
            out += '.';
            out.append(d, 1);
        }
        out += e < 0 ? "e-" : "e+";
        int a = e < 0 ? -e : e;
        if (a < 10) out += '0';
        out += std::to_string(a);
        return out;
    }
    if (e < 0) {
        out += "0.";
        // 0.00125 has digits "125" and e = -3, so two zeros follow "0." before the digits.
        out.append(static_cast<size_t>(-e - 1), '0');
        out += d;
    } else if (static_cast<size_t>(e) + 1 >= d.size()) {
        out += d;
        // All digits lie before the point: 1200 has digits "12" and e = 3, so two zeros are added,
        // then ".0" to mark it as a real.
        out.append(static_cast<size_t>(e) + 1 - d.size(), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: "12345" with e = 2 splits into "123" and "45".
        out.append(d, 0, static_cast<size_t>(e) + 1);
        out += '.';
        out.append(d, static_cast<size_t>(e) + 1);
    }
    return out;
}

std::string fixed(double x, int decimals) {
    if (!std::isfinite(x)) return nonfinite(x, false);
    return to_chars_prec(x, 'f', decimals);
}

std::string itos(int64_t v) {
    // The longest int64 text, the lowest value with its minus, takes 20 characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args) {
    std::string out;
    size_t argi = 0;
    size_t i = 0;
    // Hands out arguments strictly in order and returns a reference into args, so the pointer kept
    // in a stays valid while the directive is written.
    auto next_arg = [&]() -> const FmtArg& {
        if (argi >= args.size()) bad(fmt, "not enough arguments");
        return args[argi++];
    };
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        ++i;
        if (i >= fmt.size()) bad(fmt, "incomplete directive");
        // Only a "%" right after the first one is literal; "%5%" reaches the switch and is an
        // unknown directive.
        if (fmt[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Spec sp;
        // Flags may come in any order and repeat. Leading zeros are used up here, which is why a
        // width starts with 1 to 9.
        for (; i < fmt.size(); ++i) {
            char f = fmt[i];
            if (f == '-') sp.left = true;
            else if (f == '0') sp.zero = true;
            else if (f == '+') sp.plus = true;
            else if (f == ' ') sp.space = true;
            else if (f == '#') sp.alt = true;
            else break;
        }
        auto read_num = [&]() {
            int n = 0;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                n = n * 10 + (fmt[i] - '0');
                // Checked after each digit, so n stays far below the int limit however many digits
                // follow.
                if (n > 100000) bad(fmt, "width or precision too large");
                ++i;
            }
            return n;
        };
        if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9') sp.width = read_num();
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            // A point without digits gives precision 0, so "%.f" equals "%.0f".
            sp.prec = read_num();
        }
        if (i >= fmt.size()) bad(fmt, "incomplete directive");
        sp.conv = fmt[i++];
        const FmtArg* a = nullptr;
        switch (sp.conv) {
        case 'd':
        case 'i':
        case 'u': {
            a = &next_arg();
            int64_t v;
            if (auto p = std::get_if<int64_t>(a)) v = *p;
            else if (auto q = std::get_if<double>(a)) {
                if (!std::isfinite(*q)) bad(fmt, "%d needs a finite number");
                // Casting a real outside the int64 range is undefined, so from 9.2e18 in size, a
                // little under 2^63, the limit of the same sign is used: 1e19 prints
                // 9223372036854775807.
                v = std::fabs(*q) < 9.2e18 ? static_cast<int64_t>(*q)
                                           : (*q < 0 ? std::numeric_limits<int64_t>::min()
                                                     : std::numeric_limits<int64_t>::max());
            } else bad(fmt, "%d needs a number");
            // %i and %u are plain %d from here on, so -1 with %u prints "-1".
            sp.conv = 'd';
            out += fmt_integer(v, sp);
            break;
        }
        case 'x':
        case 'X':
        case 'o': {
            a = &next_arg();
            auto p = std::get_if<int64_t>(a);
            if (!p) bad(fmt, "%x needs an integer");
            out += fmt_integer(*p, sp);
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            a = &next_arg();
            double v;
            if (auto p = std::get_if<double>(a)) v = *p;
            else if (auto q = std::get_if<int64_t>(a)) v = static_cast<double>(*q);
            else bad(fmt, "real directive needs a number");
            if (sp.alt && (sp.conv == 'g' || sp.conv == 'G')) bad(fmt, "%#g is not supported");
            out += fmt_real(v, sp);
            break;
        }
        case 's': {
            a = &next_arg();
            std::string s;
            if (auto p = std::get_if<std::string>(a)) s = *p;
            else if (auto q = std::get_if<int64_t>(a)) s = itos(*q);
            else s = repr(std::get<double>(*a));
            // The cut comes before the padding: "abc" with "%5.2s" is three spaces and "ab". The
            // prefix is never longer than s, so resize() cannot add bytes.
            if (sp.prec >= 0) s.resize(utf8_prefix_bytes(s, static_cast<size_t>(sp.prec)));
            out += pad(std::move(s), sp, false, 0);
            break;
        }
        default:
            bad(fmt, "unknown directive");
        }
    }
    if (argi != args.size()) bad(fmt, "not all arguments converted");
    return out;
}

namespace {

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) {
        // Spelled out because isspace() would follow the process locale.
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

locale_t c_locale() {
    // Created on first use and kept until the process ends, so later calls pay nothing for it.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

bool parse_double(std::string_view s, double& out) {
    s = trim_ascii(s);
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    // The sign is already off, and from_chars would still take a minus, so "+-1" has to be refused
    // here.
    if (body.empty() || body[0] == '+' || body[0] == '-') return false;
    // from_chars would read hexadecimal digits after "0x" only under chars_format::hex;
    // general format rejects them, which is what we want.
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v,
                             std::chars_format::general);
    // Comes before the range test because an out-of-range number still moves ptr past its text:
    // "1e999" goes on, "1e999x" fails.
    if (r.ptr != body.data() + body.size()) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero or a subnormal, as strtod does.
        std::string tmp(body);
        // from_chars leaves v alone when out of range, so the value comes from strtod_l(), which
        // needs a terminated copy.
        v = strtod_l(tmp.c_str(), nullptr, c_locale());
    } else if (r.ec != std::errc()) {
        return false;
    }
    out = neg ? -v : v;
    return true;
}

bool parse_int(std::string_view s, int64_t& out) {
    s = trim_ascii(s);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    // Read without sign so that the magnitude 2^63 fits, one more than the highest int64.
    uint64_t mag = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    if (neg) {
        // 2^63 itself passes: "-9223372036854775808" is the lowest int64, while the same digits
        // without the minus fail below.
        if (mag > uint64_t(1) << 63) return false;
        out = static_cast<int64_t>(uint64_t(0) - mag);
    } else {
        if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(mag);
    }
    return true;
}

}  // namespace base
