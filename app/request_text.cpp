/*
 * Reads the text of local HTTP requests and builds the text that goes into their answers. The
 * cookie, query and range readers share the small helpers for trimming, splitting and counting,
 * which work on views into the caller's text; results are copied into owned strings only at the
 * end. Malformed input is answered with an empty value or none, not with an exception. Relative
 * paths are joined to the current folder and then go through the same normalisation as absolute
 * ones, so both can be compared as plain text. No state is kept between calls.
 */
#include "app/request_text.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"

namespace app {

namespace {

// White space as str.strip() sees it in a header decoded byte for byte.
bool is_blank(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Gives -1 for a non-digit, which lets form_decode test both characters before it combines them.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" as a blank, then %XX escapes as bytes, then the bytes read as UTF-8 with replacement.
std::string form_decode(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
                   hex_digit(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the byte "A". An escape that is cut short or has a bad
            // digit, such as "%4" at the end or "%zz", falls to the branch below and stays as
            // written.
            bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // The repair has to wait for the whole byte string, because one character can span several
    // escapes: "%C3%A9" is two bytes but a single "é".
    return base::utf8_repair(bytes);
}

// Decimal integer text with blanks around it; values beyond 64 bits saturate, since a range
// end past the file is cut back anyway.
bool parse_count(std::string_view s, uint64_t& out) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // The test comes before the multiplication, so v * 10 + d cannot wrap. Once v is
        // UINT64_MAX, every further digit keeps it there.
        v = (v > (UINT64_MAX - d) / 10) ? UINT64_MAX : v * 10 + d;
    }
    out = v;
    return true;
}

// Empty pieces are kept, so n separators always give n + 1 parts. parse_range relies on this: "-5"
// gives "" and "5", while "1-2-3" gives three parts and is refused. The parts point into s and
// must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

}  // namespace

bool host_ok(std::string_view host) {
    std::string_view name = host.substr(0, host.find(':'));
    return name == "127.0.0.1" || name == "localhost";
}

std::string cookie_value(std::string_view cookie_header, std::string_view name) {
    for (std::string_view piece : split(cookie_header, ';')) {
        piece = trim(piece);
        size_t eq = piece.find('=');
        std::string_view n = piece.substr(0, eq);
        if (n != name) continue;
        // A piece without "=" is compared whole and, when it matches, ends the search with "".
        // Only the first "=" splits, so "a=b=c" gives "b=c".
        return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    if (query.empty()) return out;
    for (std::string_view pair : split(query, '&')) {
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        if (eq + 1 == pair.size()) continue;
        // Decoding comes after the splitting, so an escaped "%26" or "%3D" stays part of its key
        // or value instead of acting as a separator.
        out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
    return out;
}

std::string query_value(std::string_view target, std::string_view key) {
    for (auto& [k, v] : parse_query(target))
        if (k == key) return v;
    return {};
}

std::optional<ByteRange> parse_range(std::string_view header, uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) return std::nullopt;
    std::string_view wanted = header.substr(unit.size());
    // Only the first range of a list counts: "bytes=0-4,10-12" is read as 0-4.
    wanted = wanted.substr(0, wanted.find(','));
    auto parts = split(wanted, '-');
    // An empty file has to leave here, since size - 1 below would wrap around.
    if (parts.size() != 2 || size == 0) return std::nullopt;
    uint64_t a = 0, b = size - 1;
    if (!parts[0].empty()) {
        if (!parse_count(parts[0], a)) return std::nullopt;
        if (!parts[1].empty() && !parse_count(parts[1], b)) return std::nullopt;
    } else {
        uint64_t n = 0;
        if (parts[1].empty() || !parse_count(parts[1], n)) return std::nullopt;
        // Suffix form: with size 1000, "bytes=-200" gives 800 to 999. A suffix as long as the file
        // or longer starts at 0.
        a = n >= size ? 0 : size - n;
    }
    // With size 1000, "bytes=900-5000" ends at 999. A start of 1000 or more then exceeds b and
    // gives none.
    if (b > size - 1) b = size - 1;
    if (a > b) return std::nullopt;  // also a suffix of length 0, which leaves a at size
    return ByteRange{a, b};
}

std::string media_type(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t lead = 0;
    while (lead < name.size() && name[lead] == '.') ++lead;
    size_t dot = name.rfind('.');
    // Leading dots do not start an extension, so ".png" alone has none, while ".a.png" does.
    if (dot == std::string_view::npos || dot < lead) return "application/octet-stream";
    std::string ext(name.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".png") return "image/png";
    if (ext == ".wav") return "audio/wav";
    if (ext == ".mp3") return "audio/mpeg";
    if (ext == ".m4a") return "audio/mp4";
    return "application/octet-stream";
}

std::string normpath(std::string_view p) {
    if (p.empty()) return ".";
    size_t leading = 0;
    while (leading < p.size() && p[leading] == '/') ++leading;
    // POSIX keeps exactly two leading slashes; one or three and more become one.
    std::string prefix = leading == 0 ? "" : (leading == 2 ? "//" : "/");
    std::vector<std::string_view> comps;
    for (std::string_view c : split(p, '/')) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // Works on the text alone, without looking at the disk: "/a/b/../c" becomes "/a/c". In
            // a relative path, a ".." with nothing left to cancel is kept, so "a/../../b" gives
            // "../b".
            if (!comps.empty() && comps.back() != "..") {
                comps.pop_back();
                continue;
            }
            if (!prefix.empty()) continue;  // ".." above the root stays at the root
        }
        comps.push_back(c);
    }
    std::string out = prefix;
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i) out += '/';
        out += comps[i];
    }
    return out.empty() ? "." : out;
}

std::string abspath(std::string_view p) {
    if (!p.empty() && p.front() == '/') return normpath(p);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) cwd = "/";
    std::string joined = cwd;
    if (!p.empty()) {
        // When the current folder is "/", a second slash would give "//x", and normpath keeps
        // exactly two leading slashes, so the result would differ from "/x".
        if (joined.empty() || joined.back() != '/') joined += '/';
        joined += p;
    }
    return normpath(joined);
}

std::string_view reason_phrase(int code) {
    switch (code) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 303: return "See Other";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return "";
    }
}

std::string http_date(std::time_t t) {
    // Fixed English names keep the date independent of the process locale; the order matches
    // tm_wday (0 is Sunday) and tm_mon (0 is January).
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    auto two = [](int v) {
        std::string s = std::to_string(v);
        return s.size() < 2 ? "0" + s : s;
    };
    return std::string(days[tm.tm_wday]) + ", " + two(tm.tm_mday) + " " + months[tm.tm_mon] + " " +
           std::to_string(tm.tm_year + 1900) + " " + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" +
           two(tm.tm_sec) + " GMT";
}

bool token_equal(std::string_view given, std::string_view expected) {
    bool ascii = true;
    for (char c : given) ascii &= static_cast<unsigned char>(c) < 0x80;
    for (char c : expected) ascii &= static_cast<unsigned char>(c) < 0x80;
    // The comparison runs before the ASCII result is looked at, so the && below cannot skip it;
    // the loops above likewise go through both texts without an early exit.
    bool same = base::const_time_equal(given, expected);
    return ascii && same;
}

}  // namespace app
