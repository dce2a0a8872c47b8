// The HTTP layer alone, with a handler of its own: the time limits of slow clients are enforced
// by one watcher while many quick requests arm and end their own limits around it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/http_server.h"
#include "support/loopback_client.h"

namespace {

// Everything the server sends until it closes, waiting at most limit_ms for each piece.
std::string drain(int fd, int limit_ms) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) <= 0) return out + "<no cierra>";
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string ask(uint16_t port, const std::string& bytes) {
    const int fd = testsupport::connect_to(port);
    if (fd < 0) return "<sin conexión>";
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string r = drain(fd, 10000);
    ::close(fd);
    return r;
}

// A server whose handler reads the body and answers with it, under short limits.
struct Eco {
    app::HttpServer server;
    explicit Eco(app::HttpLimits l) : server(0, l) {
        server.start([](app::Exchange& ex) {
            const std::string body = ex.read_body();
            ex.answered = true;
            ex.write("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size() + 2) + "\r\n\r\nok" + body);
        });
    }
};

app::HttpLimits cortos() {
    app::HttpLimits l;
    l.header_time = std::chrono::milliseconds(300);
    l.body_time = std::chrono::milliseconds(300);
    l.write_time = std::chrono::milliseconds(2000);
    return l;
}

}  // namespace

TEST(HttpServerE2E, StalledClientsLoseTheirConnectionWhileQuickRequestsComeAndGo) {
    Eco eco(cortos());
    const uint16_t port = eco.server.port();
    // Stalled: half a head, and a head whose announced body never comes.
    std::vector<int> lentos;
    for (int i = 0; i < 6; ++i) {
        const int fd = testsupport::connect_to(port);
        ASSERT_GE(fd, 0);
        const std::string part = i % 2 ? "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nab" : "GET / HTTP/1.0\r\nHost: x";
        ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
        lentos.push_back(fd);
    }
    // Quick requests from several threads: every one arms a limit and ends it at once, so the
    // watcher's earliest entry keeps disappearing under it while it waits.
    std::atomic<int> bien{0};
    std::vector<std::thread> hilos;
    for (int t = 0; t < 4; ++t)
        hilos.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string body = std::to_string(t * 100 + i);
                const std::string r = ask(port, "POST /x HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                                    "\r\n\r\n" + body);
                if (r.size() >= body.size() + 2 && r.compare(r.size() - body.size() - 2, std::string::npos, "ok" + body) == 0)
                    ++bien;
            }
        });
    for (auto& h : hilos) h.join();
    EXPECT_EQ(bien.load(), 100);
    for (int fd : lentos) {
        EXPECT_EQ(drain(fd, 10000), "") << "a stalled client must be closed without an answer";
        ::close(fd);
    }
}

TEST(HttpServerE2E, OversizedHeadAndBodyAreRefusedAndTheServerGoesOn) {
    app::HttpLimits l = cortos();
    l.header_bytes = 1024;
    l.body_bytes = 16;
    Eco eco(l);
    const uint16_t port = eco.server.port();
    struct Case {
        const char* name;
        std::string bytes;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"head over the limit", "GET / HTTP/1.0\r\nX: " + std::string(4000, 'a') + "\r\n\r\n", false},
        {"body over the limit", "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), false},
        {"malformed request line", "\x01\x02 nada\r\n\r\n", false},
        {"huge announced length", "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n", false},
        {"body at the limit", "POST / HTTP/1.0\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'c'), true},
    };
    for (const auto& c : cases) {
        const std::string r = ask(port, c.bytes);
        if (c.answered)
            EXPECT_NE(r.find("200 OK"), std::string::npos) << c.name << ": " << r;
        else
            EXPECT_EQ(r, "") << c.name;
    }
    EXPECT_NE(ask(port, "GET / HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
}
