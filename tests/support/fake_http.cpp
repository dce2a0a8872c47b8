/*
 * Runs a small HTTP server on a free loopback port, whose replies come from the test's handler and
 * can be made slow, endless, stalled or cut off. One thread accepts connections and each
 * connection gets a thread of its own, which reads a request, calls the handler and writes the
 * reply until the connection ends. The handler may therefore run on several threads at once and
 * must guard its own state. Blocking calls are used throughout, so the destructor has to wake the
 * threads through their sockets before it can join them.
 */
#include "support/fake_http.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string reason(int code) {
    std::string r(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
    return r.empty() ? "Status" : r;
}

}  // namespace

// Names are stored in lower case by serve, so name must be given in lower case too.
std::string FakeRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return "";
}

struct FakeHttpServer::Impl {
    std::function<FakeReply(const FakeRequest&)> handler;
    // Declared before the acceptor and the sockets, which use it, so that it is destroyed after
    // them.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> requests{0}, in_flight{0}, max_in_flight{0};
    // Guards sockets and threads, which the accept loop fills and the destructor reads.
    std::mutex lock;
    std::list<std::shared_ptr<tcp::socket>> sockets;
    std::list<std::thread> threads;
    std::thread accepter;

    void serve(std::shared_ptr<tcp::socket> sock) {
        // Kept across requests: a read may take in bytes of the next request, and they must be
        // there for the next parser.
        beast::flat_buffer buf;
        boost::system::error_code ec;
        while (!stopping) {
            // A parser holds a single message, so each request needs a new one.
            bhttp::request_parser<bhttp::string_body> parser;
            // 256 MiB for the body and 1 MiB for the headers; Beast's default body limit would
            // refuse large uploads.
            parser.body_limit(256u << 20);
            parser.header_limit(1u << 20);
            bhttp::read(*sock, buf, parser, ec);
            // Reached when the client closes, when the request is malformed, or when the
            // destructor shuts the socket down.
            if (ec) break;
            auto& msg = parser.get();
            FakeRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            req.body = msg.body();
            for (const auto& f : msg) req.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
            ++requests;
            int now = ++in_flight;
            int seen = max_in_flight.load();
            // Raises the maximum without a lock. A failed exchange reloads seen: with now = 3 and
            // seen = 2, if another thread stores 4 first, seen becomes 4 and the loop ends without
            // lowering it.
            while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
            }
            FakeReply rep;
            try {
                rep = handler(req);
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole test program, so
                // it becomes a 500 with its message.
                rep = FakeReply{};
                rep.status = 500;
                rep.body = e.what();
            }
            bool keep = answer(*sock, rep, msg.keep_alive());
            // Lowered only once the reply is done, so slow and held replies count as in flight for
            // all their time.
            --in_flight;
            if (!keep) break;
        }
        sock->shutdown(tcp::socket::shutdown_both, ec);
        sock->close(ec);
    }

    // Writes the reply; returns whether the connection stays open for another request.
    bool answer(tcp::socket& sock, const FakeReply& rep, bool keep_alive) {
        boost::system::error_code ec;
        if (rep.drop) return false;
        std::string head = "HTTP/1.1 " + std::to_string(rep.status) + " " + reason(rep.status) + "\r\n";
        bool has_type = false;
        for (const auto& [k, v] : rep.headers) {
            head += k + ": " + v + "\r\n";
            has_type |= lower(k) == "content-type";
        }
        if (!has_type) head += "Content-Type: application/json\r\n";
        // An endless or held reply never completes its message, so the connection can't carry
        // another request.
        bool keep = keep_alive && !rep.endless && !rep.hold;
        if (rep.hold) {
            // Promises 1 MiB while only rep.body is sent, so the client is left waiting for the
            // rest.
            head += "Content-Length: 1048576\r\nConnection: close\r\n\r\n";
        } else if (rep.endless) {
            // With neither a length nor chunks, the body lasts until the connection closes.
            head += "Connection: close\r\n\r\n";
        } else if (rep.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
            head += keep ? "\r\n" : "Connection: close\r\n\r\n";
        } else {
            head += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n";
            head += keep ? "\r\n" : "Connection: close\r\n\r\n";
        }
        asio::write(sock, asio::buffer(head), ec);
        if (ec) return false;
        if (rep.hold) {
            asio::write(sock, asio::buffer(rep.body), ec);
            while (!stopping && !ec) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        }
        if (rep.endless) {
            std::string piece(16384, 'x');
            while (!stopping) {
                asio::write(sock, asio::buffer(piece), ec);
                if (ec) return false;
                if (rep.trickle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rep.trickle_ms));
            }
            return false;
        }
        // A 3000-byte body with a trickle goes out as 1024, 1024 and 952 bytes, with a pause after
        // each; without one it goes in a single write.
        size_t step = rep.trickle_ms > 0 ? 1024 : std::max<size_t>(rep.body.size(), 1);
        for (size_t at = 0; at < rep.body.size() && !stopping; at += step) {
            std::string_view part = std::string_view(rep.body).substr(at, step);
            if (rep.chunked) {
                char size[32];
                // Chunk sizes are in hexadecimal: 1024 bytes are announced as "400".
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                asio::write(sock, asio::buffer(std::string(size) + std::string(part) + "\r\n"), ec);
            } else {
                asio::write(sock, asio::buffer(part.data(), part.size()), ec);
            }
            if (ec) return false;
            if (rep.trickle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rep.trickle_ms));
        }
        // The zero-size chunk tells the client that the body is complete.
        if (rep.chunked) asio::write(sock, asio::buffer(std::string("0\r\n\r\n")), ec);
        return keep && !ec && !stopping;
    }

    void accept_loop() {
        while (!stopping) {
            auto sock = std::make_shared<tcp::socket>(io);
            boost::system::error_code ec;
            acceptor.accept(*sock, ec);
            // The destructor's wake-up connection ends here, before a thread is made for it.
            if (ec || stopping) break;
            std::lock_guard<std::mutex> g(lock);
            // The list shares ownership with the serving thread, so the destructor can still reach
            // the socket to shut it down.
            sockets.push_back(sock);
            threads.emplace_back([this, sock] { serve(sock); });
        }
    }
};

