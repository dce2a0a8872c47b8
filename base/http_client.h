// HTTPS client for the online services (update server, add-on source, song recognition, music
// services): libcurl with the system trust store, time limits, a stall limit, cancel and
// https-only redirects. Every HTTP transfer of the program goes through it.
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
    double stall_s = 0;                // no byte for this long ends it (Stalled); 0: stall_limit_s()
    bool own_agent = true;             // false: no "User-Agent" of ours is added
    // Set: the transfer stops within about 0.1 s with Cancelled. None: the thread's CancelScope.
    const base::Event* cancel = nullptr;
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
// No byte arrived for the stall limit: "la conexión se ha quedado parada: nada recibido en N s".
struct Stalled : NetworkError {
    explicit Stalled(double seconds);
};
// The request's cancel event was set.
struct Cancelled : std::runtime_error {
    Cancelled();
};

// While it lives, requests made on this thread without a cancel event of their own take `cancel`
// (a job's event reaches the clients its thread calls without passing it through every layer).
class CancelScope {
public:
    explicit CancelScope(const base::Event* cancel);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const base::Event* previous_;
};

// Runs one exchange. Only addresses allowed_url() accepts are reached (redirects included);
// anything else throws NetworkError before connecting. Throws HttpError for a non-2xx answer
// (after reading its body), NetworkError (Stalled among them), Cancelled.
Response request(const Request& r);

// The one address rule of every client: https to a named host, or http on the loopback host
// when allow_loopback_http().
bool allowed_url(std::string_view url);
// Seconds without a byte after which a transfer ends: 60; builds that are not packaged take the
// environment variable BRISVANE_HTTP_ESPERA_S instead when it holds a positive number (tests).
double stall_limit_s();

// True in builds that are not packaged: http to 127.0.0.1, localhost or [::1] is allowed.
bool allow_loopback_http();
// True when url is http(s) on the loopback host.
bool is_loopback_url(std::string_view url);
// CA file every later exchange loads as its only trust; "" for the system's store.
void set_ca_file(std::string path);
// "Brisvane/<version>".
std::string user_agent();

}  // namespace base::http
