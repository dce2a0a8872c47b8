/*
 * Checks which links platform::safe_link accepts and how it rewrites them. One table pairs
 * accepted links with the exact text expected back, the other lists links that must give no value.
 * Both use the same allowed domains, and the second test ends with lists that allow nothing.
 */
#include <gtest/gtest.h>

#include "platform/links.h"

namespace {

// Bare domains that also admit their subdomains: open.spotify.com passes through spotify.com while
// notspotify.com is refused, so a match must cover the whole host or start after a dot.
const std::vector<std::string> kAllowed = {"song.link", "spotify.com", "music.apple.com",
                                           "deezer.com", "audd.io", "youtube.com"};

// The host comes back in lower case but the path keeps its case, a missing path becomes a slash
// even before a query, and a written port stays. Existing escapes are not escaped twice: a%20b is
// unchanged, while the lone percent sign in 100% becomes %25.
TEST(SafeLink, AllowedHttpsLinksAreReserialised) {
    struct C {
        std::string in, out;
    } cases[] = {
        {"https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC",
         "https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC"},
        {"https://spotify.com", "https://spotify.com/"},
        {"https://OPEN.Spotify.COM/Track/AbC", "https://open.spotify.com/Track/AbC"},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s#c",
         "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s#c"},
        {"https://www.youtube.com/@canal", "https://www.youtube.com/@canal"},
        {"https://music.apple.com/es/album/canción?i=1", "https://music.apple.com/es/album/canci%C3%B3n?i=1"},
        {"https://deezer.com:443/x", "https://deezer.com:443/x"},
        {"https://song.link/s/a%20b", "https://song.link/s/a%20b"},
        {"https://song.link/s/100%", "https://song.link/s/100%25"},
        {"https://song.link/s/\"<x>\"", "https://song.link/s/%22%3Cx%3E%22"},
        {"https://audd.io/?q=a|b", "https://audd.io/?q=a%7Cb"},
        {"https://audd.io?q=1", "https://audd.io/?q=1"},
    };
    for (const auto& c : cases) {
        auto got = platform::safe_link(c.in, kAllowed);
        // Ends the test on a refused link, because the next line dereferences the optional.
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(*got, c.out) << c.in;
    }
}

TEST(SafeLink, RefusedLinks) {
    // The length 27 given with the zero-byte entry is 25 characters of link, the zero byte and the
    // x; without it the string would stop at the zero byte.
    const std::string refused[] = {
        // Backslash and user information tricks that make some parsers see another host.
        "https://evil.example\\@open.spotify.com/",
        "https://evil.example\\.open.spotify.com/",
        "https://evil.example@open.spotify.com/",
        "https://open.spotify.com@evil.example/",
        "https://user:pw@open.spotify.com/",
        "https://evil.example#@open.spotify.com/",
        "https://evil.example?@open.spotify.com/",
        "https://evil.example/@open.spotify.com/",
        "https://evil.example%40open.spotify.com/",
        "https://open.spotify.com%2eevil.example/",
        // Scheme.
        "http://open.spotify.com/",
        "HTTPS://open.spotify.com/",
        "Https://open.spotify.com/",
        "javascript:alert(1)//https://open.spotify.com/",
        "//open.spotify.com/",
        "https:/open.spotify.com/",
        "https:///open.spotify.com/",
        // Hosts that only look allowed.
        "https://notspotify.com/",
        "https://spotify.com.evil.example/",
        "https://open.spotify.com./",
        "https://.spotify.com/",
        "https://open..spotify.com/",
        "https://[::1]/",
        "https://127.0.0.1/",
        "https://spotify.cóm/",
        "https:///",
        "https://",
        // White space and control characters anywhere.
        " https://open.spotify.com/",
        "https://open.spotify.com /x",
        "https://open.spotify.com/\n",
        "https://open.spotify.com/\tx",
        "https://open.spotify.com/x\r\nSet-Cookie: a",
        "https://open.spotify.com/x\x7f",
        "https://open.spotify.com/\xc2\xa0",  // no-break space
        "https://open.spotify.com/\xe2\x80\xa8",  // line separator
        std::string("https://open.spotify.com/\0x", 27),
        "https://open.spotify.com/\xff",      // not UTF-8
        // Ports.
        "https://open.spotify.com:/",
        "https://open.spotify.com:0/",
        "https://open.spotify.com:65536/",
        "https://open.spotify.com:44a/",
        "https://open.spotify.com:+443/",
    };
    for (const auto& r : refused) EXPECT_FALSE(platform::safe_link(r, kAllowed).has_value()) << r;
    // This link is well formed, so the refusal can only come from the empty list.
    EXPECT_FALSE(platform::safe_link("https://open.spotify.com/", {}).has_value());
    // An empty entry is a suffix of every host name, yet it must match none.
    EXPECT_FALSE(platform::safe_link("https://open.spotify.com/", {""}).has_value());
}

}  // namespace
