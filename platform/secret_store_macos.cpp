// The macOS keychain form: the interactive line handed to "/usr/bin/security -i" on standard
// input (so the secret never shows in a process list) and the decoding of what it prints.
#include "platform/secret_store.h"
#include "platform/win_text.h"

namespace platform {

namespace {
// Converts secrets to and from the text form used with the keychain tool. mac_add_line writes the
// value's bytes as hex behind "h:" and quotes each field with mac_quote; mac_decode_password
// reverses the hex through hex_value, whose -1 marks a bad digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Backslashes go first; in the other order, those added before quotes would be doubled too. The
// text a"b\c becomes "a\"b\\c".
std::string mac_quote(std::string_view s) {
    std::string doubled;
    for (char c : s) {
        if (c == '\\') doubled += '\\';
        doubled += c;
    }
    std::string out = "\"";
    for (char c : doubled) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string mac_add_line(std::string_view name, std::string_view value) {
    static const char* digits = "0123456789abcdef";
    std::string hex = "h:";
    // Hex leaves no quote, backslash or line break of the value in the line: "hi" becomes
    // "h:6869".
    for (unsigned char c : value) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    const std::string service(kSecretService);
    const std::string label = service + " (" + std::string(name) + ")";
    return "add-generic-password -U -a " + mac_quote(name) + " -s " + mac_quote(service) +
           " -l " + mac_quote(label) + " -w " + mac_quote(hex);
}

std::optional<std::string> mac_decode_password(std::string_view output) {
    // Only line feeds after the password are dropped; one inside a stored value is still "0a" here
    // and survives.
    std::string s(output);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    // Without the prefix the text was not written by mac_add_line, so it is returned without
    // decoding or a UTF-8 test.
    if (s.compare(0, 2, "h:") != 0) return s;
    std::string hex = s.substr(2);
    // Pairs are read two at a time, so an odd length would make hex[i + 1] run past the last
    // digit.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int a = hex_value(hex[i]), b = hex_value(hex[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        bytes += static_cast<char>(a * 16 + b);
    }
    if (!valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

}  // namespace platform