FakeHttpServer::FakeHttpServer(std::function<FakeReply(const FakeRequest&)> handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    // Port 0 lets the system pick a free one, which is read back after bind. Listening starts
    // before the accept thread, so a client that connects at once waits in the queue.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accepter = std::thread([this] { impl_->accept_loop(); });
}

// The order matters: stopping is set before the wake-up so that the accept loop sees it, and the
// accept thread is joined before the lists are taken so that no thread can be added later.
// Shutting the sockets down then frees threads blocked on a read or write, and only after that are
// they joined.
FakeHttpServer::~FakeHttpServer() {
    impl_->stopping = true;
    boost::system::error_code ec;
    // A connection to ourselves wakes the blocking accept.
    {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port)), ec);
    }
    impl_->acceptor.close(ec);
    if (impl_->accepter.joinable()) impl_->accepter.join();
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

FakeReply stalled_reply() {
    FakeReply rep;
    rep.hold = true;
    rep.headers = {{"Content-Type", "application/octet-stream"}};
    rep.body = "0123456789";
    return rep;
}

// Gives how long call kept running after the cancel. If it returns before the cancel is set, the
// result is negative: a call of 50 ms with after_ms = 200 gives about -0.15.
double seconds_after_cancel(base::Event& cancel, const std::function<void()>& call, int after_ms) {
    std::chrono::steady_clock::time_point set_at{};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        set_at = std::chrono::steady_clock::now();
        cancel.set();
    });
    call();
    const auto ended = std::chrono::steady_clock::now();
    // Joined before set_at is read, since the other thread writes it without a lock.
    setter.join();
    return std::chrono::duration<double>(ended - set_at).count();
}

int FakeHttpServer::port() const { return impl_->port; }
std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeHttpServer::requests() const { return impl_->requests; }
int FakeHttpServer::in_flight() const { return impl_->in_flight; }
int FakeHttpServer::max_in_flight() const { return impl_->max_in_flight; }

}  // namespace testsupport
