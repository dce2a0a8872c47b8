// Pure text rules of the local API: the Host test, the cookie, form-encoded queries, byte
// ranges, media types by extension, absolute paths as the outputs set compares them, and the
// HTTP status phrases and dates of the answers.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

// True when the Host value, cut at its first ":", is exactly "127.0.0.1" or "localhost".
bool host_ok(std::string_view host);

// Value of the first cookie named exactly `name` in a Cookie header ("" when none): pieces split
// at ";", trimmed, split at the first "="; the value is returned unchanged.
std::string cookie_value(std::string_view cookie_header, std::string_view name);

// Form-encoded pairs of the query of a request target (after the first "?", up to a "#"):
// "&"-separated, "+" as a blank, percent escapes decoded as UTF-8 (bad bytes replaced); pairs
// without "=" or with an empty value are left out.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target);
// First value of key in the target's query, "" when absent.
std::string query_value(std::string_view target, std::string_view key);

// Byte range [first, last] to send of a file of `size` bytes for a Range header value; none
// when the whole file goes out with 200 (no header, another unit, malformed, unsatisfiable).
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool operator==(const ByteRange&) const = default;
};
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size);

// Media type of an output file by its lower-cased extension; "application/octet-stream" else.
std::string media_type(std::string_view path);

// POSIX normpath of a path text: repeated separators, "." and ".." resolved; a trailing
// separator dropped; "" gives ".".
std::string normpath(std::string_view p);
// normpath of the path joined to the current folder when relative.
std::string abspath(std::string_view p);

// Standard reason phrase of an HTTP status ("" for an unknown code).
std::string_view reason_phrase(int code);
// HTTP date of an epoch time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);

// Constant-time equality of two texts; a text holding a byte outside ASCII never matches.
bool token_equal(std::string_view given, std::string_view expected);

}  // namespace app
