#include "app/http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/log.h"

namespace app {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Synchronous socket calls have no time limit of their own: one thread watches the deadlines
// of every connection and shuts down the socket of one that passes, which wakes its blocked
// read or write with an error.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* r = new Reaper();  // lives as long as the process, like its thread
        return *r;
    }

    uint64_t arm(int fd, std::chrono::milliseconds d, std::shared_ptr<std::atomic<bool>> fired) {
        std::lock_guard<std::mutex> g(m_);
        uint64_t id = ++next_;
        entries_[id] = Entry{Clock::now() + d, fd, std::move(fired)};
        cv_.notify_one();
        return id;
    }

    // After this returns the fd is never touched again for this entry.
    void disarm(uint64_t id) {
        std::lock_guard<std::mutex> g(m_);
        entries_.erase(id);
    }

private:
    struct Entry {
        Clock::time_point deadline;
        int fd;
        std::shared_ptr<std::atomic<bool>> fired;
    };

    Reaper() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            try {
                if (entries_.empty()) {
                    cv_.wait(g);
                    continue;
                }
                auto first = entries_.begin();
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->second.deadline < first->second.deadline) first = it;
                // A copy: the wait lets go of the lock, and a request thread may erase the entry
                // (and the time point inside it) before the wait reads it again.
                const Clock::time_point when = first->second.deadline;
                if (Clock::now() < when) {
                    cv_.wait_until(g, when);
                    continue;
                }
                first->second.fired->store(true);
                ::shutdown(first->second.fd, SHUT_RDWR);
                entries_.erase(first);
            } catch (...) {
                base::log_current_exception("Vigilancia de conexiones");
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::map<uint64_t, Entry> entries_;
    uint64_t next_ = 0;
};

// One connection's time limit for the operation in progress.
class Deadline {
public:
    explicit Deadline(int fd) : fd_(fd) {}
    ~Deadline() { disarm(); }
    void arm(std::chrono::milliseconds d) {
        disarm();
        id_ = Reaper::instance().arm(fd_, d, fired_);
    }
    // Ends the watch; true when the time ran out (the socket is then shut down).
    bool disarm() {
        if (id_) Reaper::instance().disarm(id_);
        id_ = 0;
        return fired_->load();
    }

private:
    int fd_;
    uint64_t id_ = 0;
    std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
};

using Parser = http::request_parser<http::string_body>;

class BeastExchange : public Exchange {
public:
    BeastExchange(tcp::socket& sock, boost::beast::flat_buffer& buf, Parser& parser,
                  Deadline& deadline, const HttpLimits& limits)
        : sock_(sock), buf_(buf), parser_(parser), deadline_(deadline), limits_(limits) {
        const auto& msg = parser_.get();
        head_.method = std::string(msg.method_string());
        head_.target = std::string(msg.target());
        for (const auto& f : msg) head_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }

    const RequestHead& head() const override { return head_; }

    std::string read_body() override {
        if (body_taken_) return {};
        body_taken_ = true;
        if (parser_.is_done()) return std::move(parser_.get().body());
        auto announced = parser_.content_length();
        if (announced && *announced > limits_.body_bytes)
            throw DropConnection("cuerpo de la petición demasiado grande");
        parser_.body_limit(limits_.body_bytes);
        boost::beast::error_code ec;
        deadline_.arm(limits_.body_time);
        http::read(sock_, buf_, parser_, ec);
        if (deadline_.disarm()) throw DropConnection("cuerpo de la petición demasiado lento");
        if (ec == http::error::partial_message || ec == asio::error::eof)
            return std::move(parser_.get().body());
        if (ec) throw DropConnection("cuerpo de la petición no válido: " + ec.message());
        return std::move(parser_.get().body());
    }

    void write(std::string_view bytes) override {
        boost::system::error_code ec;
        deadline_.arm(limits_.write_time);
        asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
        bool fired = deadline_.disarm();
        if (!ec) return;
        if (fired || ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
            ec == asio::error::eof || ec == asio::error::shut_down)
            throw ClientGone();
        throw std::system_error(ec.value(), std::generic_category(), "escritura de la respuesta");
    }

private:
    tcp::socket& sock_;
    boost::beast::flat_buffer& buf_;
    Parser& parser_;
    Deadline& deadline_;
    const HttpLimits& limits_;
    RequestHead head_;
    bool body_taken_ = false;
};

// Ends a connection politely: whatever the client still sends is read and dropped for a
// moment, so closing does not reset the connection before the client has read the answer.
void finish(tcp::socket& sock, Deadline& deadline) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    deadline.arm(std::chrono::milliseconds(2000));
    char scratch[16384];
    size_t total = 0;
    while (total < 1024 * 1024) {
        size_t n = sock.read_some(asio::buffer(scratch), ec);
        if (ec) break;
        total += n;
    }
    deadline.disarm();
    sock.close(ec);
}

void serve_connection(tcp::socket sock, const HttpHandler& handler, const HttpLimits& limits) {
    Deadline deadline(sock.native_handle());
    try {
        boost::beast::flat_buffer buf;
        Parser parser;
        parser.header_limit(limits.header_bytes);
        // The body's own limit applies once it is read (a "none" limit here would refuse every
        // body: the header check compares the length with the empty optional).
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::beast::error_code ec;
        deadline.arm(limits.header_time);
        http::read_header(sock, buf, parser, ec);
        bool late = deadline.disarm();
        if (ec || late) {
            // A malformed, oversized or stalled head gets no answer.
            boost::system::error_code ignored;
            sock.close(ignored);
            return;
        }
        BeastExchange ex(sock, buf, parser, deadline, limits);
        try {
            handler(ex);
        } catch (const ClientGone&) {
        } catch (const DropConnection&) {
            deadline.disarm();
            boost::system::error_code ignored;
            sock.close(ignored);
            return;
        }
        finish(sock, deadline);
    } catch (...) {
        base::log_current_exception("Petición fallida");
        // Disarmed before the close, so the watch never touches a descriptor number reused
        // by another connection.
        deadline.disarm();
        boost::system::error_code ignored;
        sock.close(ignored);
    }
}

}  // namespace

std::string RequestHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (boost::beast::iequals(boost::beast::string_view(n.data(), n.size()), boost::beast::string_view(name.data(), name.size()))) return v;
    return {};
}

struct HttpServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    HttpLimits limits;
    HttpHandler handler;

    void accept_loop() {
        for (;;) {
            tcp::socket sock(ioc);
            boost::system::error_code ec;
            acceptor.accept(sock, ec);
            if (ec) {
                // Out of descriptors or a transient network error: wait a moment, go on.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            try {
                std::thread([s = std::move(sock), this]() mutable {
                    serve_connection(std::move(s), handler, limits);
                }).detach();
            } catch (...) {
                base::log_current_exception("Conexión sin hilo");
            }
        }
    }
};

HttpServer::HttpServer(uint16_t port, HttpLimits limits) : impl_(std::make_shared<Impl>()) {
    impl_->limits = limits;
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    auto fail = [&](const char* what) {
        throw std::system_error(ec.value(), std::generic_category(), what);
    };
    impl_->acceptor.open(ep.protocol(), ec);
    if (ec) fail("socket");
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) fail("SO_REUSEADDR");
    impl_->acceptor.bind(ep, ec);
    if (ec) fail("bind");
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail("listen");
}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::start(HttpHandler handler) {
    impl_->handler = std::move(handler);
    std::shared_ptr<Impl> impl = impl_;
    std::thread([impl] {
        try {
            impl->accept_loop();
        } catch (...) {
            base::log_current_exception("Servidor local");
        }
    }).detach();
}

}  // namespace app
