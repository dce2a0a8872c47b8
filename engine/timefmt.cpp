// Frame-rate labels and camera creation times: the text a rate is shown as, and a creation-time
// tag read as ISO 8601 (or "YYYY-MM-DD HH:MM:SS") into epoch seconds.
#include <cmath>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"
#include "engine/media.h"

namespace engine {

// Near-whole rates lose their decimals (25.0004 gives "25"). Others keep up to three with trailing
// zeros cut, so 29.97 becomes "29.970" and then "29.97".
std::string fps_label(double f) {
    const double n = base::round_half_even(f);
    if (std::abs(f - n) < 0.001) return base::format("%d", n);
    std::string s = base::fixed(f, 3);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

std::string fps_label(const std::optional<double>& f) { return f ? fps_label(*f) : std::string(); }

namespace {

// Fields a text leaves out keep these defaults, so a date alone means midnight; without has_zone
// the time is taken as UTC.
struct Stamp {
    int year = 0, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, micro = 0;
    bool has_zone = false;
    int64_t zone_us = 0;  // offset east of UTC, microseconds
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits and fails when the text ends early. out is written only on success, so a
// caller's default survives a failed read.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(s[pos + i])) return false;
        v = v * 10 + (s[pos + i] - '0');
    }
    out = v;
    return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; callers range-check the month first.
int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the year's end.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to get the floor and
    // keep yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March; the 153/5 step yields the month lengths without a
    // table: 1 April gives 31, 1 May 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
    // 2000-03-01: 5 * 146097 + 0 - 719468 = 11017.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil on the same March-based year; week_date uses it to get a month and
// day back from a day number.
void civil_from_days(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Monday of ISO week 1 of year y, in days from the epoch.
int64_t iso_week1_monday(int y) {
    // 4 January is in week 1 of every year, so the Monday on or before it opens that week. In 1970
    // it is day 3, a Sunday (wd 6), giving day -3, 29 December 1969.
    const int64_t jan4 = days_from_civil(y, 1, 4);
    const int64_t wd = ((jan4 % 7) + 7 + 3) % 7;  // 0 = Monday (1970-01-01 was a Thursday)
    return jan4 - wd;
}

// The resulting date may belong to a neighbouring year: 2020-W53-5 becomes 2021-01-01. st changes
// only on success.
bool week_date(int y, int week, int dayno, Stamp& st) {
    if (week < 1 || dayno < 1 || dayno > 7) return false;
    if (week == 53) {
        // A year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year.
        const int64_t jan1 = days_from_civil(y, 1, 1);
        const int wd = static_cast<int>(((jan1 % 7) + 7 + 3) % 7);
        if (!(wd == 3 || (wd == 2 && leap(y)))) return false;
    } else if (week > 53) {
        return false;
    }
    int yy, mm, dd;
    civil_from_days(iso_week1_monday(y) + (week - 1) * 7 + (dayno - 1), yy, mm, dd);
    // The last week can run past the supported years: 9999-W52-6 falls in year 10000.
    if (yy < 1 || yy > 9999) return false;
    st.year = yy;
    st.month = mm;
    st.day = dd;
    return true;
}

// Where the date ends in an ISO text (the separator's position), as the reading decides it.
size_t date_length(const std::string& s) {
    // Seven characters can only be a compact week without a day, such as "2024W05"; parse_date
    // refuses a bare "2024-05".
    if (s.size() == 7) return 7;
    if (s[4] == '-') {
        if (s[5] == 'W') {
            if (s.size() > 8 && s[8] == '-') {
                // The "-" at 8 either leads to a weekday or is itself the separator before a time.
                // Two digits after it mean a time: "2024-W05-12:30" splits into "2024-W05" and
                // "12:30".
                if (s.size() > 10 && is_digit(s[10])) return 8;
                return 10;
            }
            return 8;
        }
        return 10;
    }
    if (s[4] == 'W') {
        size_t i = 7;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i < 9) return i;
        // The separator is a digit too here, so parity decides: time digits come in pairs, making
        // the run end even after a 7-character date and odd after an 8-character one.
        // "2024W0531030" ends at 12, so the date is "2024W05" and the time "1030".
        return i % 2 == 0 ? 7 : 8;
    }
    return 8;
}

bool parse_date(const std::string& d, Stamp& st) {
    if (d.size() != 7 && d.size() != 8 && d.size() != 10) return false;
    int year = 0;
    if (!digits(d, 0, 4, year)) return false;
    // The first dash sets the style for the whole date; mixed forms such as "2024-0517" are
    // refused below.
    const bool sep = d[4] == '-';
    size_t pos = 4 + (sep ? 1 : 0);
    if (pos < d.size() && d[pos] == 'W') {
        ++pos;
        // A week without a day means its Monday.
        int week = 0, dayno = 1;
        if (!digits(d, pos, 2, week)) return false;
        pos += 2;
        if (pos < d.size()) {
            if ((d[pos] == '-') != sep) return false;
            pos += sep ? 1 : 0;
            if (!digits(d, pos, 1, dayno)) return false;
            ++pos;
        }
        if (pos != d.size()) return false;
        if (year < 1) return false;
        return week_date(year, week, dayno, st);
    }
    int month = 0, day = 0;
    if (!digits(d, pos, 2, month)) return false;
    pos += 2;
    if (pos >= d.size() || (d[pos] == '-') != sep) return false;
    pos += sep ? 1 : 0;
    if (!digits(d, pos, 2, day)) return false;
    pos += 2;
    if (pos != d.size()) return false;
    // The month is tested before days_in_month uses it as an index, so the order of these
    // conditions matters.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    st.year = year;
    st.month = month;
    st.day = day;
    return true;
}

// HH, HH:MM, HH:MM:SS or HHMM, HHMMSS, then an optional fraction of a second after "." or ","
// (the first six digits give microseconds); the whole text used.
bool parse_clock(const std::string& t, int& h, int& m, int& s, int& us) {
    h = m = s = us = 0;
    if (!digits(t, 0, 2, h)) return false;
    size_t pos = 2;
    if (pos < t.size() && t[pos] != '.' && t[pos] != ',') {
        const bool colons = t[pos] == ':';
        pos += colons ? 1 : 0;
        if (!digits(t, pos, 2, m)) return false;
        pos += 2;
        // After "HH:MM" only another colon opens the seconds; without colons the next two digits
        // are taken directly. Anything else is left unread and fails the final length test.
        if (pos < t.size() && t[pos] != '.' && t[pos] != ',' && (!colons || t[pos] == ':')) {
            pos += colons ? 1 : 0;
            if (!digits(t, pos, 2, s)) return false;
            pos += 2;
        }
    }
    if (pos < t.size() && (t[pos] == '.' || t[pos] == ',')) {
        const size_t start = ++pos;
        while (pos < t.size() && is_digit(t[pos])) ++pos;
        if (pos == start) return false;
        // Digits past the sixth are cut, not rounded, and short fractions are padded: ".5" becomes
        // "500000", half a second.
        std::string frac = t.substr(start, std::min<size_t>(6, pos - start));
        while (frac.size() < 6) frac += '0';
        us = std::stoi(frac);
    }
    // Hour 24 and second 60 are refused. Zone offsets go through this function as well, so they
    // stay below 24 hours.
    return pos == t.size() && h <= 23 && m <= 59 && s <= 59;
}

// A clock, then directly a zone offset "+" or "-" followed by a clock.
bool parse_time(const std::string& t, Stamp& st) {
    // t starts after the date's separator, so the first sign found belongs to the zone and not to
    // the date.
    const size_t z = t.find_first_of("+-");
    int h, m, s, us;
    if (!parse_clock(t.substr(0, z), h, m, s, us)) return false;
    st.hour = h;
    st.minute = m;
    st.second = s;
    st.micro = us;
    if (z == std::string::npos) return true;
    const int64_t sign = t[z] == '-' ? -1 : 1;
    int oh, om, os, ous;
    if (!parse_clock(t.substr(z + 1), oh, om, os, ous)) return false;
    st.has_zone = true;
    // The 64-bit cast on the hours widens the whole sum; +02:00 is already 7200000000
    // microseconds, beyond 32 bits.
    st.zone_us = sign * ((static_cast<int64_t>(oh) * 3600 + om * 60 + os) * 1000000 + ous);
    return true;
}

bool parse_iso(const std::string& s, Stamp& st) {
    // date_length reads s[4] and s[5] without testing the size, so shorter texts must stop here.
    if (s.size() < 7) return false;
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    const size_t dl = date_length(s);
    if (!parse_date(s.substr(0, std::min(dl, s.size())), st)) return false;
    if (dl + 1 >= s.size()) return true;  // a date alone (or followed by its separator)
    // The separator is skipped without being looked at, so a "T" and a space work alike.
    return parse_time(s.substr(dl + 1), st);
}

// "%Y-%m-%d %H:%M:%S" as a strptime pattern: four-digit year, one- or two-digit fields
// (alternatives tried in order, first match wins), a run of white space between date and
// time, and the whole text used.
struct Strp {
    // Held by reference: the text must outlive the matcher.
    const std::u32string& s;
    int vals[6] = {0, 0, 0, 0, 0, 0};

    // Alternatives per field: each a list of digit-class patterns.
    bool field(size_t f, size_t pos, size_t& end_out);
    bool from(size_t f, size_t pos, size_t& end_out);
};

bool dig(char32_t c) { return c >= U'0' && c <= U'9'; }

// Matches the literal before field f, then hands over to field(), which calls back for f + 1; the
// two recurse until all six fields are read. Reaching 6 reports where matching stopped, and the
// caller checks that nothing is left.
bool Strp::from(size_t f, size_t pos, size_t& end_out) {
    if (f == 6) {
        end_out = pos;
        return true;
    }
    // The literal before field f.
    if (f == 1 || f == 2) {
        if (pos >= s.size() || s[pos] != U'-') return false;
        ++pos;
    } else if (f == 3) {
        size_t p = pos;
        while (p < s.size() && base::is_space_cp(s[p])) ++p;
        if (p == pos) return false;
        pos = p;
    } else if (f == 4 || f == 5) {
        if (pos >= s.size() || s[pos] != U':') return false;
        ++pos;
    }
    return field(f, pos, end_out);
}

bool Strp::field(size_t f, size_t pos, size_t& end_out) {
    // Reads past the end give NUL, which fits no pattern, so a short text simply yields no
    // candidate.
    auto at = [&](size_t i) -> char32_t { return pos + i < s.size() ? s[pos + i] : U'\0'; };
    auto num = [&](size_t n) {
        int v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<int>(at(i) - U'0');
        return v;
    };
    // Each candidate: length taken and whether it matches, in the pattern's order.
    std::vector<std::pair<size_t, int>> cands;
    switch (f) {
    case 0:  // \d\d\d\d
        if (dig(at(0)) && dig(at(1)) && dig(at(2)) && dig(at(3))) cands.push_back({4, num(4)});
        break;
    case 1:  // 1[0-2]|0[1-9]|[1-9]
        if (at(0) == U'1' && at(1) >= U'0' && at(1) <= U'2') cands.push_back({2, num(2)});
        if (at(0) == U'0' && at(1) >= U'1' && at(1) <= U'9') cands.push_back({2, num(2)});
        if (at(0) >= U'1' && at(0) <= U'9') cands.push_back({1, num(1)});
        break;
    case 2:  // 3[01]|[12]\d|0[1-9]|[1-9]| [1-9]
        if (at(0) == U'3' && (at(1) == U'0' || at(1) == U'1')) cands.push_back({2, num(2)});
        if ((at(0) == U'1' || at(0) == U'2') && dig(at(1))) cands.push_back({2, num(2)});
        if (at(0) == U'0' && at(1) >= U'1' && at(1) <= U'9') cands.push_back({2, num(2)});
        if (at(0) >= U'1' && at(0) <= U'9') cands.push_back({1, num(1)});
        if (at(0) == U' ' && at(1) >= U'1' && at(1) <= U'9') cands.push_back({2, static_cast<int>(at(1) - U'0')});
        break;
    case 3:  // 2[0-3]|[0-1]\d|\d
        if (at(0) == U'2' && at(1) >= U'0' && at(1) <= U'3') cands.push_back({2, num(2)});
        if ((at(0) == U'0' || at(0) == U'1') && dig(at(1))) cands.push_back({2, num(2)});
        if (dig(at(0))) cands.push_back({1, num(1)});
        break;
    case 4:  // [0-5]\d|\d
        if (at(0) >= U'0' && at(0) <= U'5' && dig(at(1))) cands.push_back({2, num(2)});
        if (dig(at(0))) cands.push_back({1, num(1)});
        break;
    case 5:  // 6[0-1]|[0-5]\d|\d
        if (at(0) == U'6' && (at(1) == U'0' || at(1) == U'1')) cands.push_back({2, num(2)});
        if (at(0) >= U'0' && at(0) <= U'5' && dig(at(1))) cands.push_back({2, num(2)});
        if (dig(at(0))) cands.push_back({1, num(1)});
        break;
    }
    // A candidate counts only if the remaining fields match after it; otherwise the next is tried
    // and overwrites vals[f]. The first full match is final: seconds "75" match as 7, and the
    // leftover 5 makes parse_strp refuse the text.
    for (const auto& [len, v] : cands) {
        if (pos + len > s.size()) continue;
        vals[f] = v;
        if (from(f + 1, pos + len, end_out)) return true;
    }
    return false;
}

// Decodes UTF-8 so that white space is tested, and the length limit counted, in characters and not
// bytes. A sequence cut short stops at the end of the text.
std::u32string to_u32(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + static_cast<size_t>(k) < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
        out.push_back(cp);
        i += static_cast<size_t>(len);
    }
    return out;
}

bool parse_strp(const std::string& text, Stamp& st) {
    const std::u32string all = to_u32(text);
    // 19 characters are a full "2024-05-17 10:30:00"; what follows, such as " UTC", is dropped
    // before matching.
    const std::u32string s = all.substr(0, std::min<size_t>(19, all.size()));
    Strp p{s};
    size_t end = 0;
    if (!p.from(0, 0, end) || end != s.size()) return false;
    const int y = p.vals[0], mo = p.vals[1], d = p.vals[2];
    // The patterns allow 31 February and seconds 60 and 61; these tests refuse them.
    if (y < 1 || d > days_in_month(y, mo) || p.vals[5] > 59) return false;
    st.year = y;
    st.month = mo;
    st.day = d;
    st.hour = p.vals[3];
    st.minute = p.vals[4];
    st.second = p.vals[5];
    return true;
}

std::optional<double> to_epoch(const Stamp& st) {
    // The year as written decides, before the zone is applied.
    if (st.year < 2005) return std::nullopt;
    const int64_t days = days_from_civil(st.year, static_cast<unsigned>(st.month), static_cast<unsigned>(st.day));
    // Whole microseconds keep the sum exact until the one division at the end. East offsets are
    // subtracted: 2024-05-17 10:30 at +02:00 is 19860 days plus 37800 s minus 7200 s, 1715934600.
    const int64_t us = ((days * 86400 + st.hour * 3600 + st.minute * 60 + st.second) * 1000000 + st.micro) -
                       (st.has_zone ? st.zone_us : 0);
    return static_cast<double>(us) / 1e6;
}

}  // namespace

// Tries the ISO reading, then the looser pattern; unreadable text or an exception gives no value.
// A text the first reading accepts is not tried again, even when to_epoch rejects its year.
std::optional<double> parse_ts(const std::string& text) {
    try {
        if (text.empty()) return std::nullopt;
        std::string s = base::strip(text);
        std::string z;
        for (char c : s) {
            if (c == 'Z') z += "+00:00";
            else z += c;
        }
        Stamp st;
        if (parse_iso(z, st)) return to_epoch(st);
        // A fresh stamp, since a failed ISO reading may have filled some fields: a fraction read
        // before a bad zone would otherwise stay in micro, which parse_strp doesn't set.
        Stamp st2;
        if (parse_strp(z, st2)) return to_epoch(st2);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace engine
