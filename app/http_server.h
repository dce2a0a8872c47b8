// Loopback HTTP/1.0 server: one thread per connection, one request per connection. The request
// head is read and handed to the handler before any body byte, so admission comes first.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

// Size and time limits of one connection; a client that exceeds one loses its connection.
struct HttpLimits {
    uint32_t header_bytes = 64 * 1024;
    uint64_t body_bytes = 16 * 1024 * 1024;
    std::chrono::milliseconds header_time{30'000};  // whole head
    std::chrono::milliseconds body_time{60'000};    // whole body
    std::chrono::milliseconds write_time{60'000};   // each write
};

// The request line and headers as received.
struct RequestHead {
    std::string method;
    std::string target;  // raw: path and query, nothing decoded
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    // Value of the first header of that name (compared ignoring ASCII case), "" when missing.
    std::string header(std::string_view name) const;
};

// The client closed the connection while the answer was written.
class ClientGone : public std::runtime_error {
public:
    ClientGone() : std::runtime_error("el cliente cerró la conexión") {}
};

// The connection must be closed without an answer (body too large, too slow, malformed).
class DropConnection : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One request on its connection, as the handler sees it.
class Exchange {
public:
    virtual ~Exchange() = default;
    virtual const RequestHead& head() const = 0;
    // The body announced by the request (empty when none). Throws DropConnection when it is
    // over the size limit, arrives too slowly or is malformed; a body cut short by the client
    // comes back as the bytes received.
    virtual std::string read_body() = 0;
    // Writes bytes to the client. Throws ClientGone when the client has gone, another
    // exception for other failures.
    virtual void write(std::string_view bytes) = 0;

    // Set once an answer has started, so that a request gets exactly one.
    bool answered = false;
};

using HttpHandler = std::function<void(Exchange&)>;

// A listening socket on 127.0.0.1 and, once started, its accept loop.
class HttpServer {
public:
    // Binds 127.0.0.1 at port (0: the system chooses). Throws std::system_error when the
    // port cannot be bound.
    explicit HttpServer(uint16_t port, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // The port actually held.
    uint16_t port() const;
    // Starts the accept loop on a background thread; every connection gets a thread of its
    // own running handler. The loop lives as long as the process.
    void start(HttpHandler handler);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace app
