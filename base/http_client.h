// HTTPS client for the online services (update server, add-on source, song recognition, music
// services): libcurl with the system trust store, time limits, cancel and https-only redirects.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/threads.h"

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;                   // sent as given; "User-Agent" is added when absent
    std::string body;                  // sent as it is (POST, PUT)
    double timeout_s = 30;             // the whole exchange
    double connect_timeout_s = 10;
    int max_redirects = 5;             // followed only to https (or loopback http where allowed)
    const base::Event* cancel = nullptr;                    // set: the transfer stops, Cancelled
    std::function<void(std::string_view)> on_body;          // set: the body is handed over as it arrives
    std::function<void(uint64_t got, uint64_t total)> on_progress;  // total 0 when unknown
    uint64_t max_body = 64u << 20;     // a longer kept body is a NetworkError
};

struct Response {
    int status = 0;
    Headers headers;                   // lower-case names, of the last answer only
    std::string body;
    // Value of the first header of that (lower-case) name, "" when absent.
    std::string header(std::string_view lower_name) const;
};

// The server answered with a status outside 2xx.
struct HttpError : std::runtime_error {
    HttpError(int status, Headers headers, std::string body);
    int status;
    Headers headers;
    std::string body;
};
// No usable answer: refused address, name, connection, TLS, time limit, or a body too long.
struct NetworkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The request's cancel event was set.
struct Cancelled : std::runtime_error {
    Cancelled();
};

// Runs one exchange. Only https addresses are reached, and http ones on the loopback host when
// allow_loopback_http() (test builds); anything else throws NetworkError before connecting.
// Throws HttpError for a non-2xx answer (after reading its body), NetworkError, Cancelled.
Response request(const Request& r);

// True in builds that are not packaged: http to 127.0.0.1, localhost or [::1] is allowed.
bool allow_loopback_http();
// True when url is http(s) on the loopback host.
bool is_loopback_url(std::string_view url);
// CA file every later exchange loads as its only trust; "" for the system's store.
void set_ca_file(std::string path);
// "Brisvane/<version>".
std::string user_agent();

}  // namespace base::http
