// Outside links: strict parsing of https links and their re-serialised form.
#include "platform/links.h"

#include <cstdint>

#include "base/text.h"

namespace platform {

namespace {

// Decodes s as UTF-8 into code points; false on malformed input.
bool code_points(std::string_view s, std::u32string& out) {
    size_t i = 0;
    // Each round reads one sequence: n is the number of bytes after the lead byte and cp starts
    // with the lead's payload bits. A stray continuation byte such as 0x80 matches no lead pattern
    // and fails.
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n;
        char32_t cp;
        if (c < 0x80) { n = 0; cp = c; }
        else if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // The last byte of the sequence sits at i + n, so the reads below stay inside s; a
        // sequence cut off at the end fails here.
        if (i + static_cast<size_t>(n) >= s.size() && n > 0) return false;
        for (int k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // kMin[n] is the smallest value that needs n continuation bytes, so overlong spellings
        // fail: C0 AF decodes to 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF
        // fail too.
        static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += static_cast<size_t>(n) + 1;
    }
    return true;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "%" and "#" are absent: encode_part decides on "%" by what follows it and escapes "#".
bool kept_as_is(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
        case '@': case '/': case '?':
            return true;
        default:
            return false;
    }
}

std::string encode_part(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (kept_as_is(c)) {
            out += c;
        } else if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            // An escape already present stays, so "%20" does not turn into "%2520"; a "%" without
            // two hex digits after it becomes "%25".
            out += c;
        } else {
            // Through unsigned char, a byte such as 0xC3 gives the indexes 12 and 3, hence "%C3";
            // a negative char would index outside digits.
            unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

// Expects the host already lower-cased, since upper-case letters fail. label counts the characters
// since the last dot, so "a..b", ".a" and "a." are refused.
bool valid_host(const std::string& host) {
    if (host.empty()) return false;
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0;
}

using base::ascii_lower;

}  // namespace

std::optional<std::string> safe_link(std::string_view text,
                                     const std::vector<std::string>& allowed_domains) {
    static constexpr std::string_view kScheme = "https://";
    if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    std::u32string cps;
    if (!code_points(text, cps)) return std::nullopt;
    // Tested on the whole text before any splitting, and on code points rather than bytes, so
    // controls from 0x80 to 0x9F are caught as well.
    for (char32_t c : cps)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'\\' || base::is_space_cp(c))
            return std::nullopt;

    std::string_view rest = text.substr(kScheme.size());
    // The authority ends at the first of these three, so an "@" further on, as in "/user@x",
    // belongs to the path and is accepted.
    size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host_part = authority;
    std::string port;
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        host_part = authority.substr(0, colon);
        std::string_view p = authority.substr(colon + 1);
        // At most five digits keep v at or below 99999, so it cannot overflow before the range
        // test. A colon with nothing after it is refused.
        if (p.empty() || p.size() > 5) return std::nullopt;
        uint32_t v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        if (v == 0 || v > 65535) return std::nullopt;
        // Written back from the number, so leading zeros go: "0443" becomes "443".
        port = std::to_string(v);
    }
    std::string host = ascii_lower(host_part);
    if (!valid_host(host)) return std::nullopt;

    bool allowed = false;
    for (const auto& d0 : allowed_domains) {
        std::string d = ascii_lower(d0);
        if (d.empty()) continue;
        // With d "ab.cd", host "x.ab.cd" passes: its last 5 characters match and the one before
        // them, at index 1, is a dot. "yxab.cd" has "x" there and fails.
        if (host == d || (host.size() > d.size() + 1 &&
                          host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                          host[host.size() - d.size() - 1] == '.')) {
            allowed = true;
            break;
        }
    }
    if (!allowed) return std::nullopt;

    std::string_view path = tail, query, fragment;
    bool has_query = false, has_fragment = false;
    // The fragment is cut off before the query is looked for, so in "/a#b?c" the "?" stays in the
    // fragment and has_query is false.
    size_t hash = tail.find('#');
    if (hash != std::string_view::npos) {
        fragment = tail.substr(hash + 1);
        has_fragment = true;
        path = tail.substr(0, hash);
    }
    size_t q = path.find('?');
    if (q != std::string_view::npos) {
        query = path.substr(q + 1);
        has_query = true;
        path = path.substr(0, q);
    }
    std::string out = "https://" + host;
    if (!port.empty()) out += ":" + port;
    out += path.empty() ? std::string("/") : encode_part(path);
    // The flags decide, not the text: "/a?" keeps its "?" although the query is empty.
    if (has_query) out += "?" + encode_part(query);
    if (has_fragment) out += "#" + encode_part(fragment);
    return out;
}

}  // namespace platform
