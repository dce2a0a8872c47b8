// Outside links the program may open: https only, on an allowed domain or one of its
// sub-domains, re-serialised from their parsed parts.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The link to open, or none when it is refused. Accepted: text beginning exactly "https://"
// (lower-case scheme); no white space, control character or backslash anywhere; no user
// information ("@") in the authority; a host of ASCII letters, digits, "-" and "." labels that
// equals an allowed domain or ends with "." and one; an optional decimal port 1-65535. The
// answer is rebuilt from the parts: host lower-cased, path "/" when absent, and every byte of
// path, query and fragment outside the URL characters percent-encoded. Pure.
std::optional<std::string> safe_link(std::string_view text,
                                     const std::vector<std::string>& allowed_domains);

}  // namespace platform
