// Loopback stand-ins for online services in tests: a small HTTP/1.1 server on 127.0.0.1 and a
// port chosen by the system, answering each request through the test's handler.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/threads.h"

namespace testsupport {

struct FakeRequest {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    // Value of the first header of that (lower-case) name, "" when absent.
    std::string header(std::string_view lower) const;
};

struct FakeReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;   // Transfer-Encoding: chunked
    int trickle_ms = 0;     // pause between 1-KiB pieces of the body
    bool drop = false;      // close the connection without answering
    bool endless = false;   // keep sending body bytes until the client goes away
    bool hold = false;      // announce 1 MiB, send the body, then stay silent until the server stops
};

// A server's answer that stalls: headers and ten bytes, then nothing.
FakeReply stalled_reply();

// Sets `cancel` after `after_ms` from another thread while `call` runs on this one; returns the
// seconds from the set to the end of `call` (what `call` throws is the caller's to check inside it).
double seconds_after_cancel(base::Event& cancel, const std::function<void()>& call, int after_ms = 1000);

// One thread per connection; keep-alive connections serve several requests. Requests are counted
// as they arrive; a handler that throws answers 500.
class FakeHttpServer {
public:
    explicit FakeHttpServer(std::function<FakeReply(const FakeRequest&)> handler);
    ~FakeHttpServer();  // stops accepting, ends every connection and joins the threads
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:<port>"
    int requests() const;
    int in_flight() const;
    int max_in_flight() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
